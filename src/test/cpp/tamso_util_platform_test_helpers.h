// Helpers shared by the platform tests: running a function in a forked child
// with a deadline, dropping privileges there, and reading a file whole. Scratch
// directories and bounded polling come from the common test support.

#ifndef VELTO_SRC_TEST_CPP_TAMSO_UTIL_PLATFORM_TEST_HELPERS_H_
#define VELTO_SRC_TEST_CPP_TAMSO_UTIL_PLATFORM_TEST_HELPERS_H_

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/cpp/test_support/wait.h"

namespace tamso_test {

struct ChildResult {
  std::string value;  // what the function returned
  std::string err;    // what the child wrote to stderr
  int status = -1;    // as from waitpid
  bool timed_out = false;

  bool Exited(int code) const {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
};

// Runs `fn` in a forked child, whose stderr is captured; its returned string
// comes back through a pipe. The child is killed if it outlives the deadline.
inline ChildResult RunInChild(const std::function<std::string()>& fn,
                              int timeout_ms = 20000) {
  ChildResult result;
  int value_pipe[2];
  int err_pipe[2];
  if (pipe(value_pipe) != 0 || pipe(err_pipe) != 0) return result;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(value_pipe[0]);
    close(err_pipe[0]);
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[1]);
    std::string value = fn();
    const char* p = value.data();
    size_t left = value.size();
    while (left > 0) {
      ssize_t n = write(value_pipe[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= n;
    }
    _exit(0);
  }
  close(value_pipe[1]);
  close(err_pipe[1]);
  struct pollfd fds[2] = {{value_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.value, &result.err};
  int open_fds = 2;
  int64_t deadline = NowMs() + timeout_ms;
  while (open_fds > 0) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (result.timed_out) kill(pid, SIGKILL);
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// The whole content of `path`; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Drops to the unprivileged user "nobody" (65534); false if that fails.
inline bool DropPrivileges() {
  return setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TAMSO_UTIL_PLATFORM_TEST_HELPERS_H_
