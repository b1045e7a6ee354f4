// The driver's own small steps.

#include "src/main/cpp/tamso.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/test/cpp/driver_test_env.h"

namespace tamso {
namespace {

class BinaryPathTest : public DriverTest {};

TEST_F(BinaryPathTest, IsThePathStartedByWhenItNamesAFileElseTheRunningOne) {
  Write("real/bin/velto", "");
  ASSERT_EQ(0, symlink(Path("real").c_str(), Path("link").c_str()));
  Write("cwd/velto", "");  // what a bare name must never lead to
  globals->cwd = Path("cwd");
  const std::string self = "/opt/velto/bin/velto";
  struct Case {
    std::string argv0;
    std::string expected;
  } cases[] = {
      // Absolute: as given, a link on the way included.
      {Path("link/bin/velto"), Path("link/bin/velto")},
      {"/nonexistent/velto", "/nonexistent/velto"},
      // Relative with a slash: from the working directory, canonical.
      {"../link/bin/velto", Path("real/bin/velto")},
      {"./velto", Path("cwd/velto")},
      // A relative path that names nothing tells nothing.
      {"./gone/velto", self},
      // A bare name was found through PATH, not in the working directory.
      {"velto", self},
      {"", self},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CheckAndGetBinaryPath(c.argv0, self))
        << "argv[0] " << c.argv0;
  }
}

}  // namespace
}  // namespace tamso
