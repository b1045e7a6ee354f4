// Faults around the launcher: a server killed mid-command or hanging, a
// process that only looks like the server, an extraction interrupted or
// out of disk, an output root the user cannot write, and files planted in
// the server directory.

#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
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
using tamso_test::StartTimeOf;
using ::testing::HasSubstr;
using ::testing::Not;

const uid_t kNobody = 65534;
const size_t kBulkEntrySize = 16u << 20;

char ProcessState(pid_t pid) {
  tamso_test::ProcessInfo p;
  return tamso_test::ReadProcess(pid, &p) ? p.state : '\0';
}

// The process that wrote a record: its name is "<kind>.<ns>.<pid>.<n>".
int RecordPid(const Record& r) {
  std::string name = r.file.substr(r.file.rfind('/') + 1);
  size_t first = name.find('.');
  size_t second = name.find('.', first + 1);
  return atoi(name.substr(second + 1).c_str());
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A process that leads its own group, so that a group kill would hit it;
// killed and reaped at the end.
class Decoy {
 public:
  Decoy() {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      alarm(120);
      for (;;) pause();
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Decoy() {
    if (pid_ > 0) {
      killpg(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool Alive() const {
    return pid_ > 0 && kill(pid_, 0) == 0 && ProcessState(pid_) != 'Z';
  }

 private:
  pid_t pid_ = -1;
};

class FaultsTest : public E2eTest {
 protected:
  static std::vector<std::string> Build(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {"build"};
    for (const std::string& s : steps) args.push_back("--test_step=" + s);
    return args;
  }

  std::vector<std::string> LastRunArgs() const {
    std::vector<Record> runs = Records("run");
    return runs.empty() ? std::vector<std::string>()
                        : runs.back().GetAll("arg");
  }

  // A further workspace, so that a case gets an output base of its own.
  std::string NewWorkspace(const std::string& name) {
    std::string ws = TmpDir() + "/" + name;
    MakeDirs(ws);
    WriteFile(ws + "/WORKSPACE", "");
    return ws;
  }

  static LaunchOptions In(const std::string& workspace) {
    LaunchOptions options;
    options.cwd = workspace;
    return options;
  }

  size_t PingsFrom(int pid) const {
    size_t n = 0;
    for (const Record& r : Records("ping")) n += RecordPid(r) == pid;
    return n;
  }

  bool AnyRequestCarried(const std::string& cookie) const {
    for (const char* kind : {"ping", "run", "cancel"}) {
      for (const Record& r : Records(kind)) {
        if (r.Get("cookie") == cookie) return true;
      }
    }
    return false;
  }

  std::string InstallDir() const { return OutputUserRoot() + "/install"; }

  // Starts the bulk launcher with `options` and stops it (SIGSTOP) while it
  // is still writing its temporary copy, once the copy holds a file unless
  // `at_once`; sets the copy's path and the install base's. An extraction
  // that ends before it is caught is tried again on a fresh install
  // directory.
  std::unique_ptr<Launcher> StopMidExtraction(LaunchOptions options,
                                              std::string* tmp,
                                              std::string* install_base,
                                              bool at_once = false) {
    options.launcher = BulkLauncherPath();
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::unique_ptr<Launcher> launcher = Start({"build"}, options);
      // "<install base>.tmp.<host>.<pid>"
      const std::string suffix = "." + std::to_string(launcher->pid());
      std::string name;
      for (int polls = 0; polls < 60000 && name.empty(); ++polls) {
        for (const std::string& entry : ListDir(InstallDir())) {
          if (entry.find(".tmp.") != std::string::npos &&
              entry.size() > suffix.size() &&
              entry.compare(entry.size() - suffix.size(), suffix.size(),
                            suffix) == 0) {
            name = entry;
          }
        }
        if (name.empty()) usleep(1000);
      }
      EXPECT_FALSE(name.empty()) << launcher->Stderr();
      if (name.empty()) return nullptr;
      // Stopped once the copy holds a file, so that whatever is done to the
      // copy meanwhile takes something the launcher wrote.
      const std::string first =
          InstallDir() + "/" + name + "/_embedded_binaries/bulk/part0";
      EXPECT_TRUE(at_once || WaitFor([&] {
                    return Exists(first) || !Exists(InstallDir() + "/" + name);
                  }))
          << launcher->Stderr();
      EXPECT_EQ(kill(launcher->pid(), SIGSTOP), 0);
      EXPECT_TRUE(
          WaitFor([&] { return ProcessState(launcher->pid()) == 'T'; }));
      *install_base =
          InstallDir() + "/" + name.substr(0, name.find(".tmp."));
      if (!Exists(*install_base)) {
        *tmp = InstallDir() + "/" + name;
        return launcher;
      }
      kill(launcher->pid(), SIGKILL);
      launcher->Wait();
      EXPECT_TRUE(tamso_test::RemoveTree(InstallDir()));
    }
    ADD_FAILURE() << "every extraction ended before it was stopped";
    return nullptr;
  }

  // StopMidExtraction, then another bulk launcher in another workspace (so
  // that the stopped one's output-base lock is no obstacle) extracts the
  // same install base, wins the rename and leaves the stopped one's copy.
  // Returns the stopped launcher, still stopped, and the other's options.
  std::unique_ptr<Launcher> StopMidExtractionWhileAnotherExtracts(
      std::string* tmp, std::string* install_base, LaunchOptions* other) {
    std::unique_ptr<Launcher> stopped =
        StopMidExtraction(LaunchOptions(), tmp, install_base);
    if (stopped == nullptr) return nullptr;
    other->launcher = BulkLauncherPath();
    other->cwd = NewWorkspace("other");
    ChildResult r = Run({"build"}, *other);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Exists(*tmp));
    ExpectCompleteBulkInstallBase(*install_base);
    return stopped;
  }

  // Every bulk entry is there at its full size.
  void ExpectCompleteBulkInstallBase(const std::string& install_base) {
    const std::string root = install_base + "/_embedded_binaries/";
    for (int i = 0; i < 8; ++i) {
      struct stat st;
      const std::string part = root + "bulk/part" + std::to_string(i);
      ASSERT_EQ(stat(part.c_str(), &st), 0) << part;
      EXPECT_EQ(static_cast<size_t>(st.st_size), kBulkEntrySize) << part;
    }
    EXPECT_EQ(Slurp(root + "java.version"), "11");
  }
};


TEST_F(FaultsTest, ServerKilledMidStreamEndsTheCommandAndTheNextRunRecovers) {
  const size_t kBlock = 65536;
  auto launcher = Start(Build({"id:c", "large:16:65536", "tick:5"}));
  ASSERT_TRUE(WaitFor([&] {
    return CountOf(launcher->Stdout(), "tick\n") >= 3;
  })) << launcher->Stderr();
  const int pid = ServerPid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  ChildResult r = launcher->Wait(30);
  ASSERT_FALSE(r.timed_out);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
  EXPECT_EQ(r.exit_code, 37) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\nServer terminated abruptly (error code: 14, "
                               "error message: '"));
  EXPECT_THAT(r.err,
              HasSubstr("', log file: '" + ServerDir() + "/jvm.out')\n\n"));
  // Everything that came before the kill, whole messages only.
  ASSERT_GE(r.out.size(), 16 * kBlock);
  for (size_t i = 0; i < 16; ++i) {
    ASSERT_EQ(r.out.substr(i * kBlock, kBlock),
              std::string(kBlock, static_cast<char>('a' + i)))
        << "block " << i;
  }
  const std::string ticks = r.out.substr(16 * kBlock);
  EXPECT_GE(CountOf(ticks, "tick\n"), 3u);
  EXPECT_EQ(ticks.size(), 5 * CountOf(ticks, "tick\n")) << ticks;
  // Its socket closes before its last thread is gone, so the launcher may
  // end first. Once it is dead, the next launcher must see no server.
  EXPECT_TRUE(WaitFor([&] { return !ProcessExists(pid); }))
      << Slurp("/proc/" + std::to_string(pid) + "/stat");

  ChildResult next = Run(Build({"out:again\\n", "exit:0"}));
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "again\n");
  EXPECT_EQ(Records("server").size(), 2u);
  EXPECT_NE(ServerPid(), pid);
  EXPECT_TRUE(
      Contains(LastRunArgs(), "--restart_reason=pid_file_but_no_server"))
      << next.err;
}

TEST_F(FaultsTest, ServerThatNeverAnswersIsKilledWithItsGroupAndReplaced) {
  ASSERT_EQ(Run(Build({"hangping", "exit:0"}),
                WithEnv({"VELTO_TEST_SERVER_STARTUP=group_child"}))
                .exit_code,
            0);
  const int pid = ServerPid();
  ASSERT_EQ(Records("child").size(), 1u);
  const int child = atoi(Records("child")[0].Get("pid").c_str());
  ASSERT_TRUE(ProcessExists(child));
  const size_t pings_before = PingsFrom(pid);

  // The Ping has to reach the server before the launcher gives up on it,
  // which under ThreadSanitizer and a loaded machine took up to 2.7 s.
  const std::string kPingBound = "--connect_timeout_secs=30";
  ChildResult r = Start({kPingBound, "build"})->Wait(180);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // It took the Ping and gave no answer.
  EXPECT_GT(PingsFrom(pid), pings_before);
  EXPECT_THAT(r.err, HasSubstr("Killed non-responsive server process (pid=" +
                               std::to_string(pid) + ")\n"));
  EXPECT_TRUE(Contains(LastRunArgs(), "--restart_reason=server_unresponsive"));
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_FALSE(ProcessExists(child));
  const int replacement = ServerPid();
  EXPECT_NE(replacement, pid);
  EXPECT_EQ(RecordPid(Records("run").back()), replacement);

  // The new server answers: it is reused.
  ChildResult again = Run({kPingBound, "build"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Records("server").size(), 2u);
  EXPECT_EQ(ServerPid(), replacement);
}

// A listening socket on the loopback that keeps whatever reaches it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len) !=
            0) {
      ADD_FAILURE() << "listener: " << strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Every connection made so far, and the bytes each one sent.
  std::vector<std::string> Reached() {
    std::vector<std::string> seen;
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      char buf[256];
      ssize_t n = read(c, buf, sizeof buf);
      seen.push_back(n > 0 ? std::string(buf, n) : "");
      close(c);
    }
    return seen;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(FaultsTest, ProxyInTheEnvironmentIsNotUsedForTheServer) {
  Listener recorder;
  const std::string at_recorder =
      "http://127.0.0.1:" + std::to_string(recorder.port());
  // Started with them, and they stay for the server and its commands.
  ChildResult first =
      Run({"build"},
          WithEnv({"https_proxy=" + at_recorder, "grpc_proxy=" + at_recorder}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(Records("server").size(), 1u);
  const std::vector<std::string> env = Records("server")[0].GetAll("env");
  EXPECT_TRUE(Contains(env, "https_proxy=" + at_recorder));
  EXPECT_TRUE(Contains(env, "grpc_proxy=" + at_recorder));
  const int pid = ServerPid();
  Listener dead;
  const int dead_port = dead.port();
  dead.Close();
  for (const char* name : {"https_proxy", "grpc_proxy", "http_proxy"}) {
    for (int port : {dead_port, recorder.port()}) {
      SCOPED_TRACE(std::string(name) + " at port " + std::to_string(port));
      const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
      ChildResult r =
          Run({"build"}, WithEnv({std::string(name) + "=" + proxy}));
      ASSERT_FALSE(r.timed_out) << r.err;
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(ServerPid(), pid);
      EXPECT_EQ(recorder.Reached(), std::vector<std::string>());
    }
  }
  EXPECT_EQ(Records("server").size(), 1u);
}

TEST_F(FaultsTest, LiveProcessThatIsNotTheServerIsNeverKilled) {
  Decoy decoy;
  ASSERT_TRUE(decoy.Alive());
  const std::string pid = std::to_string(decoy.pid());
  const std::string start_time = StartTimeOf(decoy.pid());
  ASSERT_FALSE(start_time.empty());
  const std::string elsewhere = TmpDir() + "/elsewhere";
  MakeDirs(elsewhere);

  struct Case {
    const char* name;
    // What lies in the server directory: a file's content, or "->" and a
    // file elsewhere holding that content.
    std::map<std::string, std::string> files;
    bool needs_root;
    const char* restart_reason;
  };
  const Case cases[] = {
      {"start time differs",
       {{"server.pid.txt", pid}, {"server.starttime", start_time + "0"}},
       false,
       "pid_file_but_no_server"},
      // With no start time on record any live process would pass.
      {"start time behind a link",
       {{"server.pid.txt", pid}, {"server.starttime", "->" + start_time}},
       false,
       "pid_file_but_no_server"},
      {"start time of another user",
       {{"server.pid.txt", pid}, {"server.starttime", start_time}},
       true,
       "pid_file_but_no_server"},
      {"pid file behind a link",
       {{"server.pid.txt", "->" + pid}},
       false,
       "no_daemon"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    const std::string ws = NewWorkspace("ws" + std::to_string(++n));
    const std::string server_dir = ServerDir(ws);
    MakeDirs(server_dir);
    ASSERT_EQ(chmod(server_dir.c_str(), 0700), 0);
    for (const auto& f : c.files) {
      const std::string path = server_dir + "/" + f.first;
      if (f.second.compare(0, 2, "->") == 0) {
        const std::string target = elsewhere + "/" + std::to_string(n);
        WriteFile(target, f.second.substr(2));
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      } else {
        WriteFile(path, f.second);
      }
    }
    if (c.needs_root) {
      ASSERT_EQ(
          chown((server_dir + "/server.starttime").c_str(), kNobody, kNobody),
          0);
    }
    const size_t servers = Records("server").size();

    ChildResult r = Run({"build"}, In(ws));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Killed non-responsive")));
    EXPECT_TRUE(decoy.Alive());
    EXPECT_EQ(Records("server").size(), servers + 1);
    EXPECT_NE(ServerPid(ws), decoy.pid());
    EXPECT_TRUE(Contains(LastRunArgs(),
                         std::string("--restart_reason=") + c.restart_reason));
  }
}

TEST_F(FaultsTest, LauncherKilledMidExtractionLeavesNoPartialInstallBase) {
  std::string install_base;
  std::string tmp;
  std::unique_ptr<Launcher> launcher =
      StopMidExtraction(LaunchOptions(), &tmp, &install_base);
  ASSERT_NE(launcher, nullptr);
  ASSERT_EQ(kill(launcher->pid(), SIGKILL), 0);
  ChildResult killed = launcher->Wait();
  EXPECT_EQ(killed.signal, SIGKILL);
  // Stopped before the rename, so it died mid-extraction: what it wrote
  // stays under the temporary name.
  EXPECT_FALSE(Exists(install_base));
  EXPECT_TRUE(Exists(tmp));

  LaunchOptions bulk;
  bulk.launcher = BulkLauncherPath();
  std::unique_ptr<Launcher> next = Start({"build"}, bulk);
  // The install base appears whole or not at all.
  ASSERT_TRUE(WaitFor([&] { return Exists(install_base); }, 60000))
      << next->Stderr();
  ExpectCompleteBulkInstallBase(install_base);
  ChildResult r = next->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Extracting Velto installation...\n"));
  // The dead launcher's copy went with the next extraction.
  EXPECT_FALSE(Exists(tmp));
  EXPECT_EQ(ListDir(InstallDir()).size(), 1u);
}

TEST_F(FaultsTest, ExtractionInProgressKeepsItsCopyAndFinishes) {
  std::string install_base;
  std::string tmp;
  LaunchOptions other;
  std::unique_ptr<Launcher> stopped =
      StopMidExtractionWhileAnotherExtracts(&tmp, &install_base, &other);
  ASSERT_NE(stopped, nullptr);
  kill(stopped->pid(), SIGCONT);

  // Resumed, the first launcher loses the rename, removes its own copy and
  // runs its command on the install base already there.
  ChildResult resumed = stopped->Wait();
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_FALSE(Exists(tmp));
  EXPECT_EQ(ListDir(InstallDir()),
            std::vector<std::string>{
                install_base.substr(install_base.rfind('/') + 1)});
  ExpectCompleteBulkInstallBase(install_base);
}

TEST_F(FaultsTest, ACopyEmptiedWhileItIsWrittenIsExtractedAgainNotPublished) {
  std::string install_base;
  std::string tmp;
  std::unique_ptr<Launcher> stopped =
      StopMidExtraction(LaunchOptions(), &tmp, &install_base);
  ASSERT_NE(stopped, nullptr);
  // What a cleaner on another host, which cannot see this launcher, does.
  ASSERT_TRUE(tamso_test::RemoveTree(tmp));
  ASSERT_EQ(kill(stopped->pid(), SIGCONT), 0);
  ChildResult r = stopped->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "Extracting Velto installation...\n"), 2u) << r.err;
  ExpectCompleteBulkInstallBase(install_base);
  EXPECT_FALSE(Exists(tmp));
  // And the next run finds nothing amiss.
  LaunchOptions bulk;
  bulk.launcher = BulkLauncherPath();
  ChildResult next = Run({"build"}, bulk);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_THAT(next.err, Not(HasSubstr("corrupt installation")));
}

// Removed wherever the launcher happens to be: just made, between two
// entries, or written whole and about to be renamed.
TEST_F(FaultsTest, ACopyRemovedAnyTimeIsMadeAgain) {
  for (int round = 0; round < 3; ++round) {
    std::string install_base;
    std::string tmp;
    std::unique_ptr<Launcher> stopped = StopMidExtraction(
        LaunchOptions(), &tmp, &install_base, /*at_once=*/true);
    ASSERT_NE(stopped, nullptr);
    ASSERT_TRUE(tamso_test::RemoveTree(tmp));
    ASSERT_EQ(kill(stopped->pid(), SIGCONT), 0);
    tamso_test::ChildResult r = stopped->Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ExpectCompleteBulkInstallBase(install_base);
    EXPECT_FALSE(Exists(tmp));
    ASSERT_TRUE(tamso_test::RemoveTree(InstallDir()));
  }
}

TEST_F(FaultsTest, ACopyLeftOnceTheInstallBaseExistsGoesWithTheNextRun) {
  std::string install_base;
  std::string tmp;
  LaunchOptions other;
  std::unique_ptr<Launcher> stopped =
      StopMidExtractionWhileAnotherExtracts(&tmp, &install_base, &other);
  ASSERT_NE(stopped, nullptr);
  // Killed after another launcher put the install base in place.
  ASSERT_EQ(kill(stopped->pid(), SIGKILL), 0);
  EXPECT_EQ(stopped->Wait().signal, SIGKILL);
  ASSERT_TRUE(Exists(tmp));

  ChildResult warm = Run({"build"}, other);
  EXPECT_EQ(warm.exit_code, 0) << warm.err;
  EXPECT_THAT(warm.err, Not(HasSubstr("Extracting")));
  EXPECT_FALSE(Exists(tmp));
  EXPECT_EQ(ListDir(InstallDir()), std::vector<std::string>{install_base.substr(
                                       install_base.rfind('/') + 1)});
}

// Whether this process may mount a file system in a mount namespace of
// its own (not in every container).
bool CanMountPrivately(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ==
                      0 &&
                  mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0
              ? 0
              : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(FaultsTest, DiskFullDuringExtractionIsAClearErrorAndNoInstallBase) {
  const std::string root = OutputUserRoot();
  MakeDirs(root);
  const bool tmpfs = CanMountPrivately(root);
  const std::string listing = TmpDir() + "/install.listing";

  LaunchOptions options;
  options.launcher = BulkLauncherPath();
  // The tmpfs goes away with the launcher, so a shell in its namespace
  // lists the install directory once the launcher has ended.
  options.exec_prefix = {"/bin/sh", "-c",
                         "\"$@\"; rc=$?; ls -A '" + InstallDir() + "' > '" +
                             listing + "' 2>/dev/null; exit $rc",
                         "sh"};
  const char* mount_point = root.c_str();
  options.in_child = [tmpfs, mount_point] {
    if (tmpfs) {
      // Private, so that the mount is gone with the last process in here.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", mount_point, "tmpfs", MS_NOSUID | MS_NODEV,
                "size=8m,mode=0755") != 0) {
        _exit(125);
      }
    } else {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {8u << 20, 8u << 20};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
  };
  ChildResult r = Run({"build"}, options);
  SCOPED_TRACE(tmpfs ? "small tmpfs" : "file-size limit");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 36) << r.err;
  const int error = tmpfs ? ENOSPC : EFBIG;
  const std::string reason =
      "\\(error: " + std::to_string(error) + "\\): " + strerror(error);
  EXPECT_THAT(r.err,
              ::testing::ContainsRegex(
                  "\nFailed to write zipped file \"" + InstallDir() +
                  "/[0-9a-f]{32}\\.tmp\\.[^/]+\\.[0-9]+/_embedded_binaries/"
                  "bulk/part0\": " +
                  reason + "\n$"));
  EXPECT_TRUE(Records("server").empty());
  ASSERT_TRUE(Exists(listing));
  std::istringstream names(Slurp(listing));
  for (std::string name; std::getline(names, name);) {
    EXPECT_THAT(name, HasSubstr(".tmp.")) << "an install base appeared";
  }
  if (tmpfs) {
    // Nothing reached the real directory, and no mount is left.
    EXPECT_TRUE(ListDir(root).empty());
    EXPECT_THAT(Slurp("/proc/self/mountinfo"),
                Not(HasSubstr(" " + root + " ")));
  }
}

// Every path below `dir` with its kind, owner and mode.
void Snapshot(const std::string& dir, std::vector<std::string>* out) {
  for (const std::string& name : ListDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << path << " " << std::oct << st.st_mode << " " << std::dec
         << st.st_uid;
    out->push_back(line.str());
    if (S_ISDIR(st.st_mode)) Snapshot(path, out);
  }
}

TEST_F(FaultsTest, UnwritableOutputRootIsAClearErrorAndCreatesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  // Searchable, so that nobody can reach the workspace and the launcher's
  // directories, which stay root's.
  ASSERT_EQ(chmod(TmpDir().c_str(), 0755), 0);
  const std::string other_root = TmpDir() + "/root_of_root";
  const std::string other_base = TmpDir() + "/base_of_root";
  MakeDirs(other_root);
  MakeDirs(other_base);

  // The user's own root, so that only the output base is refused.
  const std::string own_root = TmpDir() + "/nobodys";
  MakeDirs(own_root);
  ASSERT_EQ(chown(own_root.c_str(), kNobody, kNobody), 0);
  // A root that cannot be had names the way out.
  const std::string kDenied =
      "(error: 13): Permission denied\n"
      "Choose a directory you own and can write with the startup option "
      "--output_user_root=<dir> (on the command line, or on a \"startup\" "
      "line of an rc file).\n";
  struct Case {
    const char* name;
    std::vector<std::string> startup;
    std::string message;
  };
  const Case cases[] = {
      {"in a directory of another user",
       {},
       "Error: mkdir('" + OutputUserRoot() + "'): " + kDenied},
      {"owned by another user",
       {"--output_user_root=" + other_root},
       "Error: mkdir('" + other_root + "'): " + kDenied},
      {"output base of another user",
       {"--output_user_root=" + own_root, "--output_base=" + other_base},
       "Error: Output base directory '" + other_base +
           "' must be readable and writable.\n"},
  };
  LaunchOptions as_nobody;
  as_nobody.in_child = [] {
    if (!tamso_test::DropPrivileges()) _exit(125);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> before;
    Snapshot(TmpDir(), &before);
    std::vector<std::string> args = c.startup;
    args.push_back("build");
    ChildResult r = Run(args, as_nobody);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 36) << r.err;
    EXPECT_EQ(r.err, c.message);
    std::vector<std::string> after;
    Snapshot(TmpDir(), &after);
    // The fixture's own files for the run's output are all that is new.
    std::vector<std::string> added;
    for (const std::string& line : after) {
      if (!Contains(before, line) && line.find(TmpDir() + "/launch") != 0) {
        added.push_back(line);
      }
    }
    EXPECT_EQ(added, std::vector<std::string>());
  }
  EXPECT_TRUE(Records("server").empty());
}

TEST_F(FaultsTest, ServerDirectoryBehindALinkIsRefusedAndNothingGoesThrough) {
  ASSERT_EQ(Run({"build"}).exit_code, 0);
  const int pid = ServerPid();
  const std::string real = ServerDir() + ".real";
  ASSERT_EQ(rename(ServerDir().c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), ServerDir().c_str()), 0);
  std::vector<std::string> before;
  Snapshot(real, &before);
  std::map<std::string, std::string> contents;
  for (const std::string& name : ListDir(real)) {
    contents[name] = Slurp(real + "/" + name);
  }
  const size_t pings = Records("ping").size();

  ChildResult r = Run({"build"});
  EXPECT_EQ(r.exit_code, 36) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: server directory '" + ServerDir() +
                               "' is a symbolic link; the server's files are "
                               "not kept behind a link. Remove it and try "
                               "again.\n"));
  // Its files were not believed, so nothing was sent and nothing killed.
  EXPECT_EQ(Records("ping").size(), pings);
  EXPECT_EQ(Records("run").size(), 1u);
  EXPECT_TRUE(ProcessExists(pid));
  std::vector<std::string> after;
  Snapshot(real, &after);
  EXPECT_EQ(after, before);
  for (const auto& f : contents) {
    if (f.first != "jvm.out") {
      EXPECT_EQ(Slurp(real + "/" + f.first), f.second) << f.first;
    }
  }

  // Once the link is gone the launcher starts a server of its own.
  ASSERT_EQ(unlink(ServerDir().c_str()), 0);
  ChildResult fixed = Run({"build"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  EXPECT_NE(ServerPid(), pid);
  EXPECT_FALSE(IsSymlink(ServerDir()));
}

TEST_F(FaultsTest, ConnectionFileBehindALinkRetiresTheServerUnread) {
  const std::string elsewhere = TmpDir() + "/elsewhere";
  MakeDirs(elsewhere);
  struct Case {
    const char* file;
    bool secret;  // the link names a secret; else a copy of the real file
  };
  const Case cases[] = {
      // Would be sent to the server as the request cookie.
      {"request_cookie", true},
      // Copies of the real files: the server itself would pass.
      {"response_cookie", false},
      {"command_port", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string ws = NewWorkspace("ws" + std::to_string(++n));
    ASSERT_EQ(Run({"build"}, In(ws)).exit_code, 0);
    const int old_pid = ServerPid(ws);
    const std::string path = ServerDir(ws) + "/" + c.file;
    const std::string target = elsewhere + "/" + c.file;
    const std::string content =
        c.secret ? "secret-" + std::to_string(n) : Slurp(path);
    WriteFile(target, content);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    const size_t old_pings = PingsFrom(old_pid);

    ChildResult r = Run({"build"}, In(ws));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Killed non-responsive server process (pid=" +
                                 std::to_string(old_pid) + ")\n"));
    EXPECT_TRUE(
        Contains(LastRunArgs(), "--restart_reason=server_unresponsive"));
    EXPECT_EQ(PingsFrom(old_pid), old_pings);
    EXPECT_FALSE(ProcessExists(old_pid));
    if (c.secret) {
      EXPECT_FALSE(AnyRequestCarried(content));
    }
    EXPECT_EQ(Slurp(target), content);
    EXPECT_FALSE(IsSymlink(path));

    const int new_pid = ServerPid(ws);
    EXPECT_NE(new_pid, old_pid);
    ChildResult again = Run({"build"}, In(ws));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(ServerPid(ws), new_pid);
  }
}

TEST_F(FaultsTest, NewServersOutputIsNotWrittenThroughAPlantedLink) {
  const std::string precious = TmpDir() + "/precious";
  WriteFile(precious, "precious");
  MakeDirs(ServerDir());
  ASSERT_EQ(chmod(ServerDir().c_str(), 0700), 0);
  const std::string jvm_out = ServerDir() + "/jvm.out";
  ASSERT_EQ(symlink(precious.c_str(), jvm_out.c_str()), 0);
  ChildResult r = Run({"build"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Slurp(precious), "precious");
  EXPECT_FALSE(IsSymlink(jvm_out));
  EXPECT_THAT(Slurp(jvm_out), HasSubstr("test server: listening on "));
}

}  // namespace
}  // namespace velto_e2e
