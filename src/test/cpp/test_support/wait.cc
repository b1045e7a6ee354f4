/*
 * Polls a condition against the monotonic clock, so setting the wall clock does not change how
 * long a wait lasts.
 */
#include "src/test/cpp/test_support/wait.h"

#include <time.h>

namespace tamso_test {

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms,
             int interval_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (true) {
    // Checked first, so a timeout of 0 still gets one try.
    if (condition()) return true;
    if (NowMs() > deadline) return false;
    struct timespec ts = {interval_ms / 1000, (interval_ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace tamso_test
