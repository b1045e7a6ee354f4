// Starting other programs: the batch-mode exec, the server daemon with its
// PID handshake, and short-lived programs whose output is captured.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/main/cpp/server_files.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/main/cpp/tamso_util_process.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace tamso {

using tamso_exit_code::INTERNAL_ERROR;

namespace {

// Everything below up to the next blank-line comment runs in freshly forked
// children: only async-signal-safe calls, no allocation.

void WriteStderr(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= n;
  }
}

[[noreturn]] void DieAfterFork(const char* message) {
  const char* error_text = strerror(errno);
  WriteStderr(message);
  WriteStderr(": ");
  WriteStderr(error_text);
  WriteStderr("\n");
  _exit(INTERNAL_ERROR);
}

void ReadFromFdWithRetryEintr(int fd, void* buf, size_t count,
                              const char* error_message) {
  ssize_t result;
  do {
    result = read(fd, buf, count);
  } while (result < 0 && errno == EINTR);
  if (result < 0 || static_cast<size_t>(result) != count) {
    DieAfterFork(error_message);
  }
}

void WriteToFdWithRetryEintr(int fd, const void* buf, size_t count,
                             const char* error_message) {
  ssize_t result;
  do {
    result = write(fd, buf, count);
  } while (result < 0 && errno == EINTR);
  if (result < 0 || static_cast<size_t>(result) != count) {
    DieAfterFork(error_message);
  }
}

// fork(), ending the launcher when there is no child; everything the child
// needs must be prepared before, since it may not allocate until exec.
pid_t ForkOrDie() {
  pid_t child = fork();
  if (child < 0) {
    tamso_util::pdie(INTERNAL_ERROR, "fork() failed");
  }
  return child;
}

// Detaches the calling (forked) process: on return it is the grandchild,
// leader of a new session, with its standard streams redirected.
void Daemonize(const char* daemon_output) {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGHUP, &ignore, nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    // The launcher waits for us before it reads the PID; going on as the
    // daemon would deadlock both.
    DieAfterFork("fork() failed");
  }
  if (pid > 0) _exit(tamso_exit_code::SUCCESS);

  setsid();
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  open("/dev/null", O_RDONLY);
  if (open(daemon_output, O_WRONLY | O_CREAT | O_TRUNC, 0666) == -1) {
    open("/dev/null", O_WRONLY);
  }
  if (dup(STDOUT_FILENO) == -1) {
    // Nowhere left to report to; run with stderr closed.
  }
}

// Closes every descriptor above the standard streams except `keep`. A
// descriptor the launcher's caller left open (a pipe that a build script
// reads to its end, say) would otherwise stay open in the long-lived
// server, and whoever waits for that end would wait as long as the server
// lives.
void CloseInheritedDescriptors(int keep) {
  const unsigned int first = STDERR_FILENO + 1;
  const unsigned int last = ~0U;
  if (keep < static_cast<int>(first)) {
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
  } else {
    const unsigned int k = static_cast<unsigned int>(keep);
    if ((k == first || syscall(SYS_close_range, first, k - 1, 0) == 0) &&
        syscall(SYS_close_range, k + 1, last, 0) == 0) {
      return;
    }
  }
  // Kernels before 5.9: close them one by one up to the limit, which some
  // containers set to a billion.
  struct rlimit limit;
  rlim_t max_fd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) max_fd = limit.rlim_cur;
  if (max_fd > 65536) max_fd = 65536;
  for (int fd = static_cast<int>(first); fd < static_cast<int>(max_fd); ++fd) {
    if (fd != keep) close(fd);
  }
}

// End of the code that runs after fork.

// Pointers into the strings of `args`; the vector must outlive the result.
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// Never freed: the caller execs right after.
const char** ConvertStringVectorToArgv(const std::vector<std::string>& args) {
  const char** argv = new const char*[args.size() + 1];
  for (size_t i = 0; i < args.size(); ++i) argv[i] = args[i].c_str();
  argv[args.size()] = nullptr;
  return argv;
}

class SocketTamsoServerStartup : public TamsoServerStartup {
 public:
  explicit SocketTamsoServerStartup(int fd) : fd_(fd) {}
  ~SocketTamsoServerStartup() override { close(fd_); }

  // The daemon keeps its end open across the exec, so any event on ours
  // (end of file, data, an error) means the server is gone.
  bool IsStillAlive() override {
    struct pollfd pfd;
    pfd.fd = fd_;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int result;
    do {
      result = poll(&pfd, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result == 0;
  }

 private:
  const int fd_;
};

}  // namespace

TamsoServerStartup::~TamsoServerStartup() {}

void ExecuteProgram(const std::string& exe,
                    const std::vector<std::string>& args_vector) {
  if (!GetEnv("VERBOSE_TAMSO_CLIENT").empty()) {
    std::string args;
    for (const std::string& arg : args_vector) args += arg + " ";
    fprintf(stderr, "Invoking binary %s in %s:\n  %s\n", exe.c_str(),
            tamso_util::GetCwd().c_str(), args.c_str());
  }
  execv(exe.c_str(),
        const_cast<char* const*>(ConvertStringVectorToArgv(args_vector)));
}

void ExecuteDaemon(const std::string& exe,
                   const std::vector<std::string>& args_vector,
                   const std::string& daemon_output,
                   const std::string& server_dir,
                   TamsoServerStartup** server_startup) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) {
    tamso_util::pdie(INTERNAL_ERROR, "socket creation failed");
  }
  // Our end must not leak into programs we start later.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);

  const char* daemon_output_chars = daemon_output.c_str();
  const char* exe_chars = exe.c_str();
  std::vector<char*> argv = ArgvOf(args_vector);

  pid_t child = ForkOrDie();
  if (child == 0) {
    close(fds[0]);
    Daemonize(daemon_output_chars);
    CloseInheritedDescriptors(fds[1]);
    int32_t pid = getpid();
    WriteToFdWithRetryEintr(fds[1], &pid, sizeof(pid),
                            "cannot communicate server PID to client");
    char ack;
    ReadFromFdWithRetryEintr(
        fds[1], &ack, 1,
        "cannot get PID file write acknowledgement from client");
    execv(exe_chars, argv.data());
    DieAfterFork("Cannot execute daemon");
  }

  close(fds[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }

  int32_t server_pid;
  ReadFromFdWithRetryEintr(fds[0], &server_pid, sizeof(server_pid),
                           "cannot read server PID from server");
  std::string pid_file = tamso_util::JoinPath(server_dir, kServerPidFile);
  if (!tamso_util::WriteFile(ToString(server_pid), pid_file, 0755)) {
    tamso_util::pdie(INTERNAL_ERROR, "cannot write PID file");
  }
  WriteSystemSpecificProcessIdentifier(server_dir, server_pid);
  WriteToFdWithRetryEintr(fds[0], "a", 1,
                          "cannot notify server about having written PID file");
  *server_startup = new SocketTamsoServerStartup(fds[0]);
}

std::string RunProgram(const std::string& exe,
                       const std::vector<std::string>& args_vector) {
  int fds[2];
  if (pipe(fds) < 0) {
    tamso_util::pdie(INTERNAL_ERROR, "pipe creation failed");
  }
  const char* exe_chars = exe.c_str();
  std::vector<char*> argv = ArgvOf(args_vector);

  pid_t child = ForkOrDie();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    if (fds[1] > STDERR_FILENO) close(fds[1]);
    execv(exe_chars, argv.data());
    DieAfterFork("Failed to run program");
  }

  close(fds[1]);
  std::string result;
  bool read_ok = tamso_util::ReadFrom(fds[0], &result, 0);
  int read_errno = errno;
  close(fds[0]);
  // Reap it so that no zombie is left behind; its status is of no interest.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!read_ok) {
    errno = read_errno;
    tamso_util::pdie(INTERNAL_ERROR, "Cannot read subprocess output");
  }
  return result;
}

int GetServerPid(const std::string& server_dir) {
  std::string content;
  int pid;
  if (ReadServerFile(server_dir, kServerPidFile, &content, 32) !=
          SERVER_FILE_OK ||
      !tamso_util::safe_strto32(content, &pid)) {
    return -1;
  }
  return pid;
}

}  // namespace tamso
