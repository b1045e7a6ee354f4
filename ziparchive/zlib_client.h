// Inflation of raw-deflate streams into one reusable, growing buffer.

#ifndef VELTO_ZIPARCHIVE_ZLIB_CLIENT_H_
#define VELTO_ZIPARCHIVE_ZLIB_CLIENT_H_

#include <cstddef>
#include <cstdint>

namespace ziparchive {

// The result of one inflation; allocated with malloc, freed by the caller.
struct InflatedEntry {
  uint8_t* data;  // the decompressor's buffer, valid until its next inflation
  uint32_t uncompressed_size;
  uint32_t compressed_size;  // input consumed up to the end of the stream
};

class Decompressor {
 public:
  using ReallocFunction = void* (*)(void*, size_t);

  Decompressor();
  // `grow` replaces realloc() when the output buffer grows; lets tests make
  // the allocation fail.
  explicit Decompressor(ReallocFunction grow);
  ~Decompressor();

  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Inflates the raw-deflate stream at `input`, of which at most `available`
  // bytes may be read. Returns an owning pointer, or null with GetError() set.
  InflatedEntry* UncompressFile(const uint8_t* input, size_t available);

  const char* GetError();

  // The output buffer's size, which tests watch grow.
  size_t Capacity() const { return output_capacity_; }

 private:
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  uint8_t* output_buffer_;
  size_t output_capacity_;
  char error_message_[16384];
  ReallocFunction grow_;
};

}  // namespace ziparchive

#endif  // VELTO_ZIPARCHIVE_ZLIB_CLIENT_H_
