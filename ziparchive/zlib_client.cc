/*
 * Inflates raw-deflate data into one heap buffer that is kept between calls and grows by doubling.
 * Each call to UncompressFile overwrites the previous output, so a caller must finish with an
 * entry's data before inflating the next. Failures return null and leave their text in the error
 * buffer, which GetError reads.
 */
#include "ziparchive/zlib_client.h"

#include <zlib.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ziparchive {

namespace {

const size_t kInitialCapacity = 256 * 1024;
// Staying within INT_MAX lets sizes fit zlib's 32-bit counters and the uint32_t fields of the
// result.
const size_t kMaxCapacity = INT_MAX;

}  // namespace

Decompressor::Decompressor() : Decompressor(realloc) {}

Decompressor::Decompressor(ReallocFunction grow)
    : output_buffer_(static_cast<uint8_t*>(malloc(kInitialCapacity))),
      output_capacity_(kInitialCapacity),
      grow_(grow) {
  error_message_[0] = '\0';
}

Decompressor::~Decompressor() { free(output_buffer_); }

const char* Decompressor::GetError() {
  return error_message_[0] == '\0' ? nullptr : error_message_;
}

void Decompressor::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(error_message_, sizeof(error_message_), format, args);
  va_end(args);
}

InflatedEntry* Decompressor::UncompressFile(const uint8_t* input,
                                            size_t available) {
  // The constructor cannot report a failed malloc, so it surfaces here, on first use.
  if (output_buffer_ == nullptr) {
    SetError("Out of memory: cannot allocate a %zu-byte inflate buffer.\n",
             output_capacity_);
    return nullptr;
  }
  z_stream stream = {};
  stream.next_in = const_cast<Bytef*>(input);
  // zlib counts input in 32 bits; an entry never needs more than that.
  stream.avail_in =
      available > UINT_MAX ? UINT_MAX : static_cast<uInt>(available);
  // Negative window bits select raw deflate, with no zlib header or trailing checksum expected.
  int ret = inflateInit2(&stream, -MAX_WBITS);
  if (ret != Z_OK) {
    SetError("inflateInit: %d\n", ret);
    return nullptr;
  }

  size_t produced = 0;
  for (;;) {
    // A full buffer with no end of stream means more room is needed. For 300000 bytes of output,
    // the first pass fills 262144, the capacity doubles to 524288, and the second pass ends with
    // 224288 bytes unused.
    if (produced == output_capacity_) {
      if (output_capacity_ == kMaxCapacity) {
        inflateEnd(&stream);
        SetError(
            "drell does not support decompressing files larger than %dMB.\n",
            static_cast<int>(kMaxCapacity >> 20));
        return nullptr;
      }
      size_t capacity = output_capacity_ * 2;
      // Doubling 2^30 gives 2^31, one more than INT_MAX, so the last step is clamped.
      if (capacity > kMaxCapacity) capacity = kMaxCapacity;
      void* grown = grow_(output_buffer_, capacity);
      if (grown == nullptr) {
        // The old buffer is still ours and still valid.
        inflateEnd(&stream);
        SetError(
            "Out of memory: cannot grow the inflate buffer to %zu bytes.\n",
            capacity);
        return nullptr;
      }
      output_buffer_ = static_cast<uint8_t*>(grown);
      output_capacity_ = capacity;
    }
    // Recomputed on every pass because growing may have moved the buffer.
    stream.next_out = output_buffer_ + produced;
    stream.avail_out = static_cast<uInt>(output_capacity_ - produced);
    ret = inflate(&stream, Z_SYNC_FLUSH);
    produced = output_capacity_ - stream.avail_out;
    if (ret == Z_STREAM_END) {
      InflatedEntry* entry =
          static_cast<InflatedEntry*>(malloc(sizeof(InflatedEntry)));
      if (entry == nullptr) {
        inflateEnd(&stream);
        SetError("Out of memory: cannot allocate an inflated entry.\n");
        return nullptr;
      }
      entry->data = output_buffer_;
      entry->uncompressed_size = static_cast<uint32_t>(produced);
      // The input may run past this stream, so total_in tells where the compressed data really
      // ended.
      entry->compressed_size = static_cast<uint32_t>(stream.total_in);
      inflateEnd(&stream);
      return entry;
    }
    if (ret != Z_OK) {
      inflateEnd(&stream);
      SetError("zlib returned error code %d during inflate.\n", ret);
      return nullptr;
    }
    // Z_OK: inflate made progress. It stops short of a full buffer only when
    // the input ran out; the next call then reports Z_BUF_ERROR.
  }
}

}  // namespace ziparchive
