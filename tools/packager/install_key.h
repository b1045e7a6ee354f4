// The install key: names the install base of one set of archive contents.

#ifndef VELTO_TOOLS_PACKAGER_INSTALL_KEY_H_
#define VELTO_TOOLS_PACKAGER_INSTALL_KEY_H_

#include <cstddef>
#include <string>

#include "src/main/cpp/util/md5.h"

namespace velto_packager {

// An MD5 digest over the names and contents of entries, in order. Each name
// and each content is preceded by its length, so that moving bytes between
// names and contents, or between entries, changes the key.
class InstallKey {
 public:
  void AddEntry(const std::string& name, const std::string& content);

  // The key: 32 lowercase hexadecimal characters.
  std::string Finish();

 private:
  void AddFramed(const char* data, size_t size);

  tamso_util::Md5Digest digest_;
};

}  // namespace velto_packager

#endif  // VELTO_TOOLS_PACKAGER_INSTALL_KEY_H_
