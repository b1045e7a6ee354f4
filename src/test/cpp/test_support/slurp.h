#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_SLURP_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_SLURP_H_

#include <string>

namespace tamso_test {

// Reads the whole of `path` into `content`; false, with errno saying why,
// when it cannot be opened or read.
bool Slurp(const std::string& path, std::string* content);

// The whole content of `path`; `unreadable` when it cannot be opened or
// read, for a caller to whom a missing file and an empty one differ.
std::string Slurp(const std::string& path, const std::string& unreadable = "");

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_SLURP_H_
