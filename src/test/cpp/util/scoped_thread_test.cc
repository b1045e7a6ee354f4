#include "src/main/cpp/util/scoped_thread.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"

namespace tamso_util {
namespace {

// A thread that waits for a byte on a pipe, a minute at most, as the cancel
// thread waits for its actions; the stop writes the byte.
class Waiter {
 public:
  Waiter() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Waiter() {
    close(fds_[0]);
    close(fds_[1]);
  }
  bool ok() const { return fds_[0] >= 0; }

  void Body() {
    struct pollfd pfd = {fds_[0], POLLIN, 0};
    const bool stopped = poll(&pfd, 1, 60000) == 1;
    // Late, so that a scope that did not wait for the end sees none.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended_by_stop_ = stopped;
    ended_ = true;
  }
  void Stop() {
    ++stops_;
    if (write(fds_[1], "s", 1) != 1) {
      // The body then ends at its bound, and the test says so.
    }
  }

  bool ended() const { return ended_; }
  bool ended_by_stop() const { return ended_by_stop_; }
  int stops() const { return stops_; }

 private:
  int fds_[2];
  std::atomic<bool> ended_{false};
  std::atomic<bool> ended_by_stop_{false};
  std::atomic<int> stops_{0};
};

// The shape of Communicate: a return in the middle, or the explicit stop at
// the end and then more work.
int LeaveScope(Waiter* waiter, bool leave_early) {
  ScopedThread thread([waiter] { waiter->Body(); },
                      [waiter] { waiter->Stop(); });
  if (leave_early) return 1;
  thread.StopAndJoin();
  if (!waiter->ended()) return -1;
  return 2;
}

// Had an early return skipped the join, std::thread would have ended the
// process; had it skipped the stop, the join would wait for the bound.
TEST(ScopedThreadTest, EveryWayOutStopsTheThreadOnceAndJoinsIt) {
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "an early return" : "the explicit stop");
    Waiter waiter;
    ASSERT_TRUE(waiter.ok());
    EXPECT_EQ(early ? 1 : 2, LeaveScope(&waiter, early));
    EXPECT_TRUE(waiter.ended());
    EXPECT_TRUE(waiter.ended_by_stop());
    EXPECT_EQ(1, waiter.stops());
  }
}

}  // namespace
}  // namespace tamso_util
