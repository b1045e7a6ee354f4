#include "src/test/cpp/test_support/child_process.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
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

StandingChild::StandingChild(const std::function<bool()>& setup) {
  int ready[2];
  if (pipe(ready) != 0) return;
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    close(ready[0]);
    alarm(120);
    const char byte = setup() ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  if (pid_ > 0) {
    setpgid(pid_, pid_);  // also from here, so the group exists for killpg
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ready_ = n == 1 && byte == 'y';
  }
  close(ready[0]);
}

void StandingChild::End() {
  if (pid_ <= 0) return;
  // Not reaped yet, so the group and the pid are still the child's.
  killpg(pid_, SIGKILL);
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  ready_ = false;
}

GroupLeader::GroupLeader(const std::function<std::string()>& setup) {
  int go[2], report[2];
  if (pipe(go) != 0) return;
  if (pipe(report) != 0) {
    close(go[0]);
    close(go[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    close(go[1]);
    close(report[0]);
    std::string said = setup ? setup() : "";
    said += "\n";
    if (write(report[1], said.data(), said.size()) < 0) _exit(1);
    char c;
    while (read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(go[0]);
  close(report[1]);
  go_ = go[1];
  // Its setup report; end of file if it died.
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n') said_ += c;
  close(report[0]);
}

GroupLeader::~GroupLeader() {
  if (go_ >= 0) close(go_);
  // Not reaped, so the number is still its own.
  if (pid_ > 0 && !reaped_) {
    killpg(pid_, SIGKILL);
    Reap();
  }
}

int GroupLeader::Reap() {
  int status = -1;
  WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  reaped_ = true;
  return status;
}

bool DropPrivileges() {
  const gid_t nobody_group = 65534;
  const uid_t nobody = 65534;
  return setgroups(0, nullptr) == 0 && setgid(nobody_group) == 0 &&
         setuid(nobody) == 0;
}

}  // namespace tamso_test
