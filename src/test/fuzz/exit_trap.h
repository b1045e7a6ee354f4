// Turns the launcher's error exits into a normal return of a fuzz target.
//
// The launcher answers bad input with tamso_util::die or pdie, which print a
// message and call exit(): a legitimate outcome, not a finding. The fuzz
// binaries are linked with -Wl,--wrap=exit; while RunTrappingExit runs its
// body, an exit() on that thread throws instead, so the stack unwinds back
// here and every destructor on the way runs. Crashes, aborts, assertion
// failures and sanitizer reports do not go through exit() and stay fatal.

#ifndef VELTO_SRC_TEST_FUZZ_EXIT_TRAP_H_
#define VELTO_SRC_TEST_FUZZ_EXIT_TRAP_H_

namespace velto_fuzz {

namespace internal {

struct ExitTrapped {
  int status;
};

void BeginTrap();
void EndTrap(bool exited, int status);

}  // namespace internal

// Runs `body`. Returns true when it ended in exit(), with the status in
// *exit_status; an exit(0) inside it is reported as a finding (a failure
// that claims success).
template <typename Body>
bool RunTrappingExit(Body body, int* exit_status) {
  internal::BeginTrap();
  bool exited = false;
  int status = 0;
  try {
    body();
  } catch (const internal::ExitTrapped& trapped) {
    exited = true;
    status = trapped.status;
  }
  internal::EndTrap(exited, status);
  if (exit_status != nullptr) *exit_status = status;
  return exited;
}

// From now on, memory allocated inside a trapped body that is still held
// when the body ends in exit() is released: raw allocations of the frames
// that exit() cut short, which would otherwise count as leaks. Call it once
// the target has warmed up, after every lazily built static exists.
void ReleaseOrphansOfExit();

// Prints the message and aborts: a harness check that failed.
[[noreturn]] void Fail(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace velto_fuzz

#define FUZZ_CHECK(condition)                                           \
  do {                                                                  \
    if (!(condition)) {                                                 \
      ::velto_fuzz::Fail("%s:%d: check failed: %s", __FILE__, __LINE__, \
                         #condition);                                   \
    }                                                                   \
  } while (false)

#endif  // VELTO_SRC_TEST_FUZZ_EXIT_TRAP_H_
