/*
 * Computes an MD5 digest incrementally. Update feeds whole 64-byte blocks to Transform and keeps
 * any remainder in ctx_buffer_; Finish pads that remainder, transforms it and writes out the four
 * state words. String renders the same words, so it gives the digest only after Finish and an
 * intermediate value before it. Finish leaves the state and byte count in place, so Reset must
 * come before hashing another message with the same object.
 */
#include "src/main/cpp/util/md5.h"

#include <stdint.h>
#include <string.h>

#include <string>

namespace tamso_util {

namespace {

inline uint32_t RotateLeft(uint32_t x, int n) {
  // n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the kShift
  // entries run from 4 to 23.
  return (x << n) | (x >> (32 - n));
}

inline uint32_t DecodeLittleEndian(const unsigned char* p) {
  // Each byte is widened before its shift, since p[3] << 24 as an int could run into the sign bit.
  // Bytes 01 02 03 04 give 0x04030201 on any host byte order.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void EncodeLittleEndian(uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// Per-step shift amounts and the sine-derived constants of RFC 1321.
const int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

}  // namespace

Md5Digest::Md5Digest() { Reset(); }

void Md5Digest::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  // The buffer's contents need no clearing: ctx_buffer_len_ alone says how many of its bytes
  // count.
  count_[0] = 0;
  count_[1] = 0;
  ctx_buffer_len_ = 0;
}

void Md5Digest::Update(const void* data, unsigned int length) {
  const unsigned char* input = static_cast<const unsigned char*>(data);
  const uint32_t old_low = count_[0];
  count_[0] += length;
  // An unsigned sum smaller than its old value has wrapped, so carry into the high word:
  // 0xfffffff0 + 0x20 gives 0x10.
  if (count_[0] < old_low) {
    ++count_[1];
  }

  if (ctx_buffer_len_ > 0) {
    // Between calls at most 63 bytes wait, so space is at least 1. With 60 waiting and 10
    // arriving, 4 complete the block and 6 go on to the code below.
    const uint32_t space = 64 - ctx_buffer_len_;
    if (length < space) {
      memcpy(ctx_buffer_ + ctx_buffer_len_, input, length);
      ctx_buffer_len_ += length;
      return;
    }
    memcpy(ctx_buffer_ + ctx_buffer_len_, input, space);
    Transform(ctx_buffer_);
    input += space;
    length -= space;
    ctx_buffer_len_ = 0;
  }
  // Blocks are decoded byte by byte, so the caller's data needs no alignment.
  while (length >= 64) {
    Transform(input);
    input += 64;
    length -= 64;
  }
  // Fewer than 64 bytes are left, and older waiting bytes have been transformed by now, so the
  // remainder can start at the front of the buffer.
  if (length > 0) {
    memcpy(ctx_buffer_, input, length);
    ctx_buffer_len_ = length;
  }
}

void Md5Digest::Finish(unsigned char digest[16]) {
  // Taken from count_, which the padding below never touches, so the length covers only the
  // message. Widening before the multiplication keeps the high bits.
  const uint64_t bit_count =
      ((static_cast<uint64_t>(count_[1]) << 32) | count_[0]) * 8;
  // The 0x80 byte and the 8-byte length must fit: one block when at most 55
  // bytes are waiting, two otherwise.
  const uint32_t length_offset = ctx_buffer_len_ < 56 ? 56 : 120;
  // With 56 bytes waiting, 0x80 lands at index 56, zeros fill 57 to 119 and the length takes 120
  // to 127, which is exactly the end of the 128-byte buffer.
  ctx_buffer_[ctx_buffer_len_] = 0x80;
  memset(ctx_buffer_ + ctx_buffer_len_ + 1, 0,
         length_offset - ctx_buffer_len_ - 1);
  EncodeLittleEndian(static_cast<uint32_t>(bit_count),
                     ctx_buffer_ + length_offset);
  EncodeLittleEndian(static_cast<uint32_t>(bit_count >> 32),
                     ctx_buffer_ + length_offset + 4);
  Transform(ctx_buffer_);
  if (length_offset == 120) {
    Transform(ctx_buffer_ + 64);
  }
  ctx_buffer_len_ = 0;
  for (int i = 0; i < 4; ++i) {
    EncodeLittleEndian(state_[i], digest + 4 * i);
  }
}

std::string Md5Digest::String() const {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(32);
  for (int i = 0; i < 4; ++i) {
    unsigned char bytes[4];
    EncodeLittleEndian(state_[i], bytes);
    for (unsigned char byte : bytes) {
      // High nibble first within each byte, so a state word 0x67452301, stored as 01 23 45 67,
      // prints as "01234567".
      result.push_back(kHexDigits[byte >> 4]);
      result.push_back(kHexDigits[byte & 0x0f]);
    }
  }
  return result;
}

void Md5Digest::Transform(const unsigned char* block) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) {
    words[i] = DecodeLittleEndian(block + 4 * i);
  }
  uint32_t a = state_[0];
  uint32_t b = state_[1];
  uint32_t c = state_[2];
  uint32_t d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each group of 16 steps has its own mixing function and visits all 16 words once in its own
    // order: step 16 takes word 1, step 17 word 6, step 32 word 5, step 49 word 7.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Must be computed before the registers shift along, since a is overwritten next. The sums
    // wrap modulo 2^32, as the algorithm requires.
    const uint32_t rotated = RotateLeft(a + f + kSine[i] + words[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // Adding to the previous state, not replacing it, chains each block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

}  // namespace tamso_util
