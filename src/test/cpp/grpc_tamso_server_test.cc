// GrpcTamsoServer against the real test server process over real gRPC.

#include "src/main/cpp/grpc_tamso_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/jvm_command_line.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_server.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/cpp/test_support/wait.h"
#include "src/test/e2e/record_format.h"

extern char** environ;

namespace tamso {
namespace {

using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::INTERNAL_ERROR;
using tamso_test::Slurp;

// Pings that should be answered get more than ten times the slowest seen
// under ThreadSanitizer on a loaded machine.
const int kPingTimeoutSecs = 30;

// A longer bound than the default: the test server is a separate process.
bool WaitFor(const std::function<bool()>& condition) {
  return tamso_test::WaitFor(condition, 60000);
}

// A failed ASSERT returns from this helper only; the calling test records the failure but goes on.
void Write(const std::string& path, const std::string& content) {
  ASSERT_TRUE(tamso_test::WriteFile(path, content)) << path;
}

// Holds all that one launcher run needs: directories, parsed options, globals and a server
// process. The order is MakeGlobals, StartServer, then Connect on a GrpcTamsoServer, because
// Connect works from globals and from the files in server_dir_. What the server received is read
// back from the files in record_dir_, which are not cleared when a server stops.
class GrpcTamsoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = temp_dir_.path();
    output_base_ = tmp_ + "/output_base";
    server_dir_ = output_base_ + "/server";
    record_dir_ = tmp_ + "/records";
    workspace_ = tmp_ + "/workspace";
    for (const std::string& d : {server_dir_, record_dir_, workspace_,
                                 tmp_ + "/home", tmp_ + "/install"}) {
      ASSERT_TRUE(tamso_util::MakeDirectories(d, 0755));
    }
    Write(workspace_ + "/WORKSPACE", "");
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    // Whatever is looked up under HOME then comes from an empty directory, not from the account
    // that runs the tests.
    setenv("HOME", (tmp_ + "/home").c_str(), 1);
  }

  void TearDown() override {
    StopServer();
    // Both globals are raw pointers to objects owned by the fixture or by a test, so they must not
    // outlive this test.
    globals = nullptr;
    tamso_server = nullptr;
    setenv("HOME", old_home_.c_str(), 1);
  }

  // Parses a launcher command line into a fresh globals.
  void MakeGlobals(const std::vector<std::string>& startup_args,
                   const std::vector<std::string>& command_and_args) {
    layout_.reset(new WorkspaceLayout());
    option_processor_.reset(new OptionProcessor(
        layout_.get(), std::make_unique<StartupOptions>(layout_.get())));
    std::vector<std::string> args = {"velto", "--nomaster_veltorc",
                                     "--output_base=" + output_base_,
                                     "--install_base=" + tmp_ + "/install"};
    // Startup options have to stand before the command word, and the command's own arguments after
    // it.
    args.insert(args.end(), startup_args.begin(), startup_args.end());
    args.insert(args.end(), command_and_args.begin(), command_and_args.end());
    std::string error;
    ASSERT_EQ(
        option_processor_->ParseOptions(args, workspace_, workspace_, &error),
        tamso_exit_code::SUCCESS)
        << error;
    vars_.reset(new GlobalVariables(option_processor_.get()));
    // The options belong to option_processor_, which therefore has to live as long as vars_ is in
    // use.
    vars_->options = option_processor_->GetParsedStartupOptions();
    tamso_util::SetClientDebug(vars_->options->client_debug);
    // Set by hand because ComputeBaseDirectories, which would derive this path from the output
    // base, is not called here.
    vars_->jvm_log_file = server_dir_ + "/jvm.out";
    vars_->binary_path = "/velto";
    globals = vars_.get();
  }

  // Runs the test server as if the launcher had started it.
  void StartServer(const std::string& startup = "") {
    std::vector<std::string> argv_s = {"java", "--output_base=" + output_base_,
                                       "--max_idle_secs=120"};
    std::vector<std::string> env_s = {
        std::string(velto_e2e::kRecordDirEnv) + "=" + record_dir_,
        "VELTO_TEST_SERVER_STARTUP=" + startup,
        "VELTO_TEST_SERVER_MAX_LIFETIME_SECS=120"};
    // These pointers lead into the strings of argv_s and env_s, so neither vector may change from
    // here on. They are built before the fork because a child of a process with several threads
    // should do little more than system calls before execve.
    std::vector<char*> argv, envp;
    for (std::string& s : argv_s) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    for (std::string& s : env_s) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    // A port file left by an earlier server would end the wait below before the new server is
    // ready.
    unlink((server_dir_ + "/command_port").c_str());
    std::string log = server_dir_ + "/jvm.out";

    pid_t pid = fork();
    if (pid == 0) {
      // Child and parent both set the group, so it exists whichever of them runs first. StopServer
      // and the shutdown test address the server by this group.
      setpgid(0, 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      // The server gets just the three variables in envp and inherits nothing from the test's
      // environment.
      execve(VELTO_TEST_SERVER_PATH, argv.data(), envp.data());
      // Reached only if execve fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);
    // Stored before the checks below can fail, so that TearDown still stops the server.
    server_pid_ = pid;
    // Reaped at once, so that a killed server does not linger as a zombie.
    reaper_ = std::thread([pid] { waitpid(pid, nullptr, 0); });
    // Written without a line end, since Connect refuses a pid that is followed by one.
    Write(server_dir_ + "/server.pid.txt", std::to_string(pid));
    ASSERT_TRUE(WaitFor([&] {
      return tamso_util::CanReadFile(server_dir_ + "/command_port");
    })) << Slurp(log);
  }

  void StopServer() {
    // Makes a second call harmless: tests stop the server themselves, and TearDown calls this
    // again.
    if (server_pid_ > 0) {
      // A server a test killed is reaped already: its number is not ours.
      tamso_test::KillGroupIfOurs(server_pid_);
      // Returns once waitpid has collected the process. A thread that is still joinable when
      // destroyed or assigned to would end the test process.
      reaper_.join();
      server_pid_ = -1;
    }
  }

  std::vector<velto_e2e::RecordFields> Records(const std::string& kind) {
    std::vector<std::string> names;
    std::vector<velto_e2e::RecordFields> result;
    std::vector<std::string> files;
    tamso_util::GetAllFilesUnder(record_dir_, &files);
    // Gives the records the order of their file names; callers that take the last one as the
    // newest rely on this.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      // With start position 0, rfind matches at the beginning only: for the kind "run", "run.1" is
      // kept and "rerun.1" is not.
      if (tamso_util::Basename(f).rfind(kind + ".", 0) != 0) continue;
      velto_e2e::RecordFields fields;
      EXPECT_TRUE(velto_e2e::ParseFields(Slurp(f), &fields));
      result.push_back(fields);
    }
    return result;
  }

  static std::vector<std::string> All(const velto_e2e::RecordFields& fields,
                                      const std::string& key) {
    // A key such as "arg" may occur many times, and its values keep their order. The result is
    // empty if the key is absent, so callers that take element 0 rely on the server having
    // recorded it.
    std::vector<std::string> values;
    for (const auto& f : fields) {
      if (f.first == key) values.push_back(f.second);
    }
    return values;
  }

  std::vector<std::string> CancelledIds() {
    std::vector<std::string> ids;
    for (const auto& r : Records("cancel"))
      ids.push_back(All(r, "command_id")[0]);
    return ids;
  }

  // A connected GrpcTamsoServer for `steps`, installed as tamso_server.
  std::unique_ptr<GrpcTamsoServer> Connected(
      const std::vector<std::string>& steps, const std::string& startup = "") {
    std::vector<std::string> command = {"build"};
    // The test server is scripted through the command line: each step travels as an argument of
    // the build command.
    for (const std::string& s : steps) command.push_back("--test_step=" + s);
    MakeGlobals({}, command);
    StartServer(startup);
    std::unique_ptr<GrpcTamsoServer> server(
        new GrpcTamsoServer(kPingTimeoutSecs));
    EXPECT_TRUE(server->Connect());
    // The caller owns the object and must keep it alive while the global pointer is in use.
    tamso_server = server.get();
    return server;
  }

  // Runs Communicate with standard output and error going to files.
  unsigned int CommunicateCapturingOutput(GrpcTamsoServer* server) {
    return CommunicateWithStdout(
        server, open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }

  // Runs Communicate with standard output on `out` (closed here) and
  // standard error going to err_path().
  unsigned int CommunicateWithStdout(GrpcTamsoServer* server, int out) {
    // Text still buffered would otherwise end up in the capture file, and not where it was meant
    // to go.
    fflush(nullptr);
    int saved_out = dup(1), saved_err = dup(2);
    int err = open(err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    // Without buffering, output reaches the file at once. Tests poll that file from a second
    // thread while Communicate is still running, to learn how far the command has come.
    setvbuf(stdout, nullptr, _IONBF, 0);
    unsigned int result = server->Communicate();
    // Replacing descriptors 1 and 2 also closes the last copies of the capture files held here.
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    return result;
  }

  std::string out_path() const { return tmp_ + "/stdout"; }
  std::string err_path() const { return tmp_ + "/stderr"; }

  tamso_test::TempDir temp_dir_;
  std::string tmp_, output_base_, server_dir_, record_dir_, workspace_;
  std::string old_home_;
  std::unique_ptr<WorkspaceLayout> layout_;
  std::unique_ptr<OptionProcessor> option_processor_;
  std::unique_ptr<GlobalVariables> vars_;
  // -1 means that there is no server to stop.
  pid_t server_pid_ = -1;
  std::thread reaper_;
};

TEST_F(GrpcTamsoServerTest, ConnectsOnlyToALoopbackServerThatAnswersRight) {
  struct Case {
    const char* startup;
    bool connects;
    bool pinged;
    const char* debug_line;  // expected in the client debug log
  };
  const Case cases[] = {
      {"", true, true, "Trying to connect to server (timeout: 30 secs)..."},
      {"port_file=localhost:%d", false, false, ""},
      {"port_file=10.0.0.1:%d", false, false, ""},
      {"port_file=127.0.0.2:%d", false, false, ""},
      {"refuse_ping", false, true,
       "CLIENT: Connection to server failed: refusing ping\n"},
      // An OK status with the wrong cookie leaves the message empty.
      {"wrong_ping_cookie", false, true,
       "CLIENT: Connection to server failed: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startup);
    MakeGlobals({"--client_debug"}, {"build"});
    StartServer(c.startup);
    // Records of earlier cases are still there, so a ping shows only as a growing count.
    size_t pings_before = Records("ping").size();
    GrpcTamsoServer server(kPingTimeoutSecs);
    // Captured around Connect alone, so that the debug text compared below comes from nothing
    // else.
    testing::internal::CaptureStderr();
    bool connected = server.Connect();
    std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_EQ(connected, c.connects);
    EXPECT_EQ(server.Connected(), c.connects);
    // MakeGlobals gave this case new globals, so a pid here can only come from this Connect.
    EXPECT_EQ(globals->server_pid, c.connects ? server_pid_ : -1);
    EXPECT_EQ(Records("ping").size() > pings_before, c.pinged);
    // An empty debug_line is found in any text; for those cases the check for no output below does
    // the work.
    EXPECT_NE(debug.find(c.debug_line), std::string::npos) << debug;
    if (!c.pinged) {
      EXPECT_EQ(debug, "");
    }
    StopServer();
  }
}

TEST_F(GrpcTamsoServerTest, ConnectNeedsTheRecordedLiveProcess) {
  MakeGlobals({}, {"build"});
  StartServer();
  const std::string pid_file = server_dir_ + "/server.pid.txt";
  const std::string start_file = server_dir_ + "/server.starttime";
  struct Case {
    const char* name;
    std::string pid_content;  // empty: no pid file
    std::string start_time;   // empty: no start-time file
    bool connects;
  };
  // One live server serves all cases and only its files change. A start time that differs from the
  // process's own means the pid now belongs to another process, while a missing start-time file
  // does not stop the connection.
  const Case cases[] = {
      {"no pid file", "", "", false},
      {"pid with a line end", std::to_string(server_pid_) + "\n", "", false},
      {"dead process", "999999", "", false},
      {"reused pid", std::to_string(server_pid_), "1", false},
      {"no start time recorded", std::to_string(server_pid_), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, so that a case sees only what it writes itself; StartServer has already
    // left a pid file.
    unlink(pid_file.c_str());
    unlink(start_file.c_str());
    if (!c.pid_content.empty()) Write(pid_file, c.pid_content);
    if (!c.start_time.empty()) Write(start_file, c.start_time);
    size_t pings_before = Records("ping").size();
    GrpcTamsoServer server(kPingTimeoutSecs);
    EXPECT_EQ(server.Connect(), c.connects);
    // Nothing is sent to a process that is not verified.
    EXPECT_EQ(Records("ping").size() > pings_before, c.connects);
  }
}

TEST_F(GrpcTamsoServerTest, RequestCarriesCommandBookkeepingAndPolicy) {
  struct Case {
    std::vector<std::string> startup;
    std::vector<std::string> command;
    std::vector<std::string> expected_head;  // first args sent
    bool bookkeeping;
    std::string policy;
  };
  const std::vector<Case> cases = {
      {{}, {"build", "a\xff\xfe"}, {"build", "--startup_time="}, true, ""},
      {{"--invocation_policy=p1"}, {"test"}, {"test"}, true, "p1"},
      {{"--invocation_policy="}, {"test"}, {"test"}, true, ""},
      // No command: neither a name nor bookkeeping is sent.
      {{}, {}, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.empty() ? "no command" : c.command[0]);
    MakeGlobals(c.startup, c.command);
    StartServer();
    GrpcTamsoServer server(kPingTimeoutSecs);
    ASSERT_TRUE(server.Connect());
    tamso_server = &server;
    EXPECT_EQ(CommunicateCapturingOutput(&server), 0u) << Slurp(err_path());

    // Runs of the earlier cases are recorded here too, so the last one is this case's.
    auto runs = Records("run");
    ASSERT_FALSE(runs.empty());
    const auto& run = runs.back();
    std::vector<std::string> args = All(run, "arg");
    std::vector<std::string> expected;
    if (!c.command.empty()) expected.push_back(c.command[0]);
    if (c.bookkeeping) {
      std::vector<std::string> logging;
      // The expected list is built by the launcher's own code, so this second call has to give the
      // same strings that Communicate sent.
      AddLoggingArgs(&logging);
      expected.insert(expected.end(), logging.begin(), logging.end());
    }
    option_processor_->GetCommandArguments(&expected);
    EXPECT_EQ(args, expected);
    // Keeps the loop below within the list if fewer arguments arrived than expected.
    ASSERT_GE(args.size(), c.expected_head.size());
    for (size_t i = 0; i < c.expected_head.size(); ++i) {
      // Only the beginning is compared, because the value after "--startup_time=" is not fixed.
      EXPECT_EQ(args[i].rfind(c.expected_head[i], 0), 0u) << args[i];
    }
    if (c.command.size() > 1) {
      // The last argument of the first case, a\xff\xfe, is not valid UTF-8, and its bytes must
      // arrive unchanged.
      EXPECT_EQ(args.back(), c.command.back());
    }
    EXPECT_EQ(All(run, "cookie")[0], Slurp(server_dir_ + "/request_cookie"));
    EXPECT_EQ(All(run, "invocation_policy")[0], c.policy);
    // The client is this test process itself, hence its own pid.
    EXPECT_EQ(All(run, "client_description")[0],
              "pid=" + std::to_string(getpid()));
    EXPECT_EQ(All(run, "block_for_lock")[0], "true");
    StopServer();
  }
}

TEST_F(GrpcTamsoServerTest, CancelsBeforeTheIdAreHeldBackAndSentOnce) {
  const std::string release = tmp_ + "/release";
  auto server =
      Connected({"waitfile:" + release, "id:cmd-1", "waitcancel", "exit:8"});
  // Communicate blocks the main thread, so the user acts from a second one. The run record shows
  // that the command has started while the release file still holds back the id. The three cancels
  // therefore have no id to name; once cmd-1 arrives, a single call goes out for all of them.
  std::thread user([&] {
    ASSERT_TRUE(WaitFor([&] { return !Records("run").empty(); }));
    for (int i = 0; i < 3; ++i) server->Cancel();
    Write(release, "");
  });
  EXPECT_EQ(CommunicateCapturingOutput(server.get()), 8u) << Slurp(err_path());
  user.join();
  EXPECT_EQ(CancelledIds(), std::vector<std::string>{"cmd-1"});
}

TEST_F(GrpcTamsoServerTest, EachCancelAfterTheIdIsOneCallWithTheFirstId) {
  const std::string release = tmp_ + "/release";
  auto server = Connected({"id:cmd-2", "id:cmd-3", "out:ready\\n",
                           "waitfile:" + release, "exit:5"});
  std::thread user([&] {
    // The server prints this after both ids, so by then cmd-2 and cmd-3 have been sent.
    ASSERT_TRUE(WaitFor([&] { return Slurp(out_path()) == "ready\n"; }));
    for (size_t i = 1; i <= 3; ++i) {
      server->Cancel();
      // Waiting for each record before the next Cancel keeps the calls apart, so that three
      // cancels must give three records.
      ASSERT_TRUE(WaitFor([&] { return Records("cancel").size() == i; }));
    }
    Write(release, "");
  });
  EXPECT_EQ(CommunicateCapturingOutput(server.get()), 5u) << Slurp(err_path());
  user.join();
  EXPECT_EQ(CancelledIds(), std::vector<std::string>(3, "cmd-2"));
}

TEST_F(GrpcTamsoServerTest, FailedCancelIsReportedAndTheCommandRunsOn) {
  const std::string release = tmp_ + "/release";
  auto server =
      Connected({"id:cmd-4", "out:ready\\n", "waitfile:" + release, "exit:6"},
                "refuse_cancel");
  std::thread user([&] {
    ASSERT_TRUE(WaitFor([&] { return Slurp(out_path()) == "ready\n"; }));
    server->Cancel();
    ASSERT_TRUE(WaitFor([&] { return Records("cancel").size() == 1; }));
    // The release file is written only after this message appears, which shows that the failure is
    // reported while the command is still running.
    ASSERT_TRUE(WaitFor([&] {
      return Slurp(err_path())
                 .find("\nCould not interrupt server (refusing cancel)\n\n") !=
             std::string::npos;
    }));
    Write(release, "");
  });
  EXPECT_EQ(CommunicateCapturingOutput(server.get()), 6u);
  user.join();
}

TEST_F(GrpcTamsoServerTest, BrokenStdoutCancelsAndEndsWithEnvironmentError) {
  auto server = Connected({"id:c", "tick:5", "exit:0"});
  // A write to a pipe without a reader raises SIGPIPE, which would end the test process; ignored,
  // it becomes a write error that Communicate can handle.
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Closing the read end first makes the very first write fail.
  close(p[0]);
  unsigned int result = CommunicateWithStdout(server.get(), p[1]);
  signal(SIGPIPE, old_pipe);

  // The script ends with exit:0, so this code comes from the client's own failure and not from the
  // server.
  EXPECT_EQ(result, static_cast<unsigned int>(ENVIRONMENT_ERROR));
  EXPECT_EQ(CancelledIds(), std::vector<std::string>{"c"});
  // Said once, although later writes fail as well.
  EXPECT_EQ(Slurp(err_path()),
            "\nCannot write to standard output; exiting...\n\n");
}

TEST_F(GrpcTamsoServerTest, KillRunningServerShutsDownAndKills) {
  auto server = Connected({});
  server->KillRunningServer();
  EXPECT_FALSE(server->Connected());
  auto runs = Records("run");
  ASSERT_EQ(runs.size(), 1u);
  // Neither bookkeeping nor test steps go along: the command name is the only argument.
  EXPECT_EQ(All(runs[0], "arg"), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(All(runs[0], "client_description")[0],
            "pid=" + std::to_string(getpid()) + " (for shutdown)");
  EXPECT_EQ(All(runs[0], "invocation_policy")[0], "");
  // Signal 0 sends nothing and only asks whether the group exists. A dead but unreaped server
  // would still count, so this relies on the reaper thread.
  EXPECT_TRUE(WaitFor([&] { return killpg(server_pid_, 0) != 0; }));
  // A later Connect reads the files afresh.
  StopServer();
  // The stop above was needed although the server is dead, because it joins the old reaper_ before
  // this call assigns a new thread.
  StartServer();
  EXPECT_TRUE(server->Connect());
  EXPECT_EQ(globals->server_pid, server_pid_);
}

// Looks connected without a server behind it.
class SeeminglyConnected : public GrpcTamsoServer {
 public:
  // Sets the flag alone, with no Connect behind it, so that the check at the start of Connect can
  // be triggered.
  SeeminglyConnected() : GrpcTamsoServer(10) { connected_ = true; }
};

// A release build must not carry on with a null stub or a stale
// connection: each precondition ends the process with the assertion report.
TEST(GrpcTamsoServerDeathTest, PreconditionsHoldInEveryBuild) {
  // googletest runs suites whose names end in DeathTest before the others, ahead of the threads
  // that those start. Each call is made on a fresh object that never connected.
  struct Case {
    const char* call;
    std::function<void(GrpcTamsoServer*)> body;
  };
  const Case unconnected[] = {
      {"Disconnect", [](GrpcTamsoServer* s) { s->Disconnect(); }},
      {"Communicate", [](GrpcTamsoServer* s) { s->Communicate(); }},
      {"KillRunningServer", [](GrpcTamsoServer* s) { s->KillRunningServer(); }},
      {"Cancel", [](GrpcTamsoServer* s) { s->Cancel(); }},
  };
  for (const Case& c : unconnected) {
    SCOPED_TRACE(c.call);
    GrpcTamsoServer server(10);
    // The pattern asks for the source path without its extension, any line number, the method and
    // the failed condition. The .* before the method name leaves room for its return type and
    // namespace.
    EXPECT_DEATH(c.body(&server),
                 std::string("src/main/cpp/grpc_tamso_server:[0-9]+: .*") +
                     "GrpcTamsoServer::" + c.call +
                     "\\(\\).*: Assertion `connected_' failed\\.");
  }
  SeeminglyConnected connected;
  EXPECT_DEATH(connected.Connect(),
               "src/main/cpp/grpc_tamso_server:[0-9]+: .*"
               "GrpcTamsoServer::Connect\\(\\).*: Assertion `!connected_' "
               "failed\\.");
}

// Collects the INFO lines of the abrupt-exit lookup.
class CollectingLogHandler : public tamso_util::LogHandler {
 public:
  // The vector belongs to the test, which must remove this handler before the vector goes away.
  explicit CollectingLogHandler(std::vector<std::string>* lines)
      : lines_(lines) {}
  // The unnamed int is left out of the collected text, so the expected lines do not depend on it.
  void WriteLogMessage(tamso_util::LogLevel level, const std::string& filename,
                       int, const std::string& message) override {
    lines_->push_back(std::string(tamso_util::LogLevelName(level)) + " " +
                      filename + ": " + message);
  }
  void SetLogDirectory(const std::string&) override {}

 private:
  std::vector<std::string>* lines_;
};

TEST_F(GrpcTamsoServerTest, AbruptExitCodeComesFromTheCustomFileOnce) {
  MakeGlobals({}, {"build"});
  const std::string file = output_base_ + "/exit_code_to_use_on_abrupt_exit";
  const std::string source = "INFO src/main/cpp/tamso: ";
  struct Case {
    const char* content;  // null: no file
    int expected;
    std::string last_log;
  };
  // A leading blank is accepted and a trailing newline is not: " -3" gives -3, but "42\n" gives
  // INTERNAL_ERROR. The bad content is logged as it stands, directly followed by the next
  // sentence, which is why "forty-two" runs into "Exiting".
  const Case cases[] = {
      {"42", 42,
       "Read exit code 42 from custom exit-code file. Exiting accordingly."},
      {" -3", -3,
       "Read exit code -3 from custom exit-code file. Exiting accordingly."},
      {"42\n", INTERNAL_ERROR,
       "Content of custom exit-code file not an int: 42\nExiting with an "
       "INTERNAL_ERROR."},
      {"forty-two", INTERNAL_ERROR,
       "Content of custom exit-code file not an int: forty-two"
       "Exiting with an INTERNAL_ERROR."},
      {"", INTERNAL_ERROR,
       "Content of custom exit-code file not an int: Exiting with an "
       "INTERNAL_ERROR."},
      {nullptr, INTERNAL_ERROR,
       "Unable to read the custom exit-code file. Exiting with an "
       "INTERNAL_ERROR."},
  };
  std::vector<std::string> lines;
  tamso_util::SetLogHandler(std::make_unique<CollectingLogHandler>(&lines));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    // For the null case the file is absent because the case before it was consumed.
    if (c.content != nullptr) Write(file, c.content);
    // Drops the lines that the second lookup of the previous case added.
    lines.clear();
    EXPECT_EQ(GetExitCodeForAbruptExit(*globals), c.expected);
    // Compares the whole list, so exactly these two lines must be logged, in this order.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         source + "Looking for a custom exit-code.",
                         source + c.last_log}));
    // The file is removed even when its content was not a number.
    EXPECT_FALSE(tamso_util::PathExists(file));
    // Consumed: a second abrupt end finds nothing.
    EXPECT_EQ(GetExitCodeForAbruptExit(*globals), INTERNAL_ERROR);
  }
  // The handler points to the local vector, so it has to go before the test returns.
  tamso_util::SetLogHandler(nullptr);
}

}  // namespace
}  // namespace tamso
