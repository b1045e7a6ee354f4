/*
 * Checks the functions that report an error, some of which also end the process. Those run in a
 * forked child whose captured output and exit status are compared literally, so a change of
 * wording or spacing fails here. Where errno matters it is set right before the call, because a
 * library call in between could change it.
 */
#include "src/main/cpp/util/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso_util {
namespace {

using tamso_test::ChildResult;
using tamso_test::DropPrivileges;
using tamso_test::RunInChild;
using tamso_test::TempDir;

TEST(DieTest, PrintsTheMessageAndExitsWithTheCode) {
  // die adds the last newline itself. In the third case %o prints 8 in octal, which gives "-4 10".
  struct Case {
    int code;
    std::function<void()> call;
    std::string expected_err;
  } cases[] = {
      {2, [] { die(2, "x"); }, "x\n"},
      // A format ending in a newline leaves an empty line.
      {36, [] { die(36, "x\n"); }, "x\n\n"},
      {37, [] { die(37, "\nFailed on %s: %d %o", "a", -4, 8); },
       "\nFailed on a: -4 10\n"},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild(c.call);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(c.code, result.exit_code);
    EXPECT_EQ(c.expected_err, result.err);
    EXPECT_EQ("", result.out);
  }
}

TEST(DieTest, RunsExitHandlersAndFlushesStdout) {
  const ChildResult result = RunInChild([] {
    // A buffered stdout and an exit handler: die is a normal exit.
    setvbuf(stdout, nullptr, _IOFBF, 1024);
    // The text sits in the buffer until exit flushes it; ending through _exit would lose it.
    fputs("buffered", stdout);
    atexit([] { fputs(" handler", stdout); });
    die(1, "bye");
  });
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ("buffered handler", result.out);
  EXPECT_EQ("bye\n", result.err);
}

TEST(PdieTest, ReportsTheErrnoOfTheFailingCall) {
  TempDir dir;
  const std::string secret = dir.Path("secret");
  // Mode 0600 shuts out the user the child turns into, so open fails with EACCES, 13.
  ASSERT_TRUE(WriteFile("s", secret, 0600));
  const ChildResult result = RunInChild([&secret] {
    if (!DropPrivileges()) _exit(99);
    if (open(secret.c_str(), O_RDONLY) < 0) {
      pdie(tamso_exit_code::ENVIRONMENT_ERROR, "opening %s failed",
           secret.c_str());
    }
  });
  EXPECT_TRUE(result.exited);
  // Written as a number, so that a changed constant is noticed.
  EXPECT_EQ(36, result.exit_code);
  EXPECT_EQ(
      "Error: opening " + secret + " failed: (error: 13): Permission denied\n",
      result.err);
}

TEST(PdieTest, FormatsTheGivenErrno) {
  const ChildResult result = RunInChild([] {
    errno = ENOENT;
    pdie(36, "opening %s failed", "/a/b");
  });
  EXPECT_EQ(36, result.exit_code);
  EXPECT_EQ(
      "Error: opening /a/b failed: (error: 2): No such file or directory\n",
      result.err);
}

TEST(PrintErrorTest, PrintsLikePdieAndReturns) {
  const ChildResult result = RunInChild([] {
    errno = EACCES;
    PrintError("cannot %s", "go");
    // This line only appears if PrintError returned. Its prefix is "ERROR:", where pdie writes
    // "Error:".
    fputs("still here\n", stderr);
  });
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ(
      "ERROR: cannot go: (error: 13): Permission denied\n"
      "still here\n",
      result.err);
}

TEST(PrintWarningTest, PrefixesAndEndsTheLineAndIgnoresErrno) {
  const ChildResult result = RunInChild([] {
    // Set to a real error, to show that none of it reaches the warning.
    errno = EACCES;
    PrintWarning(
        "Output base '%s' is on NFS. This may lead to surprising failures "
        "and undetermined behavior.",
        "/o");
  });
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ(
      "WARNING: Output base '/o' is on NFS. This may lead to surprising "
      "failures and undetermined behavior.\n",
      result.err);
}

TEST(GetLastErrorStringTest, RendersErrnoNumberAndText) {
  errno = 0;
  EXPECT_EQ("(error: 0): Success", GetLastErrorString());
  errno = ENOTDIR;
  EXPECT_EQ("(error: 20): Not a directory", GetLastErrorString());
  // Building the text must leave errno as it was, so that a caller can still test it afterwards.
  EXPECT_EQ(ENOTDIR, errno);
}

}  // namespace
}  // namespace tamso_util
