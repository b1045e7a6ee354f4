#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_CHILD_PROCESS_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <type_traits>

namespace tamso_test {

// What a finished child process did, a forked body or a program the test
// ran: how it ended and what it wrote.
struct ChildResult {
  bool exited = false;    // ended through exit or _exit
  int exit_code = -1;     // valid when `exited`
  bool signaled = false;  // killed by a signal
  int signal = 0;         // valid when `signaled`
  bool timed_out = false;  // killed for running past its bound
  int status = -1;         // as from waitpid
  std::string out;
  std::string err;
  std::string value;  // what a body that answers with a string returned

  bool Exited(int code) const { return exited && exit_code == code; }
  // Sets how it ended from `status`, as from waitpid.
  void SetStatus(int wait_status);
};

namespace internal {
ChildResult RunChild(const std::function<std::string()>& body, int timeout_ms);
}  // namespace internal

// Runs `body` in a forked child, in a process group of its own, with stdout
// and stderr captured and their buffering left as the code under test sets
// it. A body that returns ends the child with status 0; what a body
// returning a string returned comes back as `value`. A child still running
// after `timeout_ms` is killed with its group, and so is whatever it left
// behind in that group.
template <typename Body>
ChildResult RunInChild(const Body& body, int timeout_ms = 20000) {
  return internal::RunChild(
      [&body]() -> std::string {
        if constexpr (std::is_void_v<decltype(body())>) {
          body();
          return std::string();
        } else {
          return body();
        }
      },
      timeout_ms);
}

// A forked child, leading a process group of its own, that runs a setup and
// then stays until it is ended: by End() or the destructor, which kill its
// group before reaping it, or when the test's process ends, or after two
// minutes on its own. For a process that holds something (a lock, an open
// file, its place in the process table) while a test looks.
//
// The setup returns either whether it could do what it was for (ready()),
// or a text for the test (said(); ready() once the child answered). Without
// one the child only stands.
class StandingChild {
 public:
  StandingChild() : StandingChild([] { return true; }) {}
  template <typename Setup>
  explicit StandingChild(const Setup& setup) {
    Start([&setup](std::string* said) -> bool {
      if constexpr (std::is_same_v<decltype(setup()), bool>) {
        return setup();
      } else {
        *said = setup();
        return true;
      }
    });
  }
  ~StandingChild() { End(); }
  StandingChild(const StandingChild&) = delete;
  StandingChild& operator=(const StandingChild&) = delete;

  // The child runs and its setup succeeded.
  bool ready() const { return ready_; }
  // What a setup that answers with a text returned; empty if the child died
  // before it answered.
  const std::string& said() const { return said_; }
  // The child's number, also once it is reaped (then no longer its own).
  pid_t pid() const { return pid_; }
  // Kills its group, then reaps it; nothing once it is reaped.
  void End();
  // Waits (bounded) for an end that the test brought about; the status as
  // from waitpid, -1 when it did not come.
  int Reap();

 private:
  void Start(const std::function<bool(std::string*)>& setup);

  pid_t pid_ = -1;
  int go_ = -1;  // its end of file tells the child that the test is gone
  bool reaped_ = false;
  bool ready_ = false;
  std::string said_;
};

// For use inside a child: become the unprivileged user "nobody" (65534),
// without root's supplementary groups. False when that is impossible.
bool DropPrivileges();

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_CHILD_PROCESS_H_
