#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_SLURP_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_SLURP_H_

#include <string>

namespace tamso_test {

// The whole content of `path`; empty when it cannot be read.
std::string Slurp(const std::string& path);

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_SLURP_H_
