// The server's lifecycle as the user sees it: start, reuse, restart.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/e2e/driver_e2e.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using tamso_test::Slurp;
using ::testing::HasSubstr;
using ::testing::Not;

class LifecycleE2eTest : public E2eTest {
 protected:
  // The bookkeeping arguments of the last Run request.
  std::vector<std::string> LastRunArgs() {
    std::vector<Record> runs = Records("run");
    return runs.empty() ? std::vector<std::string>()
                        : runs.back().GetAll("arg");
  }
};

TEST_F(LifecycleE2eTest, FirstRunStartsTheServerAndTheSecondReusesIt) {
  // The server answers only once the launcher has had to wait twice.
  const std::string release = TmpDir() + "/release";
  std::unique_ptr<Launcher> starting =
      Start({"build"},
            WithEnv({"VELTO_TEST_SERVER_STARTUP=start_waitfile=" + release}));
  EXPECT_TRUE(starting->WaitForStderr("installation...\n.."))
      << starting->Stderr();
  WriteFile(release, "");
  ChildResult first = starting->Wait();
  ASSERT_TRUE(first.exited) << first.err;
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(CountOf(first.err, "Extracting Velto installation...\n"), 1u);
  // One dot per failed attempt, then a line feed.
  EXPECT_THAT(first.err,
              ::testing::ContainsRegex("installation\\.\\.\\.\n\\.\\.+\n"));

  std::vector<Record> servers = Records("server");
  ASSERT_EQ(servers.size(), 1u);
  const std::string pid = servers[0].Get("pid");
  EXPECT_EQ(Slurp(ServerDir() + "/server.pid.txt"), pid);
  const std::string starttime = Slurp(ServerDir() + "/server.starttime");
  EXPECT_FALSE(starttime.empty());
  // Both were on disk before the server program began to run.
  EXPECT_EQ(servers[0].Get("pid_file_at_start"), pid);
  EXPECT_EQ(servers[0].Get("starttime_at_start"), starttime);
  EXPECT_EQ(servers[0].Get("cwd"), Workspace());
  std::vector<std::string> args = LastRunArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], "build");
  EXPECT_TRUE(Contains(args, "--restart_reason=no_daemon"));
  EXPECT_TRUE(AnyStartsWith(args, "--extract_data_time="));

  ChildResult second = Run({"build"});
  ASSERT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("Extracting")));
  EXPECT_EQ(Records("server").size(), 1u);
  EXPECT_EQ(Slurp(ServerDir() + "/server.pid.txt"), pid);
  args = LastRunArgs();
  EXPECT_FALSE(AnyStartsWith(args, "--restart_reason="));
  EXPECT_FALSE(AnyStartsWith(args, "--extract_data_time="));
}

TEST_F(LifecycleE2eTest, ChangedJvmArgsRestartButChangedIdleTimeDoesNot) {
  ASSERT_EQ(Run({"--max_idle_secs=100", "build"}).exit_code, 0);
  const int pid = ServerPid();

  ChildResult idle = Run({"--max_idle_secs=200", "build"});
  EXPECT_EQ(idle.exit_code, 0) << idle.err;
  EXPECT_THAT(idle.err, Not(HasSubstr("needs to be killed")));
  EXPECT_EQ(ServerPid(), pid);
  EXPECT_FALSE(AnyStartsWith(LastRunArgs(), "--restart_reason="));

  ChildResult jvm = Run({"--host_jvm_args=-Dvelto.test=1", "build"});
  EXPECT_EQ(jvm.exit_code, 0) << jvm.err;
  // Followed by what differs, and nothing else.
  EXPECT_THAT(jvm.err,
              HasSubstr("WARNING: Running Velto server needs to be killed, "
                        "because the startup options are different.\n"
                        "  --host_jvm_args: (not set) -> '-Dvelto.test=1'\n"));
  EXPECT_EQ(1u, CountOf(jvm.err, "\n  "));
  EXPECT_NE(ServerPid(), pid);
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_TRUE(Contains(LastRunArgs(), "--restart_reason=new_options"));
  EXPECT_TRUE(Contains(Records("server").back().GetAll("arg"),
                       "--host_jvm_args=-Dvelto.test=1"));
  // The list tells why the server runs.
  ChildResult list = Run({"--list_servers"});
  EXPECT_THAT(list.out, HasSubstr("\tnew_options\t" + Workspace() + "\t"));
}

TEST_F(LifecycleE2eTest, StalePidFileIsReported) {
  MakeDirs(ServerDir());
  WriteFile(ServerDir() + "/server.pid.txt", std::to_string(UnusedPid()));
  ChildResult r = Run({"build"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      Contains(LastRunArgs(), "--restart_reason=pid_file_but_no_server"));
}

TEST_F(LifecycleE2eTest, UnresponsiveServerIsKilledAndReplacedUnlessShutDown) {
  ASSERT_EQ(Run({"build"}).exit_code, 0);
  for (const char* command : {"build", "shutdown"}) {
    SCOPED_TRACE(command);
    const int pid = ServerPid();
    const size_t servers = Records("server").size();
    // A stopped server still owns its PID file but answers nothing. Until
    // each of its threads has stopped, one of them may still answer.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(WaitFor([&] { return tamso_test::IsStopped(pid); }));
    ChildResult r = Run({"--connect_timeout_secs=1", command});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Killed non-responsive server process (pid=" +
                                 std::to_string(pid) + ")\n"));
    EXPECT_FALSE(ProcessExists(pid));
    if (std::string(command) == "build") {
      EXPECT_NE(ServerPid(), pid);
      EXPECT_TRUE(
          Contains(LastRunArgs(), "--restart_reason=server_unresponsive"));
    } else {
      // Stopping needs no new server.
      EXPECT_EQ(r.err, "Killed non-responsive server process (pid=" +
                           std::to_string(pid) + ")\n");
      EXPECT_EQ(Records("server").size(), servers);
    }
  }
}

TEST_F(LifecycleE2eTest, ShutdownReturnsOnceTheServerIsGone) {
  // A server that lives on a while after it answered, as a JVM does.
  ASSERT_EQ(Run({"build"}, WithEnv({"VELTO_TEST_SERVER_STARTUP=linger_ms=300"}))
                .exit_code,
            0);
  const int pid = ServerPid();
  ChildResult shutdown = Run({"shutdown"});
  EXPECT_EQ(shutdown.exit_code, 0) << shutdown.err;
  EXPECT_EQ(shutdown.out, "");
  EXPECT_EQ(shutdown.err, "");
  EXPECT_FALSE(ProcessExists(pid));

  // `velto shutdown && velto build`: a clean start, no kill.
  ChildResult next = Run({"build"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_THAT(next.err, Not(HasSubstr("Killed non-responsive")));
  EXPECT_TRUE(
      Contains(LastRunArgs(), "--restart_reason=pid_file_but_no_server"));
}

TEST_F(LifecycleE2eTest, ServerStoppingByItselfIsWaitedForNotKilled) {
  // It withdraws its connection files when idle, then takes a while to go.
  ChildResult first =
      Run({"build", "--test_step=idle:1", "--test_step=exit:0"},
          WithEnv({"VELTO_TEST_SERVER_STARTUP=linger_ms=1500"}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const int pid = ServerPid();
  ASSERT_TRUE(WaitFor([&] { return !Exists(ServerDir() + "/command_port"); }));
  ChildResult r = Run({"build"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Killed non-responsive")));
  EXPECT_TRUE(
      Contains(LastRunArgs(), "--restart_reason=pid_file_but_no_server"));
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_NE(ServerPid(), pid);
}

TEST_F(LifecycleE2eTest, ShutdownWithoutAServerStartsNoneAndExtractsNothing) {
  struct Case {
    const char* name;
    std::string pid_file;  // "" for none
  };
  const Case cases[] = {
      {"nothing ever ran", ""},
      {"a pid file naming no process", std::to_string(UnusedPid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.pid_file.empty()) {
      MakeDirs(ServerDir());
      WriteFile(ServerDir() + "/server.pid.txt", c.pid_file);
    }
    ChildResult r = Run({"shutdown"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(Exists(OutputUserRoot() + "/install"));
    // Neither a server nor the Java runtime's version check ran.
    EXPECT_TRUE(Records("server").empty());
    EXPECT_TRUE(Records("version").empty());
  }
}

TEST_F(LifecycleE2eTest, ServerKeepsNoDescriptorItsCallerLeftOpen) {
  // A caller that reads a pipe to its end (a build script capturing a log
  // on descriptor 9, say) must see that end once the launcher is gone, even
  // though the server it started lives on.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  LaunchOptions options;
  const int write_end = fds[1];
  options.in_child = [write_end] {
    if (dup2(write_end, 9) != 9) _exit(120);
  };
  ChildResult r = Run({"build"}, options);
  close(fds[1]);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(ProcessExists(ServerPid()));

  struct pollfd pfd = {fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 30000), 1) << "the pipe is still held open";
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0);
  close(fds[0]);
}

TEST_F(LifecycleE2eTest, ServerInADeletedWorkingDirectoryIsReplaced) {
  ASSERT_EQ(Run({"build"}).exit_code, 0);
  const int pid = ServerPid();
  // Same path, new directory: the old server's cwd ends in " (deleted)".
  ASSERT_TRUE(tamso_test::RemoveTree(Workspace()));
  MakeDirs(Workspace());
  WriteFile(Workspace() + "/WORKSPACE", "");
  ChildResult r = Run({"build"}, WithEnv({"VERBOSE_TAMSO_CLIENT=1"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Server's cwd moved or deleted (" + Workspace() +
                               " (deleted)).\n"));
  EXPECT_NE(ServerPid(), pid);
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_EQ(Records("server").back().Get("cwd"), Workspace());
  // The old server was asked to shut down before the command was sent.
  std::vector<Record> runs = Records("run");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].GetAll("arg"), std::vector<std::string>{"shutdown"});
  EXPECT_THAT(runs[1].Get("client_description"), HasSubstr(" (for shutdown)"));
  EXPECT_EQ(runs[2].GetAll("arg")[0], "build");
}

TEST_F(LifecycleE2eTest, WorkspaceNamedLikeADeletedDirectoryKeepsItsServer) {
  const std::string ws = TmpDir() + "/ws (deleted)";
  MakeDirs(ws);
  WriteFile(ws + "/WORKSPACE", "");
  LaunchOptions in_ws;
  in_ws.cwd = ws;
  for (int i = 0; i < 2; ++i) {
    ChildResult r = Run({"build"}, in_ws);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(Records("server").size(), 1u);
  EXPECT_EQ(Records("server")[0].Get("cwd"), ws);
  EXPECT_EQ(Records("run").size(), 2u);
}

TEST_F(LifecycleE2eTest, ServerDyingWhileStartingShowsItsLog) {
  ChildResult r =
      Run({"build"}, WithEnv({"VELTO_TEST_SERVER_STARTUP=die_on_start"}));
  EXPECT_EQ(r.exit_code, 37) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\nServer presumed dead. Now printing '" +
                               ServerDir() + "/jvm.out':\n"));
  EXPECT_THAT(r.err, HasSubstr("test server: dying on start as asked\n"));
}

TEST_F(LifecycleE2eTest, SecondLauncherOnABusyOutputBaseWaitsOrRefuses) {
  // The first launcher holds the lock until its server may start.
  const std::string release = TmpDir() + "/release";
  std::unique_ptr<Launcher> first =
      Start({"build"},
            WithEnv({"VELTO_TEST_SERVER_STARTUP=start_waitfile=" + release}));
  ASSERT_TRUE(WaitForRecords("server", 1));
  const std::string holder = std::to_string(first->pid());

  ChildResult refused = Run({"--noblock_for_lock", "build"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("Another command is running (pid=" +
                                     holder + "). Exiting immediately.\n"));

  std::unique_ptr<Launcher> waiting = Start({"build"});
  EXPECT_TRUE(
      waiting->WaitForStderr("Another command is running (pid = " + holder +
                             ").  Waiting for it to complete..."));
  WriteFile(release, "");
  EXPECT_EQ(first->Wait().exit_code, 0);
  ChildResult second = waiting->Wait();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(AnyStartsWith(LastRunArgs(), "--command_wait_time="));
  EXPECT_EQ(Records("server").size(), 1u);
}

}  // namespace
}  // namespace velto_e2e
