/*
 * Checks MD5 digests against fixed values, at lengths where the padding changes, and for input
 * that arrives in pieces. Update takes the bytes, Finish writes the 16 raw bytes, and String gives
 * the hex form, read here after Finish. The piecewise test takes its expected value from the
 * one-shot helper, which the two table tests check against constants.
 */
#include "src/main/cpp/util/md5.h"

#include <string.h>

#include <string>

#include "gtest/gtest.h"

namespace tamso_util {
namespace {

// Hashes the data with a single Update. Finish must come before String; its raw bytes are dropped.
std::string Digest(const std::string& data) {
  Md5Digest digest;
  digest.Update(data.data(), data.size());
  unsigned char bytes[16];
  digest.Finish(bytes);
  return digest.String();
}

TEST(Md5DigestTest, Rfc1321Vectors) {
  struct {
    const char* input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567"
       "8901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hex, Digest(c.input)) << c.input;
  }
}

// Padding adds one marker byte and an 8-byte length. So 55 bytes just fill a block (55 + 1 + 8 =
// 64), while 56 spill into a second; 119 and 120 do the same one block later.
TEST(Md5DigestTest, PaddingBoundaries) {
  // Lengths around the 56-byte padding limit and the 64-byte block size.
  struct {
    size_t length;
    const char* hex;
  } cases[] = {
      {55, "04364420e25c512fd958a70738aa8f72"},
      {56, "668a72d5ba17f08e62dabcafad6db14b"},
      {63, "7dc2ca208106a2f703567bdff99d8981"},
      {64, "c1bb4f81d892b2d57947682aeb252456"},
      {65, "1bc932052302d074bdec39795fe00cf6"},
      {119, "ab347a5f68c8a443cfcddc633f12c24f"},
      {120, "fb98667f98096de92620b64f46e1c5b5"},
      {128, "d69cb61a6ee87200676eb0d4b90edbcb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hex, Digest(std::string(c.length, 'x'))) << c.length;
  }
}

TEST(Md5DigestTest, PiecewiseUnalignedAndCopiedStreamsAgree) {
  std::string data;
  // As 7 is odd, the low byte runs through all 256 values before it repeats.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string expected = Digest(data);

  // Odd chunk sizes from an odd offset: partial buffers and unaligned blocks.
  std::string storage = "?" + data;
  const char* unaligned = storage.data() + 1;
  Md5Digest piecewise;
  size_t offset = 0;
  // The sizes run 1, 4, 13, 40, 24, 73 and so on, within 1 to 97, so the loop always advances.
  for (size_t chunk = 1; offset < data.size(); chunk = chunk * 3 % 97 + 1) {
    const size_t n = std::min(chunk, data.size() - offset);
    piecewise.Update(unaligned + offset, n);
    offset += n;
    // True in one round, when the offset goes from 492 to 522; the copy then takes the remaining
    // 478 bytes itself.
    if (offset > 500 && offset - n <= 500) {
      // A copy taken mid-stream finishes the same way.
      Md5Digest copy = piecewise;
      copy.Update(unaligned + offset, data.size() - offset);
      unsigned char bytes[16];
      copy.Finish(bytes);
      EXPECT_EQ(expected, copy.String());
    }
  }
  unsigned char bytes[16];
  piecewise.Finish(bytes);
  EXPECT_EQ(expected, piecewise.String());

  // The raw digest is the hex string's bytes.
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in hex[32].
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  EXPECT_EQ(expected, std::string(hex));

  // Reset makes a finished object usable again, and with no Update it yields the digest of empty
  // input.
  piecewise.Reset();
  piecewise.Finish(bytes);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", piecewise.String());
}

}  // namespace
}  // namespace tamso_util
