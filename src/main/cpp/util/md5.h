#ifndef VELTO_SRC_MAIN_CPP_UTIL_MD5_H_
#define VELTO_SRC_MAIN_CPP_UTIL_MD5_H_

#include <stdint.h>

#include <string>

namespace tamso_util {

// RFC 1321 MD5. Construct, Update with all data, Finish, then String() for
// the lowercase hexadecimal digest. Copyable mid-stream.
class Md5Digest {
 public:
  Md5Digest();

  void Reset();
  void Update(const void* data, unsigned int length);
  // Writes the 16-byte digest; the object then holds it for String().
  void Finish(unsigned char digest[16]);
  std::string String() const;

 private:
  void Transform(const unsigned char* block);

  uint32_t state_[4];
  uint32_t count_[2];  // bytes hashed so far, low word first
  unsigned char ctx_buffer_[128];
  uint32_t ctx_buffer_len_;
};

}  // namespace tamso_util

#endif  // VELTO_SRC_MAIN_CPP_UTIL_MD5_H_
