#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_WAIT_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_WAIT_H_

#include <stdint.h>

#include <functional>

namespace tamso_test {

// Milliseconds of the monotonic clock.
int64_t NowMs();

// Polls `condition` every `interval_ms` until it holds (true) or
// `timeout_ms` passes (false).
bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 10000,
             int interval_ms = 5);

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_WAIT_H_
