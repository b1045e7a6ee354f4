// The launcher under load: many at once on one output base or on many,
// long series of warm invocations, and every way of ending the process
// while gRPC's own threads still run.
//
// Counts may be changed for local runs: VELTO_LOAD_INVOCATIONS (warm
// invocations, 1000) and VELTO_LOAD_REPEATS (repetitions of each exit path,
// 25). A sanitizer makes each launcher several times slower, so those
// trees run a fifth (AddressSanitizer) or a fiftieth (ThreadSanitizer) of
// that unless told otherwise; the release tree carries the full counts.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/e2e/driver_e2e.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using ::testing::HasSubstr;

// Generous: these tests also run under sanitizers on two loaded cores.
const int kLongWaitMs = 240000;
const int kLaunchTimeoutSecs = 240;

#if defined(__SANITIZE_THREAD__)
const int kCountDivisor = 50;
#elif defined(__SANITIZE_ADDRESS__)
const int kCountDivisor = 5;
#else
const int kCountDivisor = 1;
#endif

int CountFromEnv(const char* name, int fallback) {
  const char* value = getenv(name);
  int n = value != nullptr ? atoi(value) : 0;
  return n > 0 ? n : std::max(1, fallback / kCountDivisor);
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : std::string();
}

// The open descriptors of a process and what they name, without those on
// /proc: the test's own reaper thread and this very listing open some there
// for a moment (and one closed while listed names nothing).
std::map<int, std::string> Descriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::map<int, std::string> result;
  for (const std::string& fd : ListDir(dir)) {
    std::string target = ReadLink(dir + "/" + fd);
    if (!target.empty() && target != "/proc" &&
        target.compare(0, 6, "/proc/") != 0) {
      result[atoi(fd.c_str())] = target;
    }
  }
  return result;
}

std::string Describe(const std::map<int, std::string>& fds) {
  std::string result;
  for (const auto& fd : fds) {
    result += std::to_string(fd.first) + " -> " + fd.second + "\n";
  }
  return result;
}

// Every entry below `root` (files, directories, links), relative to it.
void TreeOf(const std::string& root, const std::string& prefix,
            std::set<std::string>* out) {
  for (const std::string& name : ListDir(root + prefix)) {
    const std::string rel = prefix + "/" + name;
    out->insert(rel);
    struct stat st;
    if (lstat((root + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      TreeOf(root, rel, out);
    }
  }
}

std::set<std::string> TreeOf(const std::string& root) {
  std::set<std::string> result;
  TreeOf(root, "", &result);
  return result;
}

// What is left of a launcher's stderr once the progress lines it prints
// while waiting for the lock, extracting and starting a server are gone.
std::string WithoutProgressLines(const std::string& err) {
  static const std::regex progress(
      "Another command is running \\(pid = [0-9]+\\)\\.  Waiting for it to "
      "complete\\.\\.\\.\n|Extracting Velto installation\\.\\.\\.\n|"
      "\\.+\n");
  return std::regex_replace(err, progress, "");
}

// A sanitizer's report or a crash, anywhere in a launcher's stderr.
void ExpectNoReport(const std::string& err) {
  for (const char* text : {"Sanitizer", "runtime error:", "Segmentation",
                           "Aborted", "terminate called", "FATAL"}) {
    EXPECT_THAT(err, ::testing::Not(HasSubstr(text)));
  }
}

class LoadTest : public E2eTest {
 protected:
  // "build" with the server script `steps`.
  static std::vector<std::string> Command(
      const std::vector<std::string>& steps,
      const std::vector<std::string>& startup_options = {}) {
    std::vector<std::string> args = startup_options;
    args.push_back("build");
    for (const std::string& s : steps) args.push_back("--test_step=" + s);
    return args;
  }

  // Ends as asked, and nothing but that: no signal, no hang, no report.
  static void ExpectExit(const ChildResult& r, int code,
                         const std::string& what) {
    EXPECT_FALSE(r.timed_out) << what << ": hung\n" << r.err;
    EXPECT_TRUE(r.exited) << what << ": signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, code) << what << "\n" << r.err;
    ExpectNoReport(r.err);
  }

  // No core file was written where a crashed launcher or server would.
  void ExpectNoCoreFiles() {
    for (const std::string& dir : {Workspace(), TmpDir()}) {
      for (const std::string& name : ListDir(dir)) {
        EXPECT_NE(name.compare(0, 4, "core"), 0) << dir << "/" << name;
      }
    }
  }

  // Processes whose parent is this test process, zombies included.
  static std::vector<tamso_test::ProcessInfo> OwnChildren() {
    std::vector<tamso_test::ProcessInfo> result;
    for (const tamso_test::ProcessInfo& p : tamso_test::ListProcesses()) {
      if (p.ppid == getpid()) result.push_back(p);
    }
    return result;
  }

  const int repeats_ = CountFromEnv("VELTO_LOAD_REPEATS", 25);
};

// Fifty launchers at once on one output base, no server running: each
// command reaches the one server that gets started and waits there for a
// file that the test creates only once all fifty are in. That can happen
// only if every launcher gave up the lock once its command was accepted.
TEST_F(LoadTest, FiftyLaunchersOnOneOutputBaseEachGetTheirOwnResult) {
  const int kLaunchers = 50;
  const std::string go = TmpDir() + "/go";
  LaunchOptions options = WithEnv({"VELTO_TEST_STEP_TIMEOUT_SECS=600"});
  std::vector<std::unique_ptr<Launcher>> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    const std::string n = std::to_string(i);
    launchers.push_back(Start(
        Command({"id:cmd-" + n, "waitfile:" + go, "out:out-" + n + "\\n",
                 "err:err-" + n + "\\n", "exit:" + std::to_string(100 + i)}),
        options));
  }

  // They get in one by one; a launcher that kept the lock stops the rest.
  size_t in = 0;
  auto last_in = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        const size_t n = Records("run").size();
        if (n > in) {
          in = n;
          last_in = now;
        }
        return in >= kLaunchers || now - last_in > std::chrono::seconds(60);
      },
      kLongWaitMs);
  ASSERT_EQ(in, static_cast<size_t>(kLaunchers))
      << "commands that reached the server";
  for (const auto& launcher : launchers) {
    EXPECT_TRUE(ProcessExists(launcher->pid()))
        << "launcher " << launcher->pid() << " ended before the release";
  }
  WriteFile(go, "");

  for (int i = 0; i < kLaunchers; ++i) {
    const std::string n = std::to_string(i);
    ChildResult r = launchers[i]->Wait(kLaunchTimeoutSecs);
    ExpectExit(r, 100 + i, "launcher " + n);
    EXPECT_EQ(r.out, "out-" + n + "\n");
    EXPECT_EQ(WithoutProgressLines(r.err), "err-" + n + "\n") << r.err;
  }

  EXPECT_EQ(Records("server").size(), 1u);
  // Each command was sent once, by its own launcher.
  std::map<std::string, std::string> sender_of;
  for (const Record& run : Records("run")) {
    for (const std::string& arg : run.GetAll("arg")) {
      if (arg.compare(0, 19, "--test_step=id:cmd-") == 0) {
        EXPECT_EQ(sender_of.count(arg), 0u) << arg << " sent twice";
        sender_of[arg] = run.Get("client_description");
      }
    }
  }
  ASSERT_EQ(sender_of.size(), static_cast<size_t>(kLaunchers));
  for (int i = 0; i < kLaunchers; ++i) {
    EXPECT_EQ(sender_of["--test_step=id:cmd-" + std::to_string(i)],
              "pid=" + std::to_string(launchers[i]->pid()));
  }
}

// Twenty output bases of one user share one install base, which none of
// them finds at the start: all extract at once and exactly one wins.
TEST_F(LoadTest, TwentyOutputBasesShareOneFreshInstallBase) {
  const int kBases = 20;
  std::vector<std::string> workspaces;
  std::vector<std::unique_ptr<Launcher>> launchers;
  for (int i = 0; i < kBases; ++i) {
    workspaces.push_back(TmpDir() + "/ws" + std::to_string(i));
    MakeDirs(workspaces.back());
    WriteFile(workspaces.back() + "/WORKSPACE", "");
  }
  for (int i = 0; i < kBases; ++i) {
    LaunchOptions options;
    options.cwd = workspaces[i];
    launchers.push_back(Start(
        Command({"out:ws" + std::to_string(i) + "\\n", "exit:0"}), options));
  }
  for (int i = 0; i < kBases; ++i) {
    ChildResult r = launchers[i]->Wait(kLaunchTimeoutSecs);
    ExpectExit(r, 0, workspaces[i]);
    EXPECT_EQ(r.out, "ws" + std::to_string(i) + "\n");
    EXPECT_EQ(WithoutProgressLines(r.err), "") << r.err;
  }

  const std::string install_dir = OutputUserRoot() + "/install";
  std::vector<std::string> complete;
  for (const std::string& name : ListDir(install_dir)) {
    if (name.find(".tmp.") == std::string::npos) {
      complete.push_back(name);
    } else {
      // A loser's complete copy, left where it was unpacked.
      EXPECT_THAT(name, ::testing::MatchesRegex("[0-9a-f]{32}\\.tmp\\.[0-9]+"));
    }
  }
  ASSERT_EQ(complete.size(), 1u);
  const std::string install_base = install_dir + "/" + complete[0];
  EXPECT_EQ(ListDir(install_base),
            std::vector<std::string>{"_embedded_binaries"});

  std::set<int> servers;
  for (int i = 0; i < kBases; ++i) {
    EXPECT_EQ(ReadLink(OutputBase(workspaces[i]) + "/install"), install_base);
    const int pid = ServerPid(workspaces[i]);
    EXPECT_TRUE(ProcessExists(pid)) << workspaces[i];
    servers.insert(pid);
  }
  EXPECT_EQ(servers.size(), static_cast<size_t>(kBases));
  EXPECT_EQ(Records("server").size(), static_cast<size_t>(kBases));

  // Each verifies the shared install base and reuses its server, all at
  // once again; then each shuts its server down.
  auto all_at_once = [&](const std::vector<std::string>& args,
                         const std::string& out) {
    std::vector<std::unique_ptr<Launcher>> running;
    for (int i = 0; i < kBases; ++i) {
      LaunchOptions options;
      options.cwd = workspaces[i];
      running.push_back(Start(args, options));
    }
    for (int i = 0; i < kBases; ++i) {
      ChildResult r = running[i]->Wait(kLaunchTimeoutSecs);
      ExpectExit(r, 0, workspaces[i] + " " + args[0]);
      EXPECT_EQ(r.out, out);
      EXPECT_EQ(r.err, "");
    }
  };
  all_at_once(Command({"out:again\\n", "exit:0"}), "again\n");
  all_at_once({"shutdown"}, "");
  EXPECT_EQ(Records("server").size(), static_cast<size_t>(kBases));
  for (int pid : servers) {
    EXPECT_TRUE(WaitFor([&] { return !ProcessExists(pid); }))
        << "server " << pid << " still runs";
  }
}

// A long series of warm invocations: every exit status is the command's,
// and nothing accumulates: processes, descriptors, files.
TEST_F(LoadTest, LongSeriesOfWarmInvocationsLosesNothingAndLeaksNothing) {
  const int kInvocations = CountFromEnv("VELTO_LOAD_INVOCATIONS", 1000);
  const std::string tmp = TmpDir() + "/launcher-tmp";
  MakeDirs(tmp);
  LaunchOptions options =
      WithEnv({"TMPDIR=" + tmp, "VELTO_TEST_SERVER_MAX_LIFETIME_SECS=3600"});
  // Every status from 0 to 255 comes up, in a scrambled order.
  auto code_of = [](int i) { return (i * 37 + 11) % 256; };
  auto invoke = [&](int i) {
    const std::string n = std::to_string(i);
    ChildResult r = Run(Command({"out:out-" + n + "\\n", "err:err-" + n + "\\n",
                                 "exit:" + std::to_string(code_of(i))}),
                        options);
    const bool ok = !r.timed_out && r.exited && r.exit_code == code_of(i) &&
                    r.out == "out-" + n + "\n" &&
                    WithoutProgressLines(r.err) == "err-" + n + "\n";
    if (!ok) {
      ADD_FAILURE() << "invocation " << i << ": exited " << r.exited << " code "
                    << r.exit_code << " (want " << code_of(i) << ") signal "
                    << r.signal << "\nstdout: " << r.out
                    << "\nstderr: " << r.err;
    }
    return ok;
  };

  ASSERT_TRUE(invoke(0));
  const int server = ServerPid();
  ASSERT_TRUE(ProcessExists(server));
  const std::set<std::string> files_after_first = TreeOf(OutputUserRoot());
  // The server closes a finished launcher's connection in its own time.
  std::map<int, std::string> server_fds = Descriptors(server);
  WaitFor(
      [&] {
        std::map<int, std::string> now = Descriptors(server);
        if (now.size() < server_fds.size()) server_fds = now;
        return false;
      },
      500);
  const std::map<int, std::string> own_fds = Descriptors(getpid());

  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < kInvocations && failures < 5; ++i) {
    if (!invoke(i)) ++failures;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(failures, 0);
  RecordProperty(
      "warm_invocation_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
              .count() /
          (kInvocations > 1 ? kInvocations - 1 : 1)));

  // One server, the same all along, and no other process of ours.
  EXPECT_EQ(Records("server").size(), 1u);
  EXPECT_EQ(ServerPid(), server);
  std::vector<tamso_test::ProcessInfo> children = OwnChildren();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].pid, server);
  EXPECT_NE(children[0].state, 'Z');
  for (const tamso_test::ProcessInfo& p : tamso_test::ListProcesses()) {
    EXPECT_FALSE(p.session == server && p.pid != server)
        << "stray process " << p.pid << " in the server's session";
  }

  EXPECT_TRUE(WaitFor(
      [&] { return Descriptors(server).size() <= server_fds.size(); }, 60000))
      << "server descriptors now:\n"
      << Describe(Descriptors(server)) << "after the first run:\n"
      << Describe(server_fds);
  const std::map<int, std::string> own_fds_now = Descriptors(getpid());
  EXPECT_EQ(own_fds_now.size(), own_fds.size())
      << "now:\n"
      << Describe(own_fds_now) << "after the first run:\n"
      << Describe(own_fds);

  EXPECT_EQ(TreeOf(OutputUserRoot()), files_after_first);
  EXPECT_EQ(ListDir(tmp), std::vector<std::string>());
}

// pdie after a server was connected and shut down over the channel: the
// output base's "install" is a directory, so the link cannot be made.
TEST_F(LoadTest, PdieAfterTheChannelWasUsedEndsCleanly) {
  const std::string install = OutputBase() + "/install";
  const std::string expected =
      "Error: failed to create installation symlink '" + install +
      "': (error: 17): File exists\n";
  for (int i = 0; i < repeats_; ++i) {
    rmdir(install.c_str());
    ExpectExit(Run({"build"}), 0, "starting a server");
    const int server = ServerPid();
    ASSERT_EQ(unlink(install.c_str()), 0);
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    ChildResult r = Run({"build"});
    ExpectExit(r, 36, "run " + std::to_string(i));
    EXPECT_THAT(r.err, HasSubstr(expected));
    EXPECT_FALSE(ProcessExists(server));
    if (HasFailure()) break;
  }
  ExpectNoCoreFiles();
}

// The exit after a running server was shut down for other options and its
// replacement died at start.
TEST_F(LoadTest, ExitAfterTheRestartedServerDiedEndsCleanly) {
  for (int i = 0; i < repeats_; ++i) {
    ExpectExit(Run({"build"}), 0, "starting a server");
    ChildResult r = Run({"--host_jvm_args=-Dvelto.load=1", "build"},
                        WithEnv({"VELTO_TEST_SERVER_STARTUP=die_on_start"}));
    ExpectExit(r, 37, "run " + std::to_string(i));
    EXPECT_THAT(r.err, HasSubstr("needs to be killed"));
    EXPECT_THAT(r.err, HasSubstr("test server: dying on start as asked\n"));
    if (HasFailure()) break;
  }
  ExpectNoCoreFiles();
}

// The server is killed while a command streams: the launcher reports the
// abrupt end and leaves with the custom exit code, or INTERNAL_ERROR.
TEST_F(LoadTest, ServerKilledWhileACallIsInFlight) {
  for (int i = 0; i < repeats_; ++i) {
    const bool custom = i % 2 == 0;
    std::vector<std::string> steps = {"id:c", "out:ready\\n", "tick:2"};
    if (custom) steps.insert(steps.begin(), "abrupt:42");
    std::unique_ptr<Launcher> launcher = Start(Command(steps));
    ASSERT_TRUE(WaitFor(
        [&] { return launcher->Stdout().find("ready\n") != std::string::npos; },
        kLongWaitMs))
        << launcher->Stderr();
    const int server = ServerPid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(killpg(server, SIGKILL), 0);
    ChildResult r = launcher->Wait(kLaunchTimeoutSecs);
    ExpectExit(r, custom ? 42 : 37, "run " + std::to_string(i));
    EXPECT_THAT(r.err, HasSubstr("\nServer terminated abruptly (error code: "));
    EXPECT_FALSE(Exists(OutputBase() + "/exit_code_to_use_on_abrupt_exit"));
    ASSERT_TRUE(WaitFor([&] { return !ProcessExists(server); }));
    if (HasFailure()) break;
  }
  ExpectNoCoreFiles();
}

// The reporters themselves, many times over, in a small program holding a
// channel to the test server with a call done or still streaming.
TEST_F(LoadTest, DiePdieAndExitWithCallsDoneOrInFlight) {
  ExpectExit(Run({"build"}), 0, "starting a server");
  const std::string server_dir = ServerDir();
  struct Way {
    const char* how;
    int code;
    std::string err;
  };
  const std::vector<Way> ways = {
      {"die", 36, "exit_stress: die\n"},
      {"pdie", 37,
       "Error: exit_stress: pdie: (error: 2): No such file or directory\n"},
      {"exit", 3, ""},
  };
  const int kRuns = repeats_ * 2;
  for (const Way& way : ways) {
    for (const char* state : {"done", "inflight", "reading", "from_thread"}) {
      for (int i = 0; i < kRuns && !HasFailure(); ++i) {
        const std::string what =
            std::string(way.how) + " " + state + " #" + std::to_string(i);
        const std::string code = std::to_string(way.code);
        // Run in its own group, which goes with it, and reaped only then.
        const ChildResult r = tamso_test::RunInChild(
            [&] {
              execl(VELTO_EXIT_STRESS_PATH, VELTO_EXIT_STRESS_PATH,
                    server_dir.c_str(), way.how, state, code.c_str(),
                    static_cast<char*>(nullptr));
              _exit(127);
            },
            60000);
        ExpectExit(r, way.code, what);
        EXPECT_EQ(r.err, way.err) << what;
      }
    }
  }
  ExpectNoCoreFiles();
}

}  // namespace
}  // namespace velto_e2e
