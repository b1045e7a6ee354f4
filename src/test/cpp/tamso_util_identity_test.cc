// The identity of the server process: start times, verification, killing
// the process group, and the working directory.

#include "src/main/cpp/tamso_util_identity.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/cpp/test_support/wait.h"

namespace tamso {
namespace {

using tamso_test::ChildResult;
using tamso_test::RunInChild;
using tamso_test::Slurp;
using tamso_test::StandingChild;
using tamso_test::TempDir;
using tamso_test::WaitFor;

class IdentityTest : public ::testing::Test {
 protected:
  // Orphaned grandchildren come to us, so the test can reap them.
  void SetUp() override { ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(IdentityTest, VerifyAcceptsOnlyTheRecordedLiveProcess) {
  TempDir base;
  std::string server_dir = base.Path("server");
  ASSERT_EQ(0, mkdir(server_dir.c_str(), 0700));
  StandingChild server;
  ASSERT_GT(server.pid(), 0);

  // Nothing recorded: a live process is taken at its word, except by the
  // strict check for servers that no launcher of this run started.
  EXPECT_TRUE(VerifyServerProcess(server.pid(), base.path(), ""));
  EXPECT_FALSE(VerifyRecordedServerProcess(server.pid(), base.path()));
  WriteSystemSpecificProcessIdentifier(server_dir, server.pid());
  EXPECT_TRUE(VerifyServerProcess(server.pid(), base.path(), ""));
  EXPECT_TRUE(VerifyRecordedServerProcess(server.pid(), base.path()));

  const std::string recorded = Slurp(server_dir + "/server.starttime");
  // A reused pid: same number, other start time.
  base.WriteFile("server/server.starttime", recorded + "0");
  EXPECT_FALSE(VerifyServerProcess(server.pid(), base.path(), ""));
  EXPECT_FALSE(VerifyRecordedServerProcess(server.pid(), base.path()));
  base.WriteFile("server/server.starttime", recorded);

  ASSERT_EQ(0, kill(server.pid(), SIGKILL));
  // Dead but not yet reaped.
  EXPECT_TRUE(WaitFor(
      [&] { return !VerifyServerProcess(server.pid(), base.path(), ""); }));
  EXPECT_FALSE(VerifyRecordedServerProcess(server.pid(), base.path()));
  server.Reap();
  EXPECT_FALSE(VerifyServerProcess(server.pid(), base.path(), ""));
  EXPECT_FALSE(VerifyRecordedServerProcess(server.pid(), base.path()));
}

// A dead server is reaped by whoever adopted it while the next launcher
// looks at it (the e2e fixture's reaper, an init that reaps). Each round
// reaps a recorded zombie while verification runs over and over; a check
// that reads the process twice sees the start time before the reap and no
// zombie after it, and takes the dead server for a live one.
TEST_F(IdentityTest, ZombieReapedDuringVerificationIsNeverTakenForLive) {
  TempDir base;
  std::string server_dir = base.Path("server");
  ASSERT_EQ(0, mkdir(server_dir.c_str(), 0700));
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info;
    // Waits for the zombie without reaping it.
    ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT));
    WriteSystemSpecificProcessIdentifier(server_dir, child);
    std::atomic<bool> reaped(false);
    std::thread reaper([&] {
      // A few verifications first, then the reap in the middle of them.
      std::this_thread::sleep_for(std::chrono::microseconds(50 + round % 50));
      waitpid(child, nullptr, 0);
      reaped = true;
    });
    while (!reaped) {
      accepted += VerifyServerProcess(child, base.path(), "");
    }
    reaper.join();
  }
  EXPECT_EQ(0, accepted);
}

TEST_F(IdentityTest, PlantedStartTimeNeverVouchesForAProcess) {
  TempDir base;
  std::string server_dir = base.Path("server");
  ASSERT_EQ(0, mkdir(server_dir.c_str(), 0700));
  StandingChild process;
  ASSERT_GT(process.pid(), 0);
  std::string start_time;
  ASSERT_TRUE(GetStartTime(std::to_string(process.pid()), &start_time));
  // The process's true start time, but not recorded by us: a missing file
  // would let any live process pass, a planted one must let none.
  const std::string copy = base.Path("copy");
  base.WriteFile("copy", start_time);
  const std::string recorded = server_dir + "/server.starttime";
  ASSERT_EQ(0, symlink(copy.c_str(), recorded.c_str()));
  EXPECT_FALSE(VerifyServerProcess(process.pid(), base.path(), ""));
  ASSERT_EQ(0, rename(copy.c_str(), recorded.c_str()));
  EXPECT_TRUE(VerifyServerProcess(process.pid(), base.path(), ""));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(recorded.c_str(), 65534, 65534));
    EXPECT_FALSE(VerifyServerProcess(process.pid(), base.path(), ""));
  }
}

TEST_F(IdentityTest, StartTimeSurvivesACommandNameWithSpaces) {
  StandingChild child([] {
    std::string before;
    if (!GetStartTime(std::to_string(getpid()), &before)) return std::string();
    // A name with spaces and a parenthesis, as any process may pick.
    prctl(PR_SET_NAME, "a b  c) d");
    return before;
  });
  ASSERT_NE("", child.said());
  std::string pid = std::to_string(child.pid());
  const std::string stat = Slurp("/proc/" + pid + "/stat");
  ASSERT_NE(std::string::npos, stat.find("(a b  c) d)")) << stat;
  // The start time is fixed at fork; the new name must not move it.
  std::string after;
  ASSERT_TRUE(GetStartTime(pid, &after));
  EXPECT_EQ(child.said(), after);

  std::string none;
  EXPECT_FALSE(GetStartTime("999999999", &none));
}

TEST_F(IdentityTest, KillTakesTheWholeGroup) {
  StandingChild server([] {
    pid_t member = fork();
    if (member == 0) {
      pause();
      _exit(0);
    }
    return std::to_string(member);
  });
  ASSERT_GT(server.pid(), 0);
  pid_t member = std::stoi(server.said());
  ASSERT_GT(member, 0);
  ASSERT_EQ(0, kill(member, 0));

  EXPECT_TRUE(KillServerProcess(server.pid()));
  int status = server.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The member is ours now (we are its subreaper) and was killed too.
  int member_status = -1;
  EXPECT_TRUE(WaitFor(
      [&] { return waitpid(member, &member_status, WNOHANG) == member; }));
  EXPECT_TRUE(WIFSIGNALED(member_status) && WTERMSIG(member_status) == SIGKILL);

  // A group that is already gone.
  EXPECT_TRUE(KillServerProcess(server.pid()));
}

TEST_F(IdentityTest, ProcessCwdShowsRemovalAndHidesWhatWeMayNotSee) {
  TempDir tmp;
  char real[4096];
  ASSERT_NE(nullptr, realpath(tmp.path().c_str(), real));
  std::string dir = std::string(real) + "/gone";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  StandingChild child([&] {
    return std::string(chdir(dir.c_str()) == 0 ? "in" : "chdir failed");
  });
  ASSERT_EQ("in", child.said());
  EXPECT_EQ(dir, GetProcessCWD(child.pid()));
  ASSERT_EQ(0, rmdir(dir.c_str()));
  EXPECT_EQ(dir + " (deleted)", GetProcessCWD(child.pid()));

  EXPECT_EQ("", GetProcessCWD(999999999));
  if (geteuid() == 0) {
    // Another user's process (ours, seen as nobody) cannot be inspected.
    pid_t target = child.pid();
    ChildResult r = RunInChild([target] {
      if (!tamso_test::DropPrivileges()) return std::string("setuid failed");
      return "[" + GetProcessCWD(target) + "]";
    });
    EXPECT_EQ("[]", r.value);
  }
}

}  // namespace
}  // namespace tamso
