#ifndef VELTO_SRC_TEST_CPP_UTIL_CHILD_PROCESS_H_
#define VELTO_SRC_TEST_CPP_UTIL_CHILD_PROCESS_H_

#include <functional>
#include <string>

namespace tamso_util_test {

// What a forked child did: how it ended and what it wrote.
struct ChildResult {
  bool exited = false;    // ended through exit or _exit
  int exit_code = -1;     // valid when `exited`
  bool signaled = false;  // killed by a signal
  int signal = 0;         // valid when `signaled`
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `body` in a forked child (its own process group) with stdout and
// stderr captured. A body that returns ends the child with status 0. A child
// still running after `timeout_ms` is killed with its group.
ChildResult RunInChild(const std::function<void()>& body,
                       int timeout_ms = 20000);

// For use inside a child: become the unprivileged user "nobody" (65534).
// Ends the child with status 99 when that is impossible.
void DropPrivileges();

}  // namespace tamso_util_test

#endif  // VELTO_SRC_TEST_CPP_UTIL_CHILD_PROCESS_H_
