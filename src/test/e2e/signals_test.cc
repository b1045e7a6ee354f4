// Signals reaching a launcher while the server runs its command.

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using tamso_test::Slurp;

// Sends signals to a launcher while a test server runs its command, and checks what the launcher
// prints, what reaches the server and how each ends. Test steps script the server, so a signal
// lands at a known moment: the test starts the command, waits for a record or a line of output
// that proves the moment, signals, then waits for the end. Between signals of one kind it waits
// for the next message, since equal signals still pending merge into one.
const char kInterrupted[] =
    "\nVelto caught interrupt signal; shutting down.\n\n";
const char kTerminated[] =
    "\nVelto caught terminate signal; shutting down.\n\n";
// Does not contain kInterrupted, so a search for one never finds the other.
const char kKilled[] = "\nVelto caught third interrupt signal; killed.\n\n";

class SignalsTest : public E2eTest {
 protected:
  // Turns the steps into --test_step flags in the order given, so {"id:c", "exit:0"} becomes build
  // --test_step=id:c --test_step=exit:0. Returns while the command may still be running.
  std::unique_ptr<Launcher> StartCommand(const std::vector<std::string>& steps,
                                         const LaunchOptions& options = {}) {
    std::vector<std::string> args = {"build"};
    for (const std::string& s : steps) args.push_back("--test_step=" + s);
    return Start(args, options);
  }

  // Waits until the launcher has printed `text` (the server's signal that
  // the command is under way).
  void WaitForStdout(Launcher* launcher, const std::string& text) {
    // ASSERT_TRUE leaves only this helper: after a timeout the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(WaitFor([&] {
      return launcher->Stdout().find(text) != std::string::npos;
    })) << launcher->Stderr();
  }

  // Repeated ids are kept, so comparing the result checks both the ids and the number of cancels.
  std::vector<std::string> CancelledIds() const {
    std::vector<std::string> ids;
    for (const Record& r : Records("cancel"))
      ids.push_back(r.Get("command_id"));
    return ids;
  }
};

TEST_F(SignalsTest, InterruptsBeforeTheCommandIdSendOneCancelOnceItArrives) {
  const std::string release = TmpDir() + "/release";
  // The id step stands behind the waitfile step, so the launcher has no id to cancel until
  // `release` is written.
  auto launcher = StartCommand({"waitfile:" + release, "id:cmd-7", "waitcancel",
                                "out:cancelled\\n", "exit:8"});
  ASSERT_TRUE(WaitForRecords("run", 1));
  launcher->Signal(SIGINT);
  // The second signal may only follow once the first has been handled, or the two could arrive as
  // one.
  ASSERT_TRUE(launcher->WaitForStderr(kInterrupted, 1));
  launcher->Signal(SIGINT);
  ASSERT_TRUE(launcher->WaitForStderr(kInterrupted, 2));
  EXPECT_TRUE(Records("cancel").empty());

  WriteFile(release, "");
  ChildResult r = launcher->Wait();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "cancelled\n");
  // Two interrupts were waiting for the id, yet one cancel is sent.
  EXPECT_EQ(CancelledIds(), std::vector<std::string>{"cmd-7"});
  EXPECT_EQ(Records("cancel")[0].Get("cookie"),
            Slurp(ServerDir() + "/request_cookie"));
}

TEST_F(SignalsTest, InterruptAfterTheCommandIdCancelsAtOnce) {
  // A second, different id is not the one cancelled.
  auto launcher = StartCommand(
      {"id:cmd-9", "id:other", "out:ready\\n", "waitcancel", "exit:8"});
  // "ready" comes after both ids in the steps, so the launcher has been sent both before the
  // signal.
  WaitForStdout(launcher.get(), "ready\n");
  launcher->Signal(SIGINT);
  ChildResult r = launcher->Wait();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_NE(r.err.find(kInterrupted), std::string::npos) << r.err;
  EXPECT_EQ(CancelledIds(), std::vector<std::string>{"cmd-9"});
}

TEST_F(SignalsTest, TerminateOnlyEverCancelsAndIsNotCountedAsAnInterrupt) {
  const std::string release = TmpDir() + "/release";
  auto launcher =
      StartCommand({"id:c", "out:ready\\n", "waitfile:" + release, "exit:3"});
  WaitForStdout(launcher.get(), "ready\n");
  for (int i = 1; i <= 3; ++i) {
    launcher->Signal(SIGTERM);
    ASSERT_TRUE(launcher->WaitForStderr(kTerminated, i));
    // Here each signal sends a cancel of its own, since the id is already known.
    ASSERT_TRUE(WaitForRecords("cancel", i));
  }
  // Two interrupts on top still only cancel: only interrupts count.
  for (int i = 1; i <= 2; ++i) {
    launcher->Signal(SIGINT);
    ASSERT_TRUE(launcher->WaitForStderr(kInterrupted, i));
    // The three cancels from SIGTERM are already recorded, so the interrupts bring the count to 4
    // and then 5.
    ASSERT_TRUE(WaitForRecords("cancel", 3 + i));
  }
  WriteFile(release, "");
  ChildResult r = launcher->Wait();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.err.find(kKilled), std::string::npos) << r.err;
  EXPECT_EQ(CancelledIds(), std::vector<std::string>(5, "c"));
  EXPECT_TRUE(ProcessExists(ServerPid()));
}

TEST_F(SignalsTest, ThirdInterruptKillsTheServerGroup) {
  // The command ignores cancellations.
  auto launcher = StartCommand(
      {"id:c", "out:ready\\n", "waitfile:" + TmpDir() + "/never", "exit:0"});
  WaitForStdout(launcher.get(), "ready\n");
  // Noted before the kill, for the check at the end.
  const int server_pid = ServerPid();
  ASSERT_TRUE(ProcessExists(server_pid));
  // Only the first two print the usual message. The third is sent on its own below because it has
  // another text and ends the launcher.
  for (int i = 1; i <= 2; ++i) {
    launcher->Signal(SIGINT);
    ASSERT_TRUE(launcher->WaitForStderr(kInterrupted, i));
  }
  launcher->Signal(SIGINT);
  ChildResult r = launcher->Wait();
  ASSERT_TRUE(r.exited) << r.err;
  // The launcher's own code: the command never got to its exit:0 step.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  size_t killed = r.err.find(kKilled);
  ASSERT_NE(killed, std::string::npos) << r.err;
  // rfind gives the last usual message. Had there been none, it would give npos, the largest
  // value, and the check would fail.
  EXPECT_GT(killed, r.err.rfind(kInterrupted));
  EXPECT_FALSE(ProcessExists(server_pid));
}

TEST_F(SignalsTest, QuitIsForwardedToTheServer) {
  auto launcher =
      StartCommand({"id:c", "out:ready\\n", "waitcancel", "exit:0"});
  WaitForStdout(launcher.get(), "ready\n");
  launcher->Signal(SIGQUIT);
  // The record comes from the server, so it proves that the signal was passed on and not just
  // announced.
  ASSERT_TRUE(WaitForRecords("sigquit", 1));
  EXPECT_EQ(Records("sigquit")[0].Get("pid"), std::to_string(ServerPid()));
  ASSERT_TRUE(launcher->WaitForStderr("\nSending SIGQUIT to JVM process " +
                                      std::to_string(ServerPid()) + " (see " +
                                      OutputBase() + "/server/jvm.out).\n\n"));
  // Both go on: the command still answers its cancellation.
  launcher->Signal(SIGINT);
  ChildResult r = launcher->Wait();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CancelledIds(), std::vector<std::string>{"c"});
}

TEST_F(SignalsTest, DiesOfSigpipeWhenTheOutputReaderGoesAway) {
  LaunchOptions options;
  // Gives the test the reading end of the launcher's output, so that it can close it.
  options.stdout_pipe = true;
  auto launcher = StartCommand({"id:c", "tick:10", "exit:0"}, options);
  std::string seen;
  // Also stops at end of file or on an error, so a launcher that dies early is not waited for. The
  // assertion after it tells the two cases apart.
  ASSERT_TRUE(WaitFor([&] {
    char buf[256];
    ssize_t n = read(launcher->StdoutFd(), buf, sizeof buf);
    if (n > 0) seen.append(buf, n);
    return seen.find("tick\n") != std::string::npos || n <= 0;
  }));
  ASSERT_NE(seen.find("tick\n"), std::string::npos);
  // With no reader left, the launcher's next write to the pipe fails.
  launcher->CloseStdout();

  ChildResult r = launcher->Wait();
  EXPECT_FALSE(r.exited) << "exit code " << r.exit_code << ": " << r.err;
  EXPECT_EQ(r.signal, SIGPIPE) << r.err;
  const std::string message =
      "\nCannot write to standard output; exiting...\n\n";
  // Searches again from just past the first match, so the message must appear exactly once even if
  // further output fails.
  size_t first = r.err.find(message);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(message, first + 1), std::string::npos) << r.err;
  EXPECT_EQ(CancelledIds(), std::vector<std::string>{"c"});
}

TEST_F(SignalsTest, InterruptBeforeTheServerIsConnectedEndsTheLauncher) {
  LaunchOptions options;
  // Never released: the server does not answer while the launcher lives.
  options.env = {"VELTO_TEST_SERVER_STARTUP=start_waitfile=" + TmpDir() +
                 "/never"};
  auto launcher = StartCommand({"exit:0"}, options);
  // The server has started but does not answer yet, so the launcher is still trying to connect.
  ASSERT_TRUE(WaitForRecords("server", 1));
  launcher->Signal(SIGINT);
  ChildResult r = launcher->Wait();
  // The launcher dies of the signal itself and prints no message, as there is no command to cancel
  // yet.
  EXPECT_FALSE(r.exited) << r.err;
  EXPECT_EQ(r.signal, SIGINT) << r.err;
  EXPECT_EQ(r.err.find("caught interrupt signal"), std::string::npos);
}

}  // namespace
}  // namespace velto_e2e
