#include "src/test/cpp/test_support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "src/test/cpp/test_support/wait.h"

namespace tamso_test {

namespace internal {

namespace {

void WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

ChildResult RunChild(const std::function<std::string()>& body, int timeout_ms) {
  ChildResult result;
  int pipes[3][2];  // stdout, stderr, the value
  for (int i = 0; i < 3; ++i) {
    if (pipe(pipes[i]) != 0) {
      for (int j = 0; j < i; ++j) {
        close(pipes[j][0]);
        close(pipes[j][1]);
      }
      result.err = "pipe failed";
      return result;
    }
  }
  fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(pipes[0][1], STDOUT_FILENO);
    dup2(pipes[1][1], STDERR_FILENO);
    for (int i = 0; i < 2; ++i) {
      close(pipes[i][0]);
      close(pipes[i][1]);
    }
    close(pipes[2][0]);
    const std::string value = body();
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    WriteAll(pipes[2][1], value);
    _exit(0);
  }
  for (int i = 0; i < 3; ++i) close(pipes[i][1]);
  if (pid < 0) {
    for (int i = 0; i < 3; ++i) close(pipes[i][0]);
    result.err = "fork failed";
    return result;
  }
  setpgid(pid, pid);  // also from here, so the group exists for killpg

  const int64_t deadline = NowMs() + timeout_ms;
  struct pollfd fds[3] = {{pipes[0][0], POLLIN, 0},
                          {pipes[1][0], POLLIN, 0},
                          {pipes[2][0], POLLIN, 0}};
  std::string* sinks[3] = {&result.out, &result.err, &result.value};
  int open_pipes = 3;
  while (open_pipes > 0) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    if (poll(fds, 3, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const struct pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  // The child is reaped only after its group is killed: until then its
  // zombie keeps the group's number from being given to another process,
  // which a late killpg would hit instead (tests run side by side).
  while (true) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) break;
    } else if (errno != EINTR) {
      break;
    }
    if (result.timed_out || NowMs() > deadline) {
      result.timed_out = true;
      break;
    }
    usleep(1000);
  }
  // Whatever the child left behind in its group goes too.
  killpg(pid, SIGKILL);
  if (result.timed_out) kill(pid, SIGKILL);  // also if it left the group
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.SetStatus(status);
  return result;
}

}  // namespace internal

void ChildResult::SetStatus(int wait_status) {
  status = wait_status;
  exited = WIFEXITED(wait_status);
  exit_code = exited ? WEXITSTATUS(wait_status) : -1;
  signaled = WIFSIGNALED(wait_status);
  signal = signaled ? WTERMSIG(wait_status) : 0;
}

namespace {

// Reads `size` bytes, waiting for them until `deadline`; false at end of
// file, on an error or past the deadline.
bool ReadFully(int fd, void* data, size_t size, int64_t deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    struct pollfd pfd = {fd, POLLIN, 0};
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    const int polled = poll(&pfd, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// How long a setup may take, and a killed child to be gone: bounds that
// only tell a hang.
const int kStandingChildBoundMs = 60000;

}  // namespace

void StandingChild::Start(const std::function<bool(std::string*)>& setup) {
  // Close-on-exec, so that a program a setup runs holds neither.
  int go[2], report[2];
  if (pipe2(go, O_CLOEXEC) != 0) return;
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(go[0]);
    close(go[1]);
    return;
  }
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    close(go[1]);
    close(report[0]);
    alarm(120);
    std::string said;
    const char ok = setup(&said) ? 'y' : 'n';
    const uint32_t size = static_cast<uint32_t>(said.size());
    // Framed, not ended by end of file: what the setup started may hold
    // the pipe open.
    internal::WriteAll(
        report[1],
        std::string(1, ok) +
            std::string(reinterpret_cast<const char*>(&size), sizeof(size)) +
            said);
    char c;
    while (read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(go[0]);
  close(report[1]);
  if (pid_ > 0) {
    setpgid(pid_, pid_);  // also from here, so the group exists for killpg
    go_ = go[1];
    const int64_t deadline = NowMs() + kStandingChildBoundMs;
    char ok = 0;
    uint32_t size = 0;
    if (ReadFully(report[0], &ok, 1, deadline) &&
        ReadFully(report[0], &size, sizeof(size), deadline)) {
      std::string said(size, '\0');
      if (ReadFully(report[0], &said[0], size, deadline)) {
        ready_ = ok == 'y';
        said_ = said;
      }
    }
  } else {
    close(go[1]);
  }
  close(report[0]);
}

void StandingChild::End() {
  ready_ = false;
  if (pid_ > 0 && !reaped_) {
    // Not reaped yet, so the group and the pid are still the child's.
    killpg(pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Reap();
  }
  if (go_ >= 0) close(go_);
  go_ = -1;
}

int StandingChild::Reap() {
  if (pid_ <= 0 || reaped_) return -1;
  int status = -1;
  reaped_ = WaitFor(
      [&] {
        const pid_t reaped = waitpid(pid_, &status, WNOHANG);
        return reaped == pid_ || (reaped < 0 && errno == ECHILD);
      },
      kStandingChildBoundMs);
  return status;
}

bool DropPrivileges() {
  const gid_t nobody_group = 65534;
  const uid_t nobody = 65534;
  return setgroups(0, nullptr) == 0 && setgid(nobody_group) == 0 &&
         setuid(nobody) == 0;
}

}  // namespace tamso_test
