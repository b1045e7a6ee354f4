/*
 * Feeds names and contents into one running MD5 digest; Finish ends it, so every AddEntry call has
 * to come before.
 */
#include "tools/packager/install_key.h"

#include <climits>
#include <cstdint>

namespace velto_packager {

void InstallKey::AddEntry(const std::string& name, const std::string& content) {
  AddFramed(name.data(), name.size());
  AddFramed(content.data(), content.size());
}

void InstallKey::AddFramed(const char* data, size_t size) {
  unsigned char length[8];
  uint64_t n = size;
  // Least significant byte first, whatever the host's byte order: a size of 258 gives 2, 1 and six
  // zeros.
  for (int i = 0; i < 8; ++i)
    length[i] = static_cast<unsigned char>(n >> (8 * i));
  digest_.Update(length, sizeof(length));
  // Update counts in 32 bits.
  while (size > 0) {
    unsigned int chunk =
        size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(size);
    digest_.Update(data, chunk);
    data += chunk;
    size -= chunk;
  }
}

std::string InstallKey::Finish() {
  unsigned char digest[16];
  digest_.Finish(digest);
  return digest_.String();
}

}  // namespace velto_packager
