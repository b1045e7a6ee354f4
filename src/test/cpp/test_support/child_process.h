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

// A forked child, leading a process group of its own, that runs `setup`
// (true when it could do what it was for) and then stays until it is ended:
// by End() or the destructor, which kill its group before reaping it, or
// after two minutes on its own. For a process that holds something (a lock,
// an open file) while a test looks.
class StandingChild {
 public:
  explicit StandingChild(const std::function<bool()>& setup);
  ~StandingChild() { End(); }
  StandingChild(const StandingChild&) = delete;
  StandingChild& operator=(const StandingChild&) = delete;

  // The child runs and its setup succeeded.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  void End();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A child that leads its own process group, runs `setup` and then waits
// until told to go (a byte or end of file on a pipe), or until it is
// killed. Killed and reaped with its whole group at destruction.
class GroupLeader {
 public:
  explicit GroupLeader(const std::function<std::string()>& setup = nullptr);
  ~GroupLeader();
  GroupLeader(const GroupLeader&) = delete;
  GroupLeader& operator=(const GroupLeader&) = delete;

  pid_t pid() const { return pid_; }
  // What `setup` returned; empty if the child died before it answered.
  const std::string& said() const { return said_; }
  // Waits (bounded) for its end; the status as from waitpid.
  int Reap();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool reaped_ = false;
  std::string said_;
};

// For use inside a child: become the unprivileged user "nobody" (65534),
// without root's supplementary groups. False when that is impossible.
bool DropPrivileges();

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_CHILD_PROCESS_H_
