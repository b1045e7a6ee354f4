// The launcher's side of the command protocol, seen from outside: output
// and exit codes passed through, and the ways a command's stream can end
// badly.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using tamso_test::Slurp;

class ConnectionTest : public E2eTest {
 protected:
  std::string JvmOut() const { return OutputBase() + "/server/jvm.out"; }
  std::string AbruptFile() const {
    return OutputBase() + "/exit_code_to_use_on_abrupt_exit";
  }
};

TEST_F(ConnectionTest, OutputBytesAndExitCodesPassThroughUnchanged) {
  struct Case {
    std::vector<std::string> steps;
    std::string out;
    std::string err;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{"out:plain\\n", "exit:0"}, "plain\n", "", 0},
      // Not UTF-8, with a NUL; stdout and stderr kept apart and in order.
      {{"id:c1", "out:\\xff\\xfe\\x00 a", "err:\\x80 e\\n", "out: b\\n",
        "exit:42"},
       std::string("\xff\xfe\0 a b\n", 8),
       "\x80 e\n",
       42},
      {{"exit:1"}, "", "", 1},
      {{"err:only stderr", "exit:255"}, "", "only stderr", 255},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"build"};
    for (const std::string& s : c.steps) args.push_back("--test_step=" + s);
    ChildResult r = Run(args);
    SCOPED_TRACE(args[1]);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // All of them went to one server.
  EXPECT_EQ(Records("server").size(), 1u);
}

TEST_F(ConnectionTest, LargeStreamArrivesWhole) {
  ChildResult r =
      Run({"build", "--test_step=large:300:65536", "--test_step=exit:0"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.out.size(), 300u * 65536u);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(r.out[i * 65536], 'a' + i % 26) << "message " << i;
    ASSERT_EQ(r.out[i * 65536 + 65535], 'a' + i % 26) << "message " << i;
  }
}

TEST_F(ConnectionTest, BadEndsOfTheStream) {
  const std::string no_code =
      "\nServer finished RPC without an explicit exit code (log file: '" +
      JvmOut() + "')\n\n";
  const std::string error_13 =
      "\nServer terminated abruptly (error code: 13, error message: 'boom', "
      "log file: '" +
      JvmOut() + "')\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string message;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"no result", {"out:partial\\n", "end"}, no_code, 37},
      {"no result, custom code",
       {"abrupt:42", "out:partial\\n", "end"},
       no_code,
       42},
      {"no result, custom code with a line end",
       {"abrupt:42\\n", "out:partial\\n", "end"},
       no_code,
       37},
      {"no result, custom code not a number",
       {"abrupt:forty-two", "out:partial\\n", "end"},
       no_code,
       37},
      {"error status", {"out:partial\\n", "error:13:boom"}, error_13, 37},
      {"error status, custom code",
       {"abrupt:9", "out:partial\\n", "error:13:boom"},
       error_13,
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"build"};
    for (const std::string& s : c.steps) args.push_back("--test_step=" + s);
    ChildResult r = Run(args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, "partial\n");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The custom code is consumed, whatever it held.
    EXPECT_FALSE(Exists(AbruptFile()));
  }
}

TEST_F(ConnectionTest, ServerDyingMidCommandUsesTheCustomExitCode) {
  ChildResult r = Run({"build", "--test_step=id:c1", "--test_step=abrupt:5",
                       "--test_step=out:working\\n", "--test_step=die:3"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_EQ(r.out, "working\n");
  EXPECT_NE(r.err.find("\nServer terminated abruptly (error code: 14, "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(AbruptFile()));
}

TEST_F(ConnectionTest, WrongResponseCookieEndsTheCommand) {
  ChildResult r =
      Run({"build", "--test_step=id:c1", "--test_step=out:before\\n",
           "--test_step=badcookie:SHOULD NOT APPEAR\\n",
           "--test_step=out:after\\n", "--test_step=exit:0"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 37) << r.err;
  EXPECT_EQ(r.out, "before\n");
  EXPECT_NE(r.err.find("\nServer response cookie invalid, exiting\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ConnectionTest, LateMessagesAreWarnedAboutOnceAndTheLastResultCounts) {
  ChildResult r = Run({"build", "--test_step=exit:3", "--test_step=out:late\\n",
                       "--test_step=exit:4"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(r.out, "late\n");
  const std::string warning =
      "\nServer returned messages after reporting exit code\n";
  size_t first = r.err.find(warning);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
}

TEST_F(ConnectionTest, RequestCarriesTheCookieAndTheClientDescription) {
  auto launcher = Start({"build", "--test_step=exit:0"});
  ChildResult r = launcher->Wait();
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(Records("run").size(), 1u);
  Record run = Records("run")[0];
  EXPECT_EQ(run.Get("cookie"), Slurp(ServerDir() + "/request_cookie"));
  EXPECT_EQ(run.Get("client_description"),
            "pid=" + std::to_string(launcher->pid()));
  EXPECT_EQ(run.Get("block_for_lock"), "true");
  EXPECT_EQ(run.Get("invocation_policy"), "");
  EXPECT_EQ(run.GetAll("arg").front(), "build");
  EXPECT_EQ(run.GetAll("arg").back(), "--test_step=exit:0");
  // Every ping also carried the request cookie.
  for (const Record& ping : Records("ping")) {
    EXPECT_EQ(ping.Get("cookie"), run.Get("cookie"));
  }
}

TEST_F(ConnectionTest, AddressOffTheLoopbackIsNeverContacted) {
  for (const char* address : {"localhost:%d", "10.0.0.1:%d"}) {
    SCOPED_TRACE(address);
    // The server gives up when nobody pings it, which the waiting launcher
    // sees as a server that died while starting.
    LaunchOptions options;
    options.env = {
        std::string("VELTO_TEST_SERVER_STARTUP=exit_without_ping_ms=2000,"
                    "port_file=") +
        address};
    ChildResult r = Run({"build"}, options);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 37) << r.err;
    EXPECT_NE(r.err.find("Server presumed dead"), std::string::npos) << r.err;
    EXPECT_TRUE(Records("ping").empty());
    EXPECT_TRUE(Records("run").empty());
  }
}

TEST_F(ConnectionTest, OutputThatCannotBeWrittenCancelsLikeABrokenPipe) {
  struct Case {
    int fd;
    const char* step;  // "out" or "err"
    const char* stream;
  };
  const Case cases[] = {{1, "out", "standard output"},
                        {2, "err", "standard error"}};
  // A running server, so that the message is all the launcher says.
  ASSERT_EQ(Run({"build"}).exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const size_t cancels = Records("cancel").size();
    LaunchOptions full;
    const int fd = c.fd;
    full.in_child = [fd] {
      int dev_full = open("/dev/full", O_WRONLY);
      if (dev_full < 0 || dup2(dev_full, fd) != fd) _exit(125);
    };
    const std::string step = std::string("--test_step=") + c.step;
    ChildResult r = Run({"build", "--test_step=id:c", step + ":lost\\n",
                         "--test_step=waitcancel", step + ":also lost\\n",
                         "--test_step=exit:0"},
                        full);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 36) << r.err;
    std::vector<Record> cancelled = Records("cancel");
    ASSERT_EQ(cancelled.size(), cancels + 1);
    EXPECT_EQ(cancelled.back().Get("command_id"), "c");
    if (c.fd == 1) {
      // Said once, although the later write fails as well.
      EXPECT_EQ(r.err, "\nCannot write to standard output; exiting...\n\n");
    }
  }
}

// gRPC sizes its thread pool by the CPUs it is told of, and the launcher
// tells it of one (server_channel.cc). Counted while a command is open, so
// that the channel, its call and the cancel thread all exist: 8 threads on
// a quiet machine, up to 10 with 60 of these tests side by side (the pool
// adds a thread while work waits for one). A library that stops honouring
// the override starts one pool thread per configured CPU instead: 22
// threads in all on 15 CPUs, and more than the bound on any machine of
// more than six.
TEST_F(ConnectionTest, LauncherThreadsDoNotGrowWithTheMachinesCpus) {
  const size_t kMaxThreads = 12;
  const std::string release = TmpDir() + "/release";
  auto launcher =
      Start({"build", "--test_step=out:running\\n",
             "--test_step=waitfile:" + release, "--test_step=exit:0"});
  ASSERT_TRUE(WaitFor([&] { return launcher->Stdout() == "running\n"; }))
      << launcher->Stderr();
  const std::vector<std::string> threads =
      tamso_test::ThreadNames(launcher->pid());
  WriteFile(release, "");
  ChildResult r = launcher->Wait();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string listed;
  for (const std::string& name : threads) listed += " " + name;
  EXPECT_GE(threads.size(), 2u) << "threads:" << listed;
  EXPECT_LE(threads.size(), kMaxThreads)
      << "threads:" << listed << "; configured CPUs "
      << sysconf(_SC_NPROCESSORS_CONF);
}

}  // namespace
}  // namespace velto_e2e
