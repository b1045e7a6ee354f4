// Starting programs: the daemon handshake with real children, RunProgram,
// ExecuteProgram and the PID file.

#include "src/main/cpp/tamso_util_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/cpp/test_support/wait.h"

namespace tamso {
namespace {

using tamso_test::ChildResult;
using tamso_test::KillGroupIfOurs;
using tamso_test::Exists;
using tamso_test::RunInChild;
using tamso_test::Slurp;
using tamso_test::TempDir;
using tamso_test::WaitFor;

// Daemons get reparented to us instead of init, so that the test can reap
// them and no zombie outlives it.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, waitpid() in Reap() would answer ECHILD for a daemon, its status would stay
    // -1, and that is neither WIFEXITED nor WIFSIGNALED, so the checks on how a daemon ended would
    // fail.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    server_dir_ = tmp_.Path("server");
    ASSERT_EQ(0, mkdir(server_dir_.c_str(), 0700));
  }

  void TearDown() override {
    // Signal first, then reap: the servers in these tests end in "sleep 60", and while one still
    // runs the loop below keeps getting 0 from waitpid().
    for (int pid : started_) KillGroupIfOurs(pid);
    // What the daemons started in their groups was reparented to us too:
    // reap everything, or a later test's waitpid(-1) finds it.
    WaitFor([] {
      pid_t r;
      // Takes every child that has already ended, then stops at 0 (some still run, poll again) or
      // at -1 with ECHILD (none left, done).
      while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
      }
      return r < 0 && errno == ECHILD;
    });
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Waits (bounded) for `pid`, now our child, to end; its wait status.
  int Reap(int pid) {
    // Stays -1 if the pid turns out not to be our child (ECHILD) or the wait runs out, so callers
    // that test the status fail instead of reading a stale value.
    int status = -1;
    WaitFor([&] {
      pid_t r = waitpid(pid, &status, WNOHANG);
      return r == pid || (r < 0 && errno == ECHILD);
    });
    return status;
  }

  // Runs ExecuteDaemon() and takes ownership of the startup object it hands back. The pid is read
  // from the PID file in server_dir_, so that file must be there once ExecuteDaemon() returns; a
  // pid found there goes into started_ for TearDown() to end, even when the test stops at a failed
  // assertion.
  std::unique_ptr<TamsoServerStartup> Start(
      const std::string& exe, const std::vector<std::string>& args,
      const std::string& output) {
    TamsoServerStartup* startup = nullptr;
    ExecuteDaemon(exe, args, output, server_dir_, &startup);
    int pid = GetServerPid(server_dir_);
    if (pid > 0) started_.push_back(pid);
    return std::unique_ptr<TamsoServerStartup>(startup);
  }

  TempDir tmp_;
  std::string server_dir_;
  std::vector<int> started_;
};

// The script's first act is to read the PID and start time files, so both must be complete before
// the server program runs. Fields 5 and 6 of /proc/PID/stat are the process group and the session.
// The closing exec keeps the pid, so the pid the script reported is still the one killed below.
TEST_F(DaemonTest, ServerFindsItsFilesAndRunsDetached) {
  // Reports what it sees as it starts, then stays up like a server.
  const char* script =
      "d=$1\n"
      "echo \"pid=$(cat \"$d/server.pid.txt\")\"\n"
      "echo \"self=$$\"\n"
      "echo \"start=$(cat \"$d/server.starttime\")\"\n"
      "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
      "echo \"pgrp_sid=$(cut -d' ' -f5,6 /proc/$$/stat)\"\n"
      "echo to-stderr >&2\n"
      "echo done\n"
      "exec sleep 60\n";
  std::string out = tmp_.Path("jvm.out");
  // With sh -c, the word after the script becomes $0 and the next one $1, hence the second "sh"
  // before server_dir_.
  std::unique_ptr<TamsoServerStartup> startup =
      Start("/bin/sh", {"sh", "-c", script, "sh", server_dir_}, out);
  ASSERT_NE(nullptr, startup);
  int pid = GetServerPid(server_dir_);
  ASSERT_GT(pid, 0);
  EXPECT_NE(getpid(), pid);
  EXPECT_TRUE(startup->IsStillAlive());

  // No line end after the number.
  EXPECT_EQ(std::to_string(pid), Slurp(server_dir_ + "/server.pid.txt"));
  std::string start_time;
  ASSERT_TRUE(GetStartTime(std::to_string(pid), &start_time));
  EXPECT_EQ(start_time, Slurp(server_dir_ + "/server.starttime"));

  // "done" is the last line the script writes, so the log is complete once it ends that way. The
  // size test comes first because size() - 5 would wrap on a shorter text and compare() would
  // throw.
  ASSERT_TRUE(WaitFor([&] {
    std::string s = Slurp(out);
    return s.size() >= 5 && s.compare(s.size() - 5, 5, "done\n") == 0;
  })) << Slurp(out);
  std::string p = std::to_string(pid);
  // For pid 4321 the group line reads "pgrp_sid=4321 4321": the server leads its own group and its
  // own session. "to-stderr" standing before "done" shows that both streams go to the one log in
  // order.
  EXPECT_EQ("pid=" + p + "\nself=" + p + "\nstart=" + start_time +
                "\nstdin=/dev/null\npgrp_sid=" + p + " " + p +
                "\nto-stderr\ndone\n",
            Slurp(out));

  EXPECT_TRUE(VerifyServerProcess(pid, tmp_.path(), ""));
  EXPECT_TRUE(startup->IsStillAlive());
  EXPECT_TRUE(KillServerProcess(pid));
  // This is checked before Reap(), while the killed server may still be a zombie, so the startup
  // object must notice the end without anyone having collected the process.
  EXPECT_TRUE(WaitFor([&] { return !startup->IsStillAlive(); }));
  int status = Reap(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(VerifyServerProcess(pid, tmp_.path(), ""));
}

TEST_F(DaemonTest, ExecFailureGoesToTheLogAndEndsTheStartup) {
  std::string out = tmp_.Path("jvm.out");
  std::unique_ptr<TamsoServerStartup> startup =
      Start("/nonexistent/server", {"server"}, out);
  ASSERT_NE(nullptr, startup);
  int pid = GetServerPid(server_dir_);
  // The PID file is written even though the exec fails, and the startup object is still handed
  // out; the failure shows only through IsStillAlive(), exit code 37 and the log.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitFor([&] { return !startup->IsStillAlive(); }));
  int status = Reap(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 37) << status;
  EXPECT_EQ("Cannot execute daemon: No such file or directory\n", Slurp(out));
}

TEST_F(DaemonTest, UnwritableLogStillStartsTheServer) {
  std::string out = tmp_.Path("no/such/dir/jvm.out");
  std::unique_ptr<TamsoServerStartup> startup =
      Start("/bin/sh",
            {"sh", "-c", "echo lost; touch \"$1/ran\"; exec sleep 60", "sh",
             server_dir_},
            out);
  ASSERT_NE(nullptr, startup);
  // The script touches "ran" after its echo, so the file shows that the shell got past writing to
  // an output that has no log behind it.
  EXPECT_TRUE(WaitFor([&] { return Exists(server_dir_ + "/ran"); }));
  EXPECT_TRUE(startup->IsStillAlive());
  EXPECT_FALSE(Exists(out));
}

TEST(RunProgramTest, CapturesBothStreamsInOrder) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"/bin/sh",
       {"sh", "-c", "echo out; echo err >&2; echo out2"},
       "out\nerr\nout2\n"},
      {"/bin/true", {"true"}, ""},
      // More than a pipe holds: the reader must drain while the child writes.
      {"/bin/sh",
       {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' a"},
       std::string(200000, 'a')},
      {"/nonexistent/java",
       {"java", "-version"},
       "Failed to run program: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, RunProgram(c.exe, c.args)) << c.exe;
  }
  // Every child was reaped.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  // A zombie would have given its pid and a running child 0; -1 with ECHILD means no child is
  // left. A daemon left over from an earlier test in this process would break this too.
  EXPECT_EQ(ECHILD, errno);
}

TEST(ExecuteProgramTest, ReplacesTheProcessAndReportsWhenVerbose) {
  TempDir tmp;
  char cwd[4096];
  // The verbose message is compared with the resolved path, because the temporary directory may be
  // reached through a symbolic link.
  ASSERT_NE(nullptr, realpath(tmp.path().c_str(), cwd));
  for (bool verbose : {false, true}) {
    ChildResult r = RunInChild([&] {
      if (verbose)
        setenv("VERBOSE_TAMSO_CLIENT", "1", 1);
      else
        setenv("VERBOSE_TAMSO_CLIENT", "", 1);
      if (chdir(cwd) != 0) return std::string("chdir failed");
      ExecuteProgram("/bin/sh", {"sh", "-c", "echo ran >&2"});
      return std::string("exec returned");
    });
    // Each argument is printed with a space after it, which is why one stands between "&2" and the
    // line end. The message and the shell's "ran" both go to stderr, and the value is empty
    // because a successful exec does not come back to the lambda.
    std::string expected = verbose ? "Invoking binary /bin/sh in " +
                                         std::string(cwd) +
                                         ":\n  sh -c echo ran >&2 \nran\n"
                                   : "ran\n";
    EXPECT_EQ(expected, r.err);
    EXPECT_EQ("", r.value);
  }
  // On failure ExecuteProgram() returns, and errno must still be the one exec set, so nothing it
  // does afterwards may overwrite it.
  ChildResult failed = RunInChild([] {
    ExecuteProgram("/nonexistent/java", {"java"});
    return std::string(errno == ENOENT ? "returned ENOENT" : "other");
  });
  EXPECT_EQ("returned ENOENT", failed.value);
}

TEST(GetServerPidTest, ReadsOnlyABareNumber) {
  TempDir tmp;
  EXPECT_EQ(-1, GetServerPid(tmp.path()));
  struct Case {
    const char* content;
    int expected;
  } cases[] = {{"1234", 1234}, {"1234\n", -1}, {"abc", -1}, {"", -1}};
  // The parse is strict: "1234" gives 1234, but one trailing newline makes it -1, the same answer
  // as for a missing file. Whoever writes the PID file must therefore leave out the line end.
  for (const Case& c : cases) {
    tmp.WriteFile("server.pid.txt", c.content);
    EXPECT_EQ(c.expected, GetServerPid(tmp.path())) << "'" << c.content << "'";
  }
}

}  // namespace
}  // namespace tamso
