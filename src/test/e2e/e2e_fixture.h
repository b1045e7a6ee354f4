// The end-to-end fixture: runs the packaged launcher "velto-test" as a real
// process against the test server, which stands in for the server JVM.
//
// Each test gets a fresh temporary directory holding
//   home/            HOME of the launcher (output root home/.cache/velto)
//   workspace/       a workspace (contains "WORKSPACE"); the default cwd
//   java/            a Java home whose bin/java is the test server, with
//                    lib/modules, lib/rt.jar and jre/lib/rt.jar
//   records/         what the test server saw (see Records below)
// and the launcher runs with a clean environment: HOME, USER=velto-tester,
// PATH, JAVA_HOME=java/, VELTO_TEST_RECORD_DIR=records/ and a lifetime cap
// for the test server, plus whatever LaunchOptions::env adds.
//
// The test process adopts the daemonised servers (it is a child subreaper)
// and reaps those that die, since PID 1 in a container may not; children
// that a test forks itself are left for the test to wait for.
//
// The test server (bin/java):
//   "-version"  prints `openjdk version "<V>" 2021-10-19` on stderr, where V
//               is $VELTO_TEST_JAVA_VERSION or 17.0.1; records "version".
//   "--batch"   records "batch", prints $VELTO_TEST_BATCH_STDOUT on stdout,
//               exits with $VELTO_TEST_BATCH_EXIT (default 0).
//   "-jar" J    keeps J open, as a JVM keeps its class path.
//   otherwise   server mode: records "server", listens on 127.0.0.1
//               (--command_port, else any port), writes command_port,
//               request_cookie, response_cookie into <output_base>/server,
//               exits after --max_idle_secs without work, withdrawing the
//               three connection files first; keeps the "activity" file
//               (idle or busy, since when, its pid).
//               $VELTO_TEST_SERVER_STARTUP, comma-separated: refuse_ping,
//               wrong_ping_cookie, refuse_cancel, ignore_shutdown (answers
//               "shutdown" and stays), die_on_start,
//               start_delay_ms=N, start_waitfile=PATH (listens once PATH
//               exists), exit_without_ping_ms=N, port_file=TEXT
//               (written as command_port instead; %d becomes the real port),
//               group_child (forks a child that stays in the server's
//               process group until its lifetime cap; records "child": pid),
//               linger_ms=N (a stopping server lives N ms longer after it
//               withdrew its files and answered, as a JVM may).
// Every Ping, Cancel and Run is recorded ("ping": cookie; "cancel": cookie,
// command_id; "run": cookie, arg..., block_for_lock, client_description,
// invocation_policy); a wrong request cookie gets PERMISSION_DENIED.
// The command "shutdown" withdraws the connection files, ends its stream
// with exit code 0, and the server exits. Any other command runs the script
// given by its "--test_step=OP:V" arguments in order (values take \n, \t,
// \\ and \xNN escapes); without steps it is "id:test-command", "exit:0".
// Steps:
//   id:ID          a message carrying command_id ID
//   out:T / err:T  a message with T on standard output / standard error
//   exit:N         a message with finished set and exit_code N
//   badcookie:T    a message with a wrong response cookie and T on stdout
//   abrupt:T       writes T to <output_base>/exit_code_to_use_on_abrupt_exit
//   waitcancel     waits until one of the ids sent so far is cancelled
//   tick:MS        "tick\n" on stdout every MS until then
//   waitfile:PATH  waits until PATH exists
//   sleep:MS
//   large:N:SIZE   N messages of SIZE bytes, message i all 'a' + i % 26
//   error:CODE:M   ends the stream with gRPC status CODE and message M
//   end            ends the stream (status OK) without further messages
//   hangping       from now on every Ping is recorded and never answered
//   idle:S         from now on the server exits after S s without work, as
//                  with --max_idle_secs=S (which a server started with would
//                  meet before its first command, were the launcher slow)
//   die:N          the server process exits with N as soon as what it
//                  wrote has reached the launcher
// Waits inside steps give up after $VELTO_TEST_STEP_TIMEOUT_SECS (60 by
// default) with an error status.
// SIGQUIT to the server records "sigquit".

#ifndef VELTO_SRC_TEST_E2E_E2E_FIXTURE_H_
#define VELTO_SRC_TEST_E2E_E2E_FIXTURE_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/e2e/record_format.h"

namespace velto_e2e {

// One record of the test server: its kind and its fields in order.
struct Record {
  std::string kind;
  std::string file;  // full path
  RecordFields fields;

  // The first value of `key`, or "".
  std::string Get(const std::string& key) const;
  // Every value of `key`, in order.
  std::vector<std::string> GetAll(const std::string& key) const;
  bool Has(const std::string& key) const;
};

struct LaunchOptions {
  // Added to (or, as "NAME" without "=", removed from) the environment.
  std::vector<std::string> env;
  // Working directory; empty means the workspace.
  std::string cwd;
  // Standard output goes to a pipe that the test reads (StdoutFd) or
  // closes, instead of a file.
  bool stdout_pipe = false;
  // Standard input is a pipe the test can write to (StdinFd) instead of
  // /dev/null.
  bool stdin_pipe = false;
  // The launcher to run; empty means LauncherPath().
  std::string launcher;
  // Runs "<exec_prefix...> <launcher> <args...>" instead, for a wrapper
  // such as a shell that looks around after the launcher has ended.
  std::vector<std::string> exec_prefix;
  // Runs in the forked child right before the exec (after the standard
  // streams and the working directory are set up). The test process has
  // threads, so it may only make system calls; it ends the child with
  // _exit to report a failure.
  std::function<void()> in_child;
};

// A launcher process started by the fixture, in its own process group.
class Launcher {
 public:
  ~Launcher();  // kills the process group if it still runs

  pid_t pid() const { return pid_; }
  // Sends `sig` to the launcher process only (under ThreadSanitizer, to its
  // main thread).
  void Signal(int sig);
  // What it has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits (bounded) until stderr contains `text` `count` times.
  bool WaitForStderr(const std::string& text, int count = 1,
                     int timeout_ms = 60000);
  // The test's ends of the pipes (-1 unless asked for); the test may close
  // them (set to -1 after closing through CloseStdout/CloseStdin).
  int StdoutFd() const { return stdout_fd_; }
  int StdinFd() const { return stdin_fd_; }
  void CloseStdout();
  void CloseStdin();
  // Waits for the end and returns how it ended and everything it wrote on
  // stderr, and on stdout unless that was a pipe; after `timeout_secs` kills
  // the group and reports timed_out. Call once. The default only tells a
  // hang: more than ten times the slowest run seen under ThreadSanitizer on
  // a loaded machine.
  tamso_test::ChildResult Wait(int timeout_secs = 120);

 private:
  friend class E2eTest;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_path_;
  std::string err_path_;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
};

class E2eTest : public ::testing::Test {
 public:
  // Polls `condition` every 10 ms until it holds or the time is up.
  static bool WaitFor(const std::function<bool()>& condition,
                      int timeout_ms = 60000);

 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts "velto-test <args...>"; argv[0] is the launcher's absolute path.
  std::unique_ptr<Launcher> Start(const std::vector<std::string>& args,
                                  const LaunchOptions& options = {});
  // Start + Wait.
  tamso_test::ChildResult Run(const std::vector<std::string>& args,
                              const LaunchOptions& options = {});

  // Records of one kind ("run", "cancel", "ping", "server", "batch",
  // "version", "sigquit", "child"), oldest first.
  std::vector<Record> Records(const std::string& kind) const;
  // Waits (bounded) until at least `count` records of `kind` exist.
  bool WaitForRecords(const std::string& kind, size_t count,
                      int timeout_ms = 60000) const;

  static bool WaitForFile(const std::string& path, int timeout_ms = 60000);

  // File helpers. A file that cannot be written fails the test, which goes
  // on.
  static void WriteFile(const std::string& path, const std::string& content);
  static void MakeDirs(const std::string& path);
  static bool Exists(const std::string& path);

  // The launcher under test.
  static std::string LauncherPath();
  // The same launcher packaged with eight more entries "bulk/part0" to
  // "bulk/part7", 16 MiB of zeros each.
  static std::string BulkLauncherPath();
  // The same launcher with one more small entry: another release, with
  // another install key.
  static std::string OtherReleaseLauncherPath();
  const std::string& TmpDir() const { return tmp_dir_; }
  const std::string& Home() const { return home_; }
  const std::string& Workspace() const { return workspace_; }
  const std::string& JavaHome() const { return java_home_; }
  const std::string& RecordDir() const { return record_dir_; }
  // home/.cache/velto/_velto_velto-tester
  std::string OutputUserRoot() const;
  // The default output base of `workspace` (the workspace by default).
  std::string OutputBase(const std::string& workspace = "") const;
  // OutputBase()/server
  std::string ServerDir(const std::string& workspace = "") const;
  // The pid in the server directory's server.pid.txt, or -1.
  int ServerPid(const std::string& workspace = "") const;
  // Whether a process (group) with that id is alive and this test's.
  static bool ProcessExists(pid_t pid);

 private:
  void KillEverything();

  std::string tmp_dir_;
  std::string home_;
  std::string workspace_;
  std::string java_home_;
  std::string record_dir_;
  int launch_count_ = 0;
  std::vector<pid_t> launched_groups_;
};

}  // namespace velto_e2e

#endif  // VELTO_SRC_TEST_E2E_E2E_FIXTURE_H_
