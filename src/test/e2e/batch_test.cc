// Batch mode: the launcher becomes the JVM running the one command.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/e2e/driver_e2e.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using ::testing::HasSubstr;

// Outside a workspace the launcher has no workspace path to hash, so the test expects an output
// base named by the MD5 of zero bytes of input.
const char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

class BatchE2eTest : public E2eTest {
 protected:
  // A directory with no WORKSPACE at or above it.
  std::string Outside() {
    // A sibling of the fixture's workspace directory, so the WORKSPACE file that SetUp creates is
    // not on the path upwards from here.
    std::string dir = TmpDir() + "/outside";
    MakeDirs(dir);
    return dir;
  }
};

TEST_F(BatchE2eTest, OutsideAWorkspaceTheJvmRunsTheCommand) {
  LaunchOptions options;
  options.cwd = Outside();
  options.env = {"VELTO_TEST_BATCH_EXIT=7", "VELTO_TEST_BATCH_STDOUT=hello"};
  std::unique_ptr<Launcher> launcher = Start({"build", "//x"}, options);
  const std::string pid = std::to_string(launcher->pid());
  ChildResult r = launcher->Wait();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_THAT(r.out, HasSubstr("hello"));

  // No server record means the command was not handed to a daemon; the single batch record below
  // is the process that did the work.
  EXPECT_TRUE(Records("server").empty());
  std::vector<Record> batch = Records("batch");
  ASSERT_EQ(batch.size(), 1u);
  // The same process, exec'd: it keeps the launcher's pid.
  EXPECT_EQ(batch[0].Get("pid"), pid);
  EXPECT_EQ(batch[0].Get("cwd"), options.cwd);
  std::vector<std::string> args = batch[0].GetAll("arg");
  ASSERT_GT(args.size(), 20u);
  EXPECT_EQ(args[0], "velto()");
  EXPECT_TRUE(Contains(args, "--batch"));
  EXPECT_FALSE(AnyStartsWith(args, "--max_idle_secs="));
  EXPECT_TRUE(Contains(args, "--workspace_directory="));
  // OutputBase() cannot supply this path, because it takes an empty argument to mean the fixture's
  // own workspace.
  EXPECT_TRUE(
      Contains(args, "--output_base=" + OutputUserRoot() + "/" + kEmptyMd5));
  // The server's startup arguments, then the command, its bookkeeping
  // arguments and the command's argument list.
  size_t command = 0;
  while (command < args.size() && args[command] != "build") ++command;
  // If "build" is missing, the loop stops at args.size() and this fails before the neighbouring
  // elements are read.
  ASSERT_LT(command + 2, args.size());
  EXPECT_THAT(args[command - 1], ::testing::StartsWith("--option_sources="));
  EXPECT_THAT(args[command + 1], ::testing::StartsWith("--startup_time="));
  EXPECT_TRUE(Contains(args, "--binary_path=" + LauncherPath()));
  EXPECT_EQ(args.back(), "//x");
}

// A shell script stands in for the JVM. It creates "running" once it has been exec'd, then holds
// on until "release" appears, so the test controls how long the lock is held. The loop is bounded
// at 1200 sleeps of 0.05 s, about 60 s, so an abandoned script still ends.
TEST_F(BatchE2eTest, TheExecedJvmStillHoldsTheOutputBaseLock) {
  const std::string java = TmpDir() + "/batchjava";
  MakeDirs(java + "/bin");
  MakeDirs(java + "/lib");
  WriteFile(java + "/lib/modules", "");
  WriteFile(java + "/bin/java",
            "#!/bin/sh\n"
            "if [ \"$1\" = -version ]; then\n"
            "  echo 'openjdk version \"17.0.1\"' >&2; exit 0\n"
            "fi\n"
            "touch \"$LOCK_TEST_DIR/running\"\n"
            "i=0\n"
            "while [ ! -e \"$LOCK_TEST_DIR/release\" ] && [ $i -lt 1200 ]; do\n"
            "  sleep 0.05; i=$((i+1))\n"
            "done\n"
            "exit 5\n");
  ASSERT_EQ(chmod((java + "/bin/java").c_str(), 0755), 0);

  LaunchOptions options;
  options.cwd = Outside();
  options.env = {"JAVA_HOME=" + java, "LOCK_TEST_DIR=" + TmpDir()};
  std::unique_ptr<Launcher> holder = Start({"build"}, options);
  ASSERT_TRUE(WaitForFile(TmpDir() + "/running"));

  // The same options give the same working directory, and so the same output base and lock. The
  // pid in the refusal is the holder's, which exec did not change.
  ChildResult refused = Run({"--noblock_for_lock", "build"}, options);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("Another command is running (pid=" +
                                     std::to_string(holder->pid()) +
                                     "). Exiting immediately.\n"));

  // Must come before Wait(), or the holder would sit in its loop until the bound runs out.
  WriteFile(TmpDir() + "/release", "");
  ChildResult r = holder->Wait();
  EXPECT_EQ(r.exit_code, 5) << r.err;
}

// The first command leaves a server behind in the same workspace, and the batch command must end
// it before the test finishes.
TEST_F(BatchE2eTest, BatchModeShutsDownARunningServerFirst) {
  ASSERT_EQ(Run({"build"}).exit_code, 0);
  const int server = ServerPid();
  ASSERT_GT(server, 0);
  ChildResult r =
      Run({"--batch", "build"}, WithEnv({"VELTO_TEST_BATCH_EXIT=3"}));
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(WaitFor([&] { return !ProcessExists(server); }, 15000));
  ASSERT_EQ(Records("batch").size(), 1u);
  EXPECT_EQ(Records("batch")[0].Get("cwd"), Workspace());
}

}  // namespace
}  // namespace velto_e2e
