/*
 * Runs the real launcher binary in a private directory tree, with a test server linked in as
 * bin/java, and lets tests inspect what happened. Start() forks a launcher with a built
 * environment and returns a Launcher, whose Wait() collects the exit status and output. The
 * processes under test leave record files in a shared directory, which Records() parses into
 * Record objects. Servers outlive their launchers, so TearDown() finds them through pid files and
 * records and kills them before the tree is deleted.
 */
#include "src/test/e2e/e2e_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "src/main/cpp/util/md5.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/cpp/test_support/wait.h"

namespace velto_e2e {

namespace {

const char kUser[] = "velto-tester";

// The test process adopts the servers that the launchers daemonise, so that
// a killed server is reaped at once even when PID 1 reaps nothing (as in
// many containers); otherwise its zombie would look alive to the launcher.
// Only session leaders (the daemons) are reaped here: children the tests
// fork themselves stay theirs to wait for.
void StartReaper() {
  // SetUp calls this for each test, but the process needs just one reaper thread, which runs until
  // the process exits.
  static std::once_flag once;
  std::call_once(once, [] {
    // Orphaned descendants are now reparented to this process instead of PID 1.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread([] {
      const pid_t self = getpid();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const tamso_test::ProcessInfo& p : tamso_test::ListProcesses()) {
          // Start() makes a launcher a group leader but not a session leader, so it does not match
          // here. Reaping one would take its status away from Launcher::Wait(), whose waitpid
          // would then fail.
          if (p.state == 'Z' && p.ppid == self && p.session == p.pid) {
            waitpid(p.pid, nullptr, WNOHANG);
          }
        }
      }
    }).detach();
  });
}

// Walks the tree with an explicit stack and skips directories that cannot be opened. Because lstat
// does not follow links, a symlinked directory is not entered, which keeps the walk inside root
// and free of cycles.
std::vector<std::string> FindFiles(const std::string& root,
                                   const std::string& name) {
  std::vector<std::string> result;
  std::vector<std::string> stack = {root};
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string path = dir + "/" + n;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(path);
      } else if (n == name) {
        result.push_back(path);
      }
    }
    closedir(d);
  }
  return result;
}

// Servers and launchers end and are reaped while the test runs, and their
// numbers go to processes of tests running beside this one: a recorded pid
// counts, and is signalled, only while it is still ours.
void KillGroupAndWait(pid_t pgid) {
  // SIGKILL takes effect asynchronously, so wait up to 10 s for the leader to go; a process still
  // dying could write into the tree while TearDown removes it.
  if (!tamso_test::KillGroupIfOurs(pgid)) return;
  tamso_test::WaitFor([&] { return !tamso_test::IsOursAndAlive(pgid); }, 10000,
                      10);
}

}  // namespace

// Returns the first match. A missing key and an empty value both give "", so use Has() to tell
// them apart.
std::string Record::Get(const std::string& key) const {
  for (const auto& f : fields) {
    if (f.first == key) return f.second;
  }
  return "";
}

// Keeps the order of the fields, which matters for repeated keys such as "arg", where position is
// part of what tests check.
std::vector<std::string> Record::GetAll(const std::string& key) const {
  std::vector<std::string> result;
  for (const auto& f : fields) {
    if (f.first == key) result.push_back(f.second);
  }
  return result;
}

bool Record::Has(const std::string& key) const {
  for (const auto& f : fields) {
    if (f.first == key) return true;
  }
  return false;
}

// A launcher that was never waited for is killed with its whole group and reaped. Once reaped, its
// pid may belong to another process, so it must not be signalled.
Launcher::~Launcher() {
  if (pid_ > 0 && !reaped_) {
    killpg(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseStdout();
  CloseStdin();
}

// Reaches the launcher alone, not its group, and does nothing after a failed fork or once the
// launcher is reaped.
void Launcher::Signal(int sig) {
  if (pid_ <= 0 || reaped_) return;
#if defined(__SANITIZE_THREAD__)
  // The kernel may hand a process's signal to any thread that does not block
  // it, gRPC's own too. ThreadSanitizer runs the handler only once that
  // thread calls an intercepted function, which a gRPC thread waiting in the
  // uninstrumented library may not do for minutes. The main thread waits in
  // an intercepted poll while the command runs: aimed at it, a signal is
  // handled at once, or once the handler before it has returned.
  syscall(SYS_tgkill, pid_, pid_, sig);
#else
  kill(pid_, sig);
#endif
}

// Both read the file afresh on each call, so they also work while the launcher runs. With
// stdout_pipe the output goes to the pipe instead and does not show up here.
std::string Launcher::Stdout() const { return tamso_test::Slurp(out_path_); }
std::string Launcher::Stderr() const { return tamso_test::Slurp(err_path_); }

// Succeeds once at least count non-overlapping occurrences are present: "aa" is found twice in
// "aaaa". The text must not be empty, or the search position would not advance.
bool Launcher::WaitForStderr(const std::string& text, int count,
                             int timeout_ms) {
  return E2eTest::WaitFor(
      [&] {
        std::string err = Stderr();
        int found = 0;
        for (size_t pos = err.find(text); pos != std::string::npos;
             pos = err.find(text, pos + text.size())) {
          found++;
        }
        return found >= count;
      },
      timeout_ms);
}

// Closing the read end makes the launcher's next write to stdout fail as a broken pipe. Resetting
// to -1 keeps a second call, or the destructor, from closing an unrelated descriptor that reuses
// the number.
void Launcher::CloseStdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

// Closing the write end is what lets the launcher see end of file on stdin.
void Launcher::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

// Polls without blocking so that the deadline can be enforced. On timeout the whole group is
// killed, and the result carries timed_out together with the status of the killed launcher. Call
// it once per launcher: a second waitpid finds no child and records a test failure.
tamso_test::ChildResult Launcher::Wait(int timeout_secs) {
  tamso_test::ChildResult result;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << strerror(errno);
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      killpg(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // From here on Signal() and the destructor leave the pid alone, as the kernel may reuse it.
  reaped_ = true;
  result.SetStatus(status);
  result.out = Stdout();
  result.err = Stderr();
  return result;
}

void E2eTest::SetUp() {
  StartReaper();
  tmp_dir_ = tamso_test::MakeTempDir(tamso_test::TempRoot(), "velto_e2e.");
  // Fatal, because with an empty prefix the paths below would become "/home", "/workspace" and so
  // on.
  ASSERT_NE(tmp_dir_, "") << strerror(errno);
  home_ = tmp_dir_ + "/home";
  workspace_ = tmp_dir_ + "/workspace";
  java_home_ = tmp_dir_ + "/java";
  record_dir_ = tmp_dir_ + "/records";
  MakeDirs(home_);
  MakeDirs(workspace_);
  MakeDirs(record_dir_);
  MakeDirs(java_home_ + "/bin");
  MakeDirs(java_home_ + "/lib");
  MakeDirs(java_home_ + "/jre/lib");
  WriteFile(workspace_ + "/WORKSPACE", "");
  // Empty files imitate both the modular runtime layout (lib/modules) and the older ones with
  // rt.jar.
  WriteFile(java_home_ + "/lib/modules", "");
  WriteFile(java_home_ + "/lib/rt.jar", "");
  WriteFile(java_home_ + "/jre/lib/rt.jar", "");
  // A launcher that uses this JAVA_HOME runs the test server where it means to run a JVM.
  ASSERT_EQ(symlink(VELTO_TEST_SERVER_PATH, (java_home_ + "/bin/java").c_str()),
            0)
      << strerror(errno);
}

void E2eTest::TearDown() {
  // Must precede RemoveTree, since the pid files and records that lead to the servers lie inside
  // the tree.
  KillEverything();
  if (!tmp_dir_.empty()) tamso_test::RemoveTree(tmp_dir_);
}

void E2eTest::KillEverything() {
  // Launchers go first, since one left running could start another server after the scan below.
  for (pid_t g : launched_groups_) tamso_test::KillGroupIfOurs(g);
  if (tmp_dir_.empty()) return;
  for (const std::string& pid_file : FindFiles(tmp_dir_, "server.pid.txt")) {
    int pid = atoi(tamso_test::Slurp(pid_file).c_str());
    KillGroupAndWait(pid);
  }
  // A server whose pid file was removed or never written still recorded
  // its pid.
  for (const Record& r : Records("server")) {
    KillGroupAndWait(atoi(r.Get("pid").c_str()));
  }
}

std::string E2eTest::LauncherPath() { return VELTO_TEST_LAUNCHER_PATH; }

std::string E2eTest::BulkLauncherPath() {
  return VELTO_TEST_BULK_LAUNCHER_PATH;
}

std::string E2eTest::OtherReleaseLauncherPath() {
  return VELTO_TEST_OTHER_LAUNCHER_PATH;
}

// The argument vector is exec_prefix, then the launcher path, then args; its first element is the
// program executed. On a failed fork the returned Launcher holds a pid that is not positive.
std::unique_ptr<Launcher> E2eTest::Start(const std::vector<std::string>& args,
                                         const LaunchOptions& options) {
  std::unique_ptr<Launcher> launcher(new Launcher);
  int n = ++launch_count_;
  launcher->out_path_ = tmp_dir_ + "/launch" + std::to_string(n) + ".out";
  launcher->err_path_ = tmp_dir_ + "/launch" + std::to_string(n) + ".err";

  // Everything the child needs is built before the fork.
  const std::string launcher_path =
      options.launcher.empty() ? LauncherPath() : options.launcher;
  std::vector<std::string> argv_s = options.exec_prefix;
  argv_s.push_back(launcher_path);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Built from scratch rather than inherited, so the developer's own settings cannot influence a
  // test.
  std::map<std::string, std::string> env = {
      {"HOME", home_},
      {"USER", kUser},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"JAVA_HOME", java_home_},
      {kRecordDirEnv, record_dir_},
      {"VELTO_TEST_SERVER_MAX_LIFETIME_SECS", "300"},
  };
  // "NAME=value" sets a variable, "NAME=" sets it to empty and a bare "NAME" removes it. The split
  // is at the first '=', so "A=-Dx=1" gives A the value "-Dx=1".
  for (const std::string& e : options.env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) {
      env.erase(e);
    } else {
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
  }
  std::vector<std::string> env_s;
  for (const auto& kv : env) env_s.push_back(kv.first + "=" + kv.second);
  // These pointers refer into argv_s and env_s, which must stay unmodified until execve.
  std::vector<char*> argv, envp;
  for (std::string& s : argv_s) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  for (std::string& s : env_s) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.empty() ? workspace_ : options.cwd;
  const std::string exe = argv_s[0];

  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  if (options.stdout_pipe) {
    // Close-on-exec keeps the original pipe ends out of the launcher; the copies dup2 makes on 0
    // and 1 do not inherit the flag.
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  }
  if (options.stdin_pipe) {
    EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  }
  int out_fd = -1;
  if (!options.stdout_pipe) {
    out_fd = open(launcher->out_path_.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  int err_fd = open(launcher->err_path_.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  // The reaper thread makes this process multithreaded, and another thread may hold the
  // allocator's lock at the fork. The child therefore sticks to simple system calls before execve.
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // Ignored signals and the signal mask survive exec, so both are reset lest the test runner's
    // settings change how the launcher reacts.
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP}) {
      signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(options.stdin_pipe ? in_pipe[0] : null_fd, 0);
    dup2(options.stdout_pipe ? out_pipe[1] : out_fd, 1);
    dup2(err_fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Runs last so that it can override the descriptors and working directory just set up, or drop
    // privileges.
    if (options.in_child) options.in_child();
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0) << strerror(errno);
  if (pid > 0) {
    // Repeats the child's own setpgid: whichever runs first, the group exists before the parent
    // can call killpg.
    setpgid(pid, pid);
    launched_groups_.push_back(pid);
  }
  launcher->pid_ = pid;
  if (out_fd >= 0) close(out_fd);
  close(err_fd);
  close(null_fd);
  if (options.stdout_pipe) {
    // If the parent kept its copy of the write end, reading the pipe would never reach end of
    // file.
    close(out_pipe[1]);
    launcher->stdout_fd_ = out_pipe[0];
  }
  if (options.stdin_pipe) {
    close(in_pipe[0]);
    launcher->stdin_fd_ = in_pipe[1];
  }
  return launcher;
}

tamso_test::ChildResult E2eTest::Run(const std::vector<std::string>& args,
                                     const LaunchOptions& options) {
  return Start(args, options)->Wait();
}

// Reads the directory anew on each call. The dot in the prefix keeps one kind from matching a
// longer name that starts the same, and sorting by file name replaces the arbitrary readdir order.
// A file that does not parse fails the test.
std::vector<Record> E2eTest::Records(const std::string& kind) const {
  std::vector<std::string> names;
  DIR* d = opendir(record_dir_.c_str());
  if (d != nullptr) {
    const std::string prefix = kind + ".";
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<Record> records;
  for (const std::string& n : names) {
    Record r;
    r.kind = kind;
    r.file = record_dir_ + "/" + n;
    EXPECT_TRUE(ParseFields(tamso_test::Slurp(r.file), &r.fields)) << r.file;
    records.push_back(r);
  }
  return records;
}

bool E2eTest::WaitForRecords(const std::string& kind, size_t count,
                             int timeout_ms) const {
  return WaitFor([&] { return Records(kind).size() >= count; }, timeout_ms);
}

bool E2eTest::WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  // Many conditions list and read the record files: a slower beat leaves
  // the processes under test more of the machine.
  return tamso_test::WaitFor(condition, timeout_ms, 10);
}

bool E2eTest::WaitForFile(const std::string& path, int timeout_ms) {
  return WaitFor([&] { return Exists(path); }, timeout_ms);
}

void E2eTest::WriteFile(const std::string& path, const std::string& content) {
  EXPECT_TRUE(tamso_test::WriteFile(path, content)) << "cannot write " << path;
}

void E2eTest::MakeDirs(const std::string& path) { tamso_test::MakeDirs(path); }

bool E2eTest::Exists(const std::string& path) {
  return tamso_test::Exists(path);
}

// Follows the fixture's home and user, not a HOME or USER overridden in LaunchOptions.
std::string E2eTest::OutputUserRoot() const {
  return home_ + "/.cache/velto/_velto_" + kUser;
}

// The directory name is the MD5 of the workspace path's exact bytes, so another spelling of the
// same directory gives another result. An empty argument means the fixture's workspace.
std::string E2eTest::OutputBase(const std::string& workspace) const {
  const std::string& ws = workspace.empty() ? workspace_ : workspace;
  tamso_util::Md5Digest digest;
  digest.Update(ws.data(), ws.size());
  unsigned char buf[16];
  digest.Finish(buf);
  return OutputUserRoot() + "/" + digest.String();
}

std::string E2eTest::ServerDir(const std::string& workspace) const {
  return OutputBase(workspace) + "/server";
}

// Gives -1 for empty content, and 0 if the content does not start with a number, so callers should
// check for a positive value.
int E2eTest::ServerPid(const std::string& workspace) const {
  const std::string content =
      tamso_test::Slurp(ServerDir(workspace) + "/server.pid.txt");
  if (content.empty()) return -1;
  return atoi(content.c_str());
}

bool E2eTest::ProcessExists(pid_t pid) {
  return tamso_test::IsOursAndAlive(pid);
}

}  // namespace velto_e2e
