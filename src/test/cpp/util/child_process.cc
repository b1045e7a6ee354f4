/*
 * Runs a function in a forked child and collects its output and the way it ended, so that code
 * which exits or dies of a signal can be checked from the parent. The parent first drains two
 * pipes until both reach end of file, then polls for the child's end; one deadline covers both
 * phases. The privilege drop belongs inside the body, since a process cannot take it back.
 */
#include "src/test/cpp/util/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "src/test/cpp/test_support/wait.h"

namespace tamso_util_test {

using tamso_test::NowMs;

ChildResult RunInChild(const std::function<void()>& body, int timeout_ms) {
  ChildResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    result.err = "pipe failed";
    return result;
  }
  // fork copies unflushed text, which would then come out of both processes.
  fflush(stdout);
  fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // Unbuffered, because _exit does not flush stdio.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    body();
    std::cout.flush();
    std::cerr.flush();
    _exit(0);
  }
  // With its own write ends still open, the parent would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "fork failed";
    return result;
  }
  setpgid(pid, pid);  // also from here, so the group exists for killpg

  const int64_t deadline = NowMs() + timeout_ms;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const struct pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  int status = 0;
  // A child can close its outputs and run on, so this wait needs the deadline too.
  while (true) {
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) return result;
    if (result.timed_out || NowMs() > deadline) {
      result.timed_out = true;
      killpg(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(1000);
  }
  // Whatever the child left behind in its group goes too.
  killpg(pid, SIGKILL);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

void DropPrivileges() {
  const gid_t nobody_group = 65534;
  const uid_t nobody = 65534;
  // The user id goes last: without root, setgroups and setgid would fail.
  if (setgroups(0, nullptr) != 0 || setgid(nobody_group) != 0 ||
      setuid(nobody) != 0) {
    fprintf(stderr, "cannot drop privileges\n");
    _exit(99);
  }
}

}  // namespace tamso_util_test
