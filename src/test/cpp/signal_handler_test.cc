// The signal handler with real signals. The handler stays installed and its
// interrupt count never resets, so every case runs in a forked child.

#include "src/main/cpp/signal_handler.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/wait.h"

namespace tamso {
namespace {

using tamso_test::ChildResult;
using tamso_test::RunInChild;
using tamso_test::WaitFor;

int cancel_calls = 0;
void CountCancel() { cancel_calls++; }

class SignalHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.reset(new WorkspaceLayout());
    options_.reset(new StartupOptions(layout_.get()));
    vars_.reset(new GlobalVariables(nullptr));
    vars_->options = options_.get();
    vars_->jvm_log_file = "/ob/server/jvm.out";
  }

  void TearDown() override { KillVictim(); }

  // Runs `body` in a child with the handler installed and stderr captured.
  // The child leads its own group: a handler that wrongly hits "our" group
  // hits only the child.
  ChildResult InChild(const std::function<void()>& body) {
    return RunInChild([&] {
      SignalHandler::Get().Install(vars_.get(), CountCancel);
      body();
      _exit(100);
    });
  }

  // A stand-in server: a sleeping process leading its own group, with a
  // child of its own in that group.
  void StartVictim() {
    victim_ = fork();
    if (victim_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", "sleep 60 & exec sleep 60", nullptr);
      _exit(127);
    }
    setpgid(victim_, victim_);
    victim_group_ = victim_;
    vars_->server_pid = victim_;
  }

  // The victim's status once it is gone, or -1 on timeout. It stays a
  // zombie until KillVictim: its group's number, killed there, cannot go to
  // another process meanwhile.
  int WaitVictim() {
    siginfo_t info;
    info.si_pid = 0;
    if (!WaitFor(
            [&] {
              return waitid(P_PID, victim_, &info,
                            WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == victim_;
            },
            20000)) {
      return -1;
    }
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
  }

  // Ends the whole group: the victim's own child outlives a victim that has
  // ended.
  void KillVictim() {
    if (victim_group_ > 0) {
      killpg(victim_group_, SIGKILL);
      victim_group_ = -1;
    }
    if (victim_ > 0) {
      waitpid(victim_, nullptr, 0);
      victim_ = -1;
    }
  }

  std::unique_ptr<WorkspaceLayout> layout_;
  std::unique_ptr<StartupOptions> options_;
  std::unique_ptr<GlobalVariables> vars_;
  pid_t victim_ = -1;
  pid_t victim_group_ = -1;
};

const char kInterrupted[] =
    "\nVelto caught interrupt signal; shutting down.\n\n";
const char kTerminated[] =
    "\nVelto caught terminate signal; shutting down.\n\n";
const char kKilled[] = "\nVelto caught third interrupt signal; killed.\n\n";

TEST_F(SignalHandlerTest, InterruptsAndTerminatesCancel) {
  struct Case {
    std::vector<int> signals;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{SIGINT}, kInterrupted},
      {{SIGINT, SIGINT}, std::string(kInterrupted) + kInterrupted},
      // Terminates never count towards the third interrupt.
      {{SIGTERM, SIGTERM, SIGINT, SIGTERM, SIGINT},
       std::string(kTerminated) + kTerminated + kInterrupted + kTerminated +
           kInterrupted},
  };
  for (const Case& c : cases) {
    ChildResult r = InChild([&] {
      for (int sig : c.signals) raise(sig);
      // errno survives the handler.
      errno = EDOM;
      raise(SIGTERM);
      _exit(errno == EDOM ? cancel_calls : 99);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), static_cast<int>(c.signals.size()) + 1);
    EXPECT_EQ(r.err, c.err + kTerminated);
  }
}

TEST_F(SignalHandlerTest, ThirdInterruptKillsTheServerGroupAndExitsWithOne) {
  StartVictim();
  ChildResult r = InChild([] {
    for (int i = 0; i < 3; ++i) raise(SIGINT);
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err, std::string(kInterrupted) + kInterrupted + kKilled);
  int status = WaitVictim();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(SignalHandlerTest, ThirdInterruptWithoutAServerOnlyExits) {
  for (int pid : {-1, 0}) {
    vars_->server_pid = pid;
    ChildResult r = InChild([] {
      for (int i = 0; i < 3; ++i) raise(SIGINT);
    });
    // Had it killed group 0 it would have died of SIGKILL itself.
    ASSERT_TRUE(WIFEXITED(r.status)) << pid;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
  }
}

TEST_F(SignalHandlerTest, QuitGoesToTheServerAndTheLauncherGoesOn) {
  StartVictim();
  ChildResult r = InChild([] {
    raise(SIGQUIT);
    _exit(cancel_calls == 0 ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.err, "\nSending SIGQUIT to JVM process " +
                       std::to_string(victim_) +
                       " (see /ob/server/jvm.out).\n\n");
  int status = WaitVictim();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT);
}

TEST_F(SignalHandlerTest, SigpipeIsReRaisedAtExit) {
  ChildResult piped = InChild([] {
    raise(SIGPIPE);
    if (signal_handler_received_signal != SIGPIPE) _exit(2);
    SignalHandler::Get().PropagateSignalOrExit(0);
  });
  EXPECT_TRUE(WIFSIGNALED(piped.status) && WTERMSIG(piped.status) == SIGPIPE)
      << piped.status;
  EXPECT_EQ(piped.err, "");

  ChildResult plain =
      InChild([] { SignalHandler::Get().PropagateSignalOrExit(42); });
  ASSERT_TRUE(WIFEXITED(plain.status));
  EXPECT_EQ(WEXITSTATUS(plain.status), 42);
}

TEST_F(SignalHandlerTest, InstallUnblocksTheSignals) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    SignalHandler::Get().Install(vars_.get(), CountCancel);
    raise(SIGTERM);
    _exit(cancel_calls);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(SignalHandlerTest, SigPrintfWritesAtMost1023Characters) {
  struct Case {
    size_t length;
    size_t written;
  };
  for (Case c :
       {Case{10, 10}, Case{1023, 1023}, Case{1024, 1023}, Case{5000, 1023}}) {
    std::string message(c.length, 'x');
    message[0] = 'a';
    ChildResult r = InChild([&] {
      SigPrintf("%s", message.c_str());
      _exit(0);
    });
    EXPECT_EQ(r.err, message.substr(0, c.written)) << c.length;
  }
}

}  // namespace
}  // namespace tamso
