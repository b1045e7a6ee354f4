#include "src/test/cpp/test_support/slurp.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tamso_test {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace tamso_test
