// Cursor readers for the fixed-width integers of zip records. Each reads at
// the cursor and advances it past the value.

#ifndef VELTO_ZIPARCHIVE_BYTE_READER_H_
#define VELTO_ZIPARCHIVE_BYTE_READER_H_

#include <cstdint>

namespace ziparchive {

inline uint16_t get_u2le(const uint8_t*& p) {
  uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
  p += 2;
  return v;
}

inline uint32_t get_u4le(const uint8_t*& p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  p += 4;
  return v;
}

inline uint64_t get_u8le(const uint8_t*& p) {
  uint64_t low = get_u4le(p);
  uint64_t high = get_u4le(p);
  return low | high << 32;
}

// The big-endian readers are part of the interface; nothing in an archive
// is big-endian.
inline uint16_t get_u2be(const uint8_t*& p) {
  uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  p += 2;
  return v;
}

inline uint32_t get_u4be(const uint8_t*& p) {
  uint32_t v = static_cast<uint32_t>(p[0]) << 24 |
               static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
  p += 4;
  return v;
}

}  // namespace ziparchive

#endif  // VELTO_ZIPARCHIVE_BYTE_READER_H_
