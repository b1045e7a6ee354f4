// The launcher's choice and check of the Java runtime.

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/e2e/driver_e2e.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using ::testing::HasSubstr;

class JavaRuntimeE2eTest : public E2eTest {};

TEST_F(JavaRuntimeE2eTest, TooOldJavaIsAnEnvironmentError) {
  // The packaged install data asks for at least Java 11.
  RunResult r = Run({"build"}, WithEnv({"VELTO_TEST_JAVA_VERSION=1.8.0_121"}));
  EXPECT_EQ(r.exit_code, 36);
  EXPECT_THAT(r.err, HasSubstr("Java version is 1.8.0_121 while at least 11 "
                               "is needed.\nPlease set JAVA_HOME.\n"));
  EXPECT_TRUE(Records("server").empty());
}

TEST_F(JavaRuntimeE2eTest, MissingJavaExitsWithOne) {
  const std::string home = TmpDir() + "/nojava";
  MakeDirs(home);
  RunResult r = Run({"build"}, WithEnv({"JAVA_HOME=" + home}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Couldn't find java at '" + home + "/bin/java'.\n"));
}

TEST_F(JavaRuntimeE2eTest, ExplicitJavabaseIsUsedAndForwarded) {
  RunResult r = Run({"--host_javabase=" + JavaHome(), "build"},
                    WithEnv({"JAVA_HOME=" + TmpDir() + "/nojava"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Records("server").size(), 1u);
  std::vector<std::string> args = Records("server")[0].GetAll("arg");
  EXPECT_NE(
      std::find(args.begin(), args.end(), "--host_javabase=" + JavaHome()),
      args.end());
}

}  // namespace
}  // namespace velto_e2e
