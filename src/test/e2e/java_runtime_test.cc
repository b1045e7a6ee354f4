// The launcher's choice and check of the Java runtime.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/e2e/driver_e2e.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using tamso_test::Slurp;
using ::testing::HasSubstr;

// Runs the launcher against a test server that also plays the Java binary, and judges each run by
// exit code, stderr and the records left behind. A "version" record stands for one question about
// the Java version, a "server" record for one server start. Records add up over the runs of a
// test, so expected counts are running totals.
class JavaRuntimeE2eTest : public E2eTest {};

TEST_F(JavaRuntimeE2eTest, TooOldJavaIsAnEnvironmentErrorOnEveryRun) {
  // The packaged install data asks for at least Java 11. A failed check is
  // never remembered: each run asks again and fails the same way.
  for (size_t run = 1; run <= 2; ++run) {
    ChildResult r =
        Run({"build"}, WithEnv({"VELTO_TEST_JAVA_VERSION=1.8.0_121"}));
    EXPECT_EQ(r.exit_code, 36);
    EXPECT_THAT(r.err, HasSubstr("Java version is 1.8.0_121 while at least 11 "
                                 "is needed.\nPlease set JAVA_HOME.\n"));
    // A remembered failure would leave this at 1 after the second run.
    EXPECT_EQ(Records("version").size(), run);
  }
  EXPECT_TRUE(Records("server").empty());
}

TEST_F(JavaRuntimeE2eTest, JavaIsAskedAgainOnlyWhenItChanged) {
  // A copy of the test server to point bin/java at.
  const std::string copy = TmpDir() + "/java-copy";
  WriteFile(copy, Slurp(VELTO_TEST_SERVER_PATH));
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::string java = JavaHome() + "/bin/java";
  auto relink = [&](const std::string& target) {
    ASSERT_EQ(unlink(java.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), java.c_str()), 0);
  };
  // Whole seconds with zero nanoseconds, so that a later step can restore exactly the same time.
  auto set_mtime = [&](time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool asks;
  };
  // Order matters: each step starts from the link and file the previous one left. The "/./" path
  // names the same file, so only the link's text differs there.
  const std::vector<Step> steps = {
      {"first run", [] {}, true},
      {"warm run, nothing changed", [] {}, false},
      {"another run, nothing changed", [] {}, false},
      {"bin/java now links to another file", [&] { relink(copy); }, true},
      {"warm run on that file", [] {}, false},
      {"that file's time changed", [&] { set_mtime(1000000000); }, true},
      {"that file grew",
       [&] {
         // Linux refuses to open a running program's file for writing; this works because the
         // server was started in the first step, before bin/java led to the copy.
         int fd = open(copy.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "\0", 1), 1);
         close(fd);
         // Appending moved the modification time; putting it back leaves the size to give the
         // change away.
         set_mtime(1000000000);
       },
       true},
      {"the link's own text changed, same file",
       [&] { relink(TmpDir() + "/./java-copy"); }, true},
      {"warm run again", [] {}, false},
  };
  size_t asked = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ChildResult r = Run({"build"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (step.asks) ++asked;
    // The total goes 1, 1, 1, 2, 2, 3, 4, 5, 5 over the nine steps.
    EXPECT_EQ(Records("version").size(), asked);
  }
  // One server served them all: a changed Java is checked, not restarted.
  EXPECT_EQ(Records("server").size(), 1u);
}

TEST_F(JavaRuntimeE2eTest, MissingJavaExitsWithOne) {
  const std::string home = TmpDir() + "/nojava";
  MakeDirs(home);
  ChildResult r = Run({"build"}, WithEnv({"JAVA_HOME=" + home}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Couldn't find java at '" + home + "/bin/java'.\n"));
}

TEST_F(JavaRuntimeE2eTest, ExplicitJavabaseIsUsedAndForwarded) {
  // JAVA_HOME names a directory this test never creates, so success shows that the option wins.
  ChildResult r = Run({"--host_javabase=" + JavaHome(), "build"},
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
