// A stand-in for the server JVM, installed by the end-to-end tests as
// bin/java of a Java home they create. See e2e_fixture.h for what it does.

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/main/protobuf/command_server.grpc.pb.h"
#include "src/main/protobuf/command_server.pb.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/e2e/record_format.h"

// Plays a scripted server for launcher tests. main sorts the command line into a version query, a
// batch run or a server, and records the call as a file before acting on it. In server mode,
// ParseStartup fills a Config and RunServer starts a gRPC service, publishes its address and
// cookies as files, then polls until there is a reason to end. The handlers run on gRPC's threads
// and share a State with that polling loop under one mutex. Run plays the script that the client
// passes as --test_step= arguments.
extern char** environ;

namespace {

using command_server::CancelRequest;
using command_server::CancelResponse;
using command_server::CommandServer;
using command_server::PingRequest;
using command_server::PingResponse;
using command_server::RunRequest;
using command_server::RunResponse;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long any wait of a script step may last
// ($VELTO_TEST_STEP_TIMEOUT_SECS, 60 by default).
std::chrono::seconds g_step_timeout(60);

// Empty turns recording off. main sets it before other threads exist, so it is read without a
// lock.
std::string g_record_dir;
// Keeps record names distinct when two threads of one process write in the same nanosecond.
std::atomic<int> g_record_counter(0);
// Counts signals only; the loop in RunServer writes the records, since a signal handler may not
// allocate or do buffered file work.
std::atomic<int> g_sigquit_count(0);

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The temporary file lies beside `path`, so the rename stays on one file system and a reader sees
// the old content or the whole new one. Returns false if writing or renaming fails.
bool WriteFileAtomically(const std::string& path, const std::string& content,
                         mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  unlink(tmp.c_str());
  if (!tamso_test::WriteFile(tmp, content, mode)) return false;
  chmod(tmp.c_str(), mode);  // exactly `mode`, whatever the umask
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// Names sort by time within a kind, as the nanoseconds are padded to 20 digits: a first "ping" at
// 5 s and 7 ns from pid 42 becomes ping.00000000005000000007.42.0000. The file is written under a
// name with a leading dot and then renamed, so a reader that skips dot files never meets half a
// record.
void WriteRecord(const std::string& kind, const std::string& body) {
  if (g_record_dir.empty()) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  char name[200];
  snprintf(name, sizeof name, "%s.%020lld.%d.%04d", kind.c_str(), ns,
           static_cast<int>(getpid()), g_record_counter++);
  std::string tmp = g_record_dir + "/." + name;
  std::string final_path = g_record_dir + "/" + name;
  if (tamso_test::WriteFile(tmp, body)) rename(tmp.c_str(), final_path.c_str());
}

// Ends the process once every byte it wrote to a TCP socket has been
// acknowledged by the other side's kernel, or after the step timeout. A
// socket closed with unread input sends a reset, and the kernel drops what
// was still queued for sending; what the client has acknowledged is safe.
// Whatever gRPC still buffers must be pushed into the sockets first (a
// write-through message).
[[noreturn]] void ExitOnceDelivered(int code) {
  const auto deadline = steady_clock::now() + g_step_timeout;
  // Each pass scans the descriptors afresh and stops at the first socket with bytes outstanding;
  // the wait ends with a scan that finds none. If /proc/self/fd cannot be opened, there is no
  // wait.
  for (bool queued = true; queued && steady_clock::now() < deadline;) {
    queued = false;
    DIR* fds = opendir("/proc/self/fd");
    while (fds != nullptr && !queued) {
      const struct dirent* e = readdir(fds);
      if (e == nullptr) break;
      // "." and ".." become 0 here, the number of standard input, so the first character is tested
      // as well.
      const int fd = atoi(e->d_name);
      int protocol = 0;
      socklen_t size = sizeof protocol;
      int unacknowledged = 0;
      // A listening socket has no queue and fails the ioctl.
      queued = e->d_name[0] != '.' && fd != dirfd(fds) &&
               getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
               protocol == IPPROTO_TCP &&
               ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;
    }
    if (fds != nullptr) closedir(fds);
    if (queued) std::this_thread::sleep_for(milliseconds(1));
  }
  // _exit runs no destructors while gRPC's threads are still active, but it does not flush stdio
  // either.
  fflush(nullptr);
  _exit(code);
}

// `body` may already hold fields of the caller's own.
void RecordInvocation(const std::string& kind, int argc, char** argv,
                      std::string body = "") {
  char cwd[4096];
  velto_e2e::AppendField("pid", std::to_string(getpid()), &body);
  velto_e2e::AppendField("cwd", getcwd(cwd, sizeof cwd) ? cwd : "", &body);
  for (int i = 0; i < argc; ++i) velto_e2e::AppendField("arg", argv[i], &body);
  for (char** e = environ; *e != nullptr; ++e) {
    velto_e2e::AppendField("env", *e, &body);
  }
  WriteRecord(kind, body);
}

// C escapes in script values: \n, \t, \\ and \xNN.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end stands for itself.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out.push_back('\n');
    } else if (c == 't') {
      out.push_back('\t');
    } else if (c == 'x' && i + 2 < s.size() && isxdigit(s[i + 1]) &&
               isxdigit(s[i + 2])) {
      out.push_back(
          static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      // `i` is on the x, so this moves it to the second digit and the loop steps past that: \x41b
      // gives "Ab".
      i += 2;
    } else {
      // Any other escaped character loses its backslash, which is how a doubled one becomes
      // single. An incomplete \x4 comes out as x4.
      out.push_back(c);
    }
  }
  return out;
}

// Yields 32 hex digits, a dash and the pid, so two servers alive at once on a machine differ at
// least in the pid.
std::string RandomCookie() {
  unsigned char bytes[16] = {0};
  int fd = open("/dev/urandom", O_RDONLY);
  if (fd >= 0) {
    if (read(fd, bytes, sizeof bytes) != sizeof bytes) {
      // Fall back to whatever was read; the pid below still varies.
    }
    close(fd);
  }
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out + "-" + std::to_string(getpid());
}

// Filled by main and ParseStartup before RunServer gets it and constant from then on; Service
// keeps its own copy, so its handlers read it without a lock.
struct Config {
  std::string output_base;
  // 0 lets the system pick a free port, which RunServer then publishes.
  int command_port = 0;
  int max_idle_secs = 10800;
  int max_lifetime_secs = 600;
  // Startup behaviour, from VELTO_TEST_SERVER_STARTUP.
  bool refuse_ping = false;
  bool wrong_ping_cookie = false;
  bool refuse_cancel = false;
  // The shutdown command is still answered with exit code 0, but the server lives on and its
  // connection files stay.
  bool ignore_shutdown = false;
  bool die_on_start = false;
  bool group_child = false;
  int start_delay_ms = 0;
  std::string start_waitfile;  // listens only once this path exists
  // 0 turns this off.
  int exit_without_ping_ms = 0;
  std::string port_file;  // "%d" is replaced by the real port
  // How long a stopping server lives on after withdrawing its connection
  // files and answering (the JVM took 0.3 s).
  int linger_ms = 0;
};

// Removes the connection files, unless a newer server's replaced them: a
// stopping server must not be found by the next launcher.
void WithdrawConnectionFiles(const std::string& server_dir,
                             const std::string& address) {
  // The published address serves as the mark of ownership: if the file holds another one, all
  // three files are left alone.
  if (tamso_test::Slurp(server_dir + "/command_port") != address) return;
  for (const char* name :
       {"command_port", "request_cookie", "response_cookie"}) {
    unlink((server_dir + "/" + name).c_str());
  }
}

// The server directory's "activity" file, as the Java server keeps it.
void WriteActivity(const Config& config, const char* state) {
  // Gives one line such as "busy 1700000000000 4242": the state, milliseconds since the epoch and
  // the pid.
  const long long ms = std::chrono::duration_cast<milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  WriteFileAtomically(config.output_base + "/server/activity",
                      std::string(state) + " " + std::to_string(ms) + " " +
                          std::to_string(getpid()),
                      0600);
}

// Shared by the handlers and the loop in RunServer; `mu` guards every field once the server
// listens. It lives on RunServer's stack, and Service holds a bare pointer to it.
class State {
 public:
  std::mutex mu;
  std::condition_variable cv;
  // Ids are never taken out, so a cancellation that comes before the script starts waiting for it
  // still counts.
  std::set<std::string> cancelled;
  // Runs that passed the cookie check and have not ended; the idle exit needs this to be 0.
  int active_runs = 0;
  steady_clock::time_point last_activity = steady_clock::now();
  bool shutdown_requested = false;
  bool pinged = false;
  bool hang_pings = false;
  // --max_idle_secs, until an "idle" step changes it.
  int max_idle_secs = 0;
  std::string address;  // as published in command_port

  void Touch() {
    std::lock_guard<std::mutex> lock(mu);
    last_activity = steady_clock::now();
  }
};

// Every handler writes its record before it checks anything, so refused calls leave one too. Ping
// and Cancel also restart the idle clock before the cookie check, whereas Run does so only when an
// accepted command ends.
class Service final : public CommandServer::Service {
 public:
  Service(const Config& config, State* state, std::string request_cookie,
          std::string response_cookie)
      : config_(config),
        state_(state),
        request_cookie_(std::move(request_cookie)),
        response_cookie_(std::move(response_cookie)) {}

  grpc::Status Ping(grpc::ServerContext*, const PingRequest* request,
                    PingResponse* response) override {
    std::string body;
    velto_e2e::AppendField("cookie", request->cookie(), &body);
    WriteRecord("ping", body);
    state_->Touch();
    {
      // A server that takes the call and never answers; the process's
      // lifetime cap ends the wait.
      std::unique_lock<std::mutex> lock(state_->mu);
      if (state_->hang_pings) {
        // The predicate never holds, so a wake-up from Cancel only puts the thread back to sleep.
        // Waiting releases `mu`, which keeps the other handlers and the polling loop going.
        state_->cv.wait(lock, [] { return false; });
      }
    }
    if (request->cookie() != request_cookie_) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad cookie");
    }
    if (config_.refuse_ping) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "refusing ping");
    }
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // A ping with a bad cookie or a refused one does not count, but one answered with the wrong
      // cookie does. This is what holds off exit_without_ping_ms.
      state_->pinged = true;
    }
    response->set_cookie(config_.wrong_ping_cookie ? "wrong-cookie"
                                                   : response_cookie_);
    return grpc::Status::OK;
  }

  grpc::Status Cancel(grpc::ServerContext*, const CancelRequest* request,
                      CancelResponse* response) override {
    std::string body;
    velto_e2e::AppendField("cookie", request->cookie(), &body);
    velto_e2e::AppendField("command_id", request->command_id(), &body);
    WriteRecord("cancel", body);
    state_->Touch();
    if (request->cookie() != request_cookie_) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad cookie");
    }
    if (config_.refuse_cancel) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "refusing cancel");
    }
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Ids are not checked against running commands; an unknown one is stored and answered with
      // OK.
      state_->cancelled.insert(request->command_id());
    }
    // The id went in under `mu`, so a waiter either finds it when it checks or is already asleep
    // and gets this wake-up.
    state_->cv.notify_all();
    response->set_cookie(response_cookie_);
    return grpc::Status::OK;
  }

  grpc::Status Run(grpc::ServerContext*, const RunRequest* request,
                   grpc::ServerWriter<RunResponse>* writer) override {
    std::string body;
    velto_e2e::AppendField("cookie", request->cookie(), &body);
    for (const std::string& arg : request->arg()) {
      velto_e2e::AppendField("arg", arg, &body);
    }
    velto_e2e::AppendField("block_for_lock",
                           request->block_for_lock() ? "true" : "false", &body);
    velto_e2e::AppendField("client_description", request->client_description(),
                           &body);
    velto_e2e::AppendField("invocation_policy", request->invocation_policy(),
                           &body);
    WriteRecord("run", body);
    if (request->cookie() != request_cookie_) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad cookie");
    }
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Only the first of several overlapping runs writes "busy" and only the last to end writes
      // "idle": with A and B the count goes 0, 1, 2, 1, 0 and the file changes at the first and
      // last step. Writing under `mu` keeps the file in step with the count.
      if (state_->active_runs++ == 0) WriteActivity(config_, "busy");
    }
    // Called without `mu`, because steps take it themselves and std::mutex is not recursive.
    grpc::Status status = RunScript(*request, writer);
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (--state_->active_runs == 0) WriteActivity(config_, "idle");
      // Idle time runs from the end of a command, so a long one does not use it up.
      state_->last_activity = steady_clock::now();
    }
    return status;
  }

 private:
  RunResponse Message() const {
    // Every response starts from here and so carries the cookie; only the badcookie step replaces
    // it.
    RunResponse r;
    r.set_cookie(response_cookie_);
    return r;
  }

  // Whether any id this command announced was cancelled; needs mu.
  bool AnyCancelledLocked(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      if (state_->cancelled.count(id) > 0) return true;
    }
    return false;
  }

  // Takes `mu` itself, so code that already holds it, such as the waitcancel predicate, must use
  // AnyCancelledLocked. With no ids announced the answer is false.
  bool AnyCancelled(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(state_->mu);
    return AnyCancelledLocked(ids);
  }

  // Plays the steps in order. A step that fills `r` falls through to the write at the bottom of
  // the loop, while the others continue or return. An exit step only sends the finished message;
  // steps after it still run, so a script can misbehave after its end.
  grpc::Status RunScript(const RunRequest& request,
                         grpc::ServerWriter<RunResponse>* writer) {
    const std::string command =
        request.arg_size() > 0 ? request.arg(0) : std::string();
    if (command == "shutdown") {
      if (!config_.ignore_shutdown) {
        std::lock_guard<std::mutex> lock(state_->mu);
        // The flag and the withdrawal share one hold of `mu`, so the polling loop cannot act on
        // the flag before the files are dealt with. Both come before the answer, so a client that
        // has it no longer finds this server's files.
        state_->shutdown_requested = true;
        WithdrawConnectionFiles(config_.output_base + "/server",
                                state_->address);
      }
      RunResponse r = Message();
      r.set_finished(true);
      r.set_exit_code(0);
      writer->Write(r, grpc::WriteOptions().set_write_through());
      return grpc::Status::OK;
    }

    std::vector<std::string> steps;
    for (const std::string& arg : request.arg()) {
      // 12 is the length of "--test_step=", so "--test_step=out:hi" leaves "out:hi". Other
      // arguments are recorded but do not affect the script.
      if (StartsWith(arg, "--test_step=")) steps.push_back(arg.substr(12));
    }
    if (steps.empty()) {
      steps = {"id:test-command", "exit:0"};
    }

    std::vector<std::string> command_ids;
    for (const std::string& step : steps) {
      // Only the first colon separates, so a value may hold more of them: "error:14:a:b" has the
      // value "14:a:b". A step without a colon, such as "end", has an empty value.
      size_t colon = step.find(':');
      std::string op = step.substr(0, colon);
      std::string value =
          colon == std::string::npos ? "" : Unescape(step.substr(colon + 1));
      RunResponse r = Message();
      if (op == "id") {
        command_ids.push_back(value);
        r.set_command_id(value);
      } else if (op == "out") {
        r.set_standard_output(value);
      } else if (op == "err") {
        r.set_standard_error(value);
      } else if (op == "badcookie") {
        // The output travels with the wrong cookie, so a test can tell whether the client used it.
        r.set_cookie("not-" + response_cookie_);
        r.set_standard_output(value);
      } else if (op == "exit") {
        r.set_finished(true);
        r.set_exit_code(atoi(value.c_str()));
      } else if (op == "abrupt") {
        WriteFileAtomically(
            config_.output_base + "/exit_code_to_use_on_abrupt_exit", value,
            0644);
        continue;
      } else if (op == "sleep") {
        std::this_thread::sleep_for(milliseconds(atoi(value.c_str())));
        continue;
      } else if (op == "waitfile") {
        // The deadline is set anew for each step, so a script of several waits may last several
        // timeouts.
        auto deadline = steady_clock::now() + g_step_timeout;
        while (access(value.c_str(), F_OK) != 0) {
          if (steady_clock::now() > deadline) {
            return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                "waited too long for " + value);
          }
          std::this_thread::sleep_for(milliseconds(10));
        }
        continue;
      } else if (op == "waitcancel") {
        std::unique_lock<std::mutex> lock(state_->mu);
        // The predicate is tested before sleeping, so an earlier cancellation ends the step at
        // once. Without an id step before it, this can only time out.
        if (!state_->cv.wait_for(lock, g_step_timeout, [&] {
              return AnyCancelledLocked(command_ids);
            })) {
          return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                              "no cancellation came");
        }
        continue;
      } else if (op == "tick") {
        // The value is the pause between ticks in milliseconds; the deadline covers the whole
        // step. The first tick goes out at once unless a cancellation is already there.
        auto deadline = steady_clock::now() + g_step_timeout;
        while (!AnyCancelled(command_ids)) {
          if (steady_clock::now() > deadline) {
            return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                "ticked too long");
          }
          RunResponse t = Message();
          t.set_standard_output("tick\n");
          if (!writer->Write(t)) {
            return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
          }
          std::this_thread::sleep_for(milliseconds(atoi(value.c_str())));
        }
        continue;
      } else if (op == "large") {
        // "large:3:1000" sends three messages of 1000 bytes, filled with a, b and c; the letters
        // start over after 26 messages.
        size_t sep = value.find(':');
        int count = atoi(value.substr(0, sep).c_str());
        size_t size = strtoul(value.substr(sep + 1).c_str(), nullptr, 10);
        for (int i = 0; i < count; ++i) {
          RunResponse m = Message();
          m.set_standard_output(std::string(size, 'a' + i % 26));
          if (!writer->Write(m)) {
            return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
          }
        }
        continue;
      } else if (op == "error") {
        // "error:14:gone" ends the call with status code 14 and the message "gone"; the message
        // may itself hold colons.
        size_t sep = value.find(':');
        return grpc::Status(
            static_cast<grpc::StatusCode>(atoi(value.substr(0, sep).c_str())),
            sep == std::string::npos ? "" : value.substr(sep + 1));
      } else if (op == "die") {
        // What was written before reaches the launcher; then the end.
        writer->Write(Message(), grpc::WriteOptions().set_write_through());
        // ExitOnceDelivered sees only what has reached the kernel, hence the write-through message
        // before it. The connection files stay behind, as they would after a crash.
        ExitOnceDelivered(atoi(value.c_str()));
      } else if (op == "idle") {
        std::lock_guard<std::mutex> lock(state_->mu);
        // The polling loop applies the new limit, but not before this command has ended.
        state_->max_idle_secs = atoi(value.c_str());
        continue;
      } else if (op == "hangping") {
        std::lock_guard<std::mutex> lock(state_->mu);
        // Affects pings that arrive from now on and is never reset.
        state_->hang_pings = true;
        continue;
      } else if (op == "end") {
        // Ends the stream with OK at once, so without an earlier exit step the client gets no
        // finished message.
        return grpc::Status::OK;
      } else {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "unknown test step " + step);
      }
      if (!writer->Write(r)) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
      }
    }
    return grpc::Status::OK;
  }

  const Config config_;
  State* state_;
  const std::string request_cookie_;
  const std::string response_cookie_;
};

// Nothing but the atomic increment happens here, as the signal may interrupt any thread at any
// point.
void OnSigquit(int) { g_sigquit_count++; }

// Returns only when starting fails: 3 when told to die, 4 when it cannot listen, 5 when it cannot
// publish. A server that got going ends through _exit instead, with 0 after a shutdown or idling,
// 6 at the lifetime cap and 7 when nobody pinged.
int RunServer(const Config& config) {
  if (config.die_on_start) {
    fprintf(stderr, "test server: dying on start as asked\n");
    return 3;
  }
  // Both delays come before listening and publishing, so until they are over a launcher finds no
  // trace of this server.
  if (config.start_delay_ms > 0) {
    std::this_thread::sleep_for(milliseconds(config.start_delay_ms));
  }
  if (!config.start_waitfile.empty()) {
    // Bounded like the steps' waits; a test that never releases it ends
    // the server itself.
    auto deadline = steady_clock::now() + g_step_timeout;
    while (access(config.start_waitfile.c_str(), F_OK) != 0 &&
           steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  if (config.group_child) {
    // Stays in the server's process group, holding none of its
    // descriptors, and ends by itself at the latest with the lifetime cap.
    pid_t child = fork();
    if (child == 0) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      // SIGALRM is left at its default action, which ends the child; pause alone would wait for
      // ever.
      alarm(config.max_lifetime_secs);
      for (;;) pause();
    }
    std::string body;
    velto_e2e::AppendField("pid", std::to_string(child), &body);
    WriteRecord("child", body);
  }
  // Installed after the fork, so the child does not get this handler, and before publishing, so a
  // launcher that finds the server can send SIGQUIT without ending it.
  signal(SIGQUIT, OnSigquit);

  const std::string server_dir = config.output_base + "/server";
  const std::string request_cookie = RandomCookie();
  const std::string response_cookie = RandomCookie();
  // Declared before `server`, so that on an early return the server is destroyed before the state
  // and service its handlers use.
  State state;
  state.max_idle_secs = config.max_idle_secs;
  Service service(config, &state, request_cookie, response_cookie);

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(config.command_port),
                           grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // gRPC reports a failed bind by leaving the port at 0, so both are tested.
  if (!server || port == 0) {
    fprintf(stderr, "test server: cannot listen on port %d\n",
            config.command_port);
    return 4;
  }

  std::string address = "127.0.0.1:" + std::to_string(port);
  if (!config.port_file.empty()) {
    // Changes only what is published; the server still listens on 127.0.0.1. With port 4711,
    // "[::1]:%d" is published as "[::1]:4711", and text without %d goes out as it is.
    address = config.port_file;
    size_t pos = address.find("%d");
    if (pos != std::string::npos) address.replace(pos, 2, std::to_string(port));
  }
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // Calls can already come in, so this needs `mu`. It must be set before command_port is
    // written, because withdrawing the files compares the two.
    state.address = address;
  }
  // The port last: it is what a client looks at first.
  if (!WriteFileAtomically(server_dir + "/request_cookie", request_cookie,
                           0600) ||
      !WriteFileAtomically(server_dir + "/response_cookie", response_cookie,
                           0600) ||
      !WriteFileAtomically(server_dir + "/command_port", address, 0600)) {
    fprintf(stderr, "test server: cannot write to %s: %s\n", server_dir.c_str(),
            strerror(errno));
    return 5;
  }
  WriteActivity(config, "idle");
  fprintf(stderr, "test server: listening on %s\n", address.c_str());

  // The lifetime and the wait for a ping count from here, so startup delays do not shorten them.
  const auto started = steady_clock::now();
  int sigquits_recorded = 0;
  for (;;) {
    std::this_thread::sleep_for(milliseconds(20));
    auto now = steady_clock::now();
    // Two signals counted during one 20 ms pause give two records. This comes before the checks
    // that may end the process, so that counted signals are not lost.
    while (sigquits_recorded < g_sigquit_count) {
      sigquits_recorded++;
      std::string body;
      velto_e2e::AppendField("pid", std::to_string(getpid()), &body);
      WriteRecord("sigquit", body);
    }
    std::unique_lock<std::mutex> lock(state.mu);
    if (state.shutdown_requested) {
      // Shutdown waits for running handlers, and Run needs `mu` to finish, so holding it here
      // would block both.
      lock.unlock();
      // Lets the shutdown stream finish before the process goes.
      server->Shutdown(std::chrono::system_clock::now() +
                       std::chrono::seconds(2));
      fprintf(stderr, "test server: shut down\n");
      std::this_thread::sleep_for(milliseconds(config.linger_ms));
      ExitOnceDelivered(0);
    }
    // The last resort against a server left behind by a test: it ends at once, neither waiting for
    // delivery nor withdrawing the files.
    if (now - started > std::chrono::seconds(config.max_lifetime_secs)) {
      fprintf(stderr, "test server: lived too long\n");
      fflush(nullptr);
      _exit(6);
    }
    // `now` was read before `mu` was taken, so last_activity may be slightly later; the negative
    // difference then simply counts as not idle.
    if (state.active_runs == 0 &&
        now - state.last_activity >
            std::chrono::seconds(state.max_idle_secs)) {
      // Done while `mu` is still held, so no run can become active between the idle check and the
      // withdrawal.
      WithdrawConnectionFiles(server_dir, state.address);
      // Calls that arrive while the server lingers would otherwise block on `mu`.
      lock.unlock();
      fprintf(stderr, "test server: idle, exiting\n");
      std::this_thread::sleep_for(milliseconds(config.linger_ms));
      ExitOnceDelivered(0);
    }
    if (config.exit_without_ping_ms > 0 && !state.pinged &&
        now - started > milliseconds(config.exit_without_ping_ms)) {
      fprintf(stderr, "test server: nobody pinged\n");
      fflush(nullptr);
      _exit(7);
    }
  }
}

// "a=1,b,c=x" from VELTO_TEST_SERVER_STARTUP.
void ParseStartup(const char* settings, Config* config) {
  // An unset variable leaves the defaults as they are.
  if (settings == nullptr) return;
  std::string s = settings;
  size_t pos = 0;
  // Each item ends at a comma or at the end of the text. For "a=1,b", `pos` goes 0, 4, 6 and the
  // loop ends, as 6 is past the size of 5. Empty items and unknown keys change nothing.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    std::string item = s.substr(pos, comma - pos);
    pos = comma + 1;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "refuse_ping") {
      // For the switches only the key counts; a value after it is ignored.
      config->refuse_ping = true;
    } else if (key == "refuse_cancel") {
      config->refuse_cancel = true;
    } else if (key == "ignore_shutdown") {
      config->ignore_shutdown = true;
    } else if (key == "wrong_ping_cookie") {
      config->wrong_ping_cookie = true;
    } else if (key == "die_on_start") {
      config->die_on_start = true;
    } else if (key == "group_child") {
      config->group_child = true;
    } else if (key == "start_delay_ms") {
      config->start_delay_ms = atoi(value.c_str());
    } else if (key == "start_waitfile") {
      config->start_waitfile = value;
    } else if (key == "exit_without_ping_ms") {
      config->exit_without_ping_ms = atoi(value.c_str());
    } else if (key == "port_file") {
      // A comma would end the item, so one within the address is written as \x2c.
      config->port_file = Unescape(value);
    } else if (key == "linger_ms") {
      config->linger_ms = atoi(value.c_str());
    }
  }
}

}  // namespace

// The result is the process's exit code: 0 for a version query, the requested code for a batch
// run, 2 without an output base, and otherwise what RunServer returns.
int main(int argc, char** argv) {
  const char* record_dir = getenv(velto_e2e::kRecordDirEnv);
  if (record_dir != nullptr) g_record_dir = record_dir;

  bool version = false;
  bool batch = false;
  Config config;
  // Unknown arguments are skipped here but still appear in the record, which takes argv as it
  // came. The offsets below are the lengths of the option prefixes.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-version") {
      version = true;
    } else if (arg == "--batch") {
      batch = true;
    } else if (StartsWith(arg, "--output_base=")) {
      config.output_base = arg.substr(14);
    } else if (StartsWith(arg, "--command_port=")) {
      config.command_port = atoi(arg.c_str() + 15);
    } else if (StartsWith(arg, "--max_idle_secs=")) {
      config.max_idle_secs = atoi(arg.c_str() + 16);
    } else if (arg == "-jar" && i + 1 < argc) {
      // Open for good, as a JVM keeps its class path.
      open(argv[i + 1], O_RDONLY | O_CLOEXEC);
    }
  }

  // Comes first, so -version wins over --batch; neither of the two needs an output base.
  if (version) {
    RecordInvocation("version", argc, argv);
    // The text goes to stderr, where a real java prints it for -version.
    const char* v = getenv("VELTO_TEST_JAVA_VERSION");
    fprintf(stderr, "openjdk version \"%s\" 2021-10-19\n",
            v != nullptr ? v : "17.0.1");
    fprintf(stderr, "OpenJDK Runtime Environment (build 17.0.1+12)\n");
    return 0;
  }
  if (batch) {
    RecordInvocation("batch", argc, argv);
    const char* out = getenv("VELTO_TEST_BATCH_STDOUT");
    if (out != nullptr) fputs(out, stdout);
    const char* code = getenv("VELTO_TEST_BATCH_EXIT");
    // Returning from main, rather than calling _exit, flushes the output written above.
    return code != nullptr ? atoi(code) : 0;
  }

  // What the launcher had written before letting this process run.
  std::string seen_at_start;
  // Read before anything else is done in server mode, so the record shows the files as the
  // launcher left them.
  if (!config.output_base.empty()) {
    const std::string server_dir = config.output_base + "/server/";
    velto_e2e::AppendField("pid_file_at_start",
                           tamso_test::Slurp(server_dir + "server.pid.txt"),
                           &seen_at_start);
    velto_e2e::AppendField("starttime_at_start",
                           tamso_test::Slurp(server_dir + "server.starttime"),
                           &seen_at_start);
  }
  // Recorded before the output base is checked, so even a faulty launch leaves a trace.
  RecordInvocation("server", argc, argv, seen_at_start);
  if (config.output_base.empty()) {
    fprintf(stderr, "test server: no --output_base\n");
    return 2;
  }
  const char* lifetime = getenv("VELTO_TEST_SERVER_MAX_LIFETIME_SECS");
  if (lifetime != nullptr) config.max_lifetime_secs = atoi(lifetime);
  const char* step_timeout = getenv("VELTO_TEST_STEP_TIMEOUT_SECS");
  // Zero, a negative number or text that is no number keeps the default, so step waits always have
  // a positive limit.
  if (step_timeout != nullptr && atoi(step_timeout) > 0) {
    g_step_timeout = std::chrono::seconds(atoi(step_timeout));
  }
  ParseStartup(getenv("VELTO_TEST_SERVER_STARTUP"), &config);
  return RunServer(config);
}
