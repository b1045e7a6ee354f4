#ifndef VELTO_SRC_MAIN_CPP_UTIL_SCOPED_THREAD_H_
#define VELTO_SRC_MAIN_CPP_UTIL_SCOPED_THREAD_H_

#include <functional>
#include <thread>
#include <utility>

namespace tamso_util {

// A thread that lives no longer than the scope that started it: leaving the
// scope, by whatever return, tells it to stop and joins it. A std::thread
// still joinable when it is destroyed ends the process.
class ScopedThread {
 public:
  // Runs `body` on a new thread; `stop`, called on this one, is what makes
  // `body` return.
  ScopedThread(std::function<void()> body, std::function<void()> stop)
      : stop_(std::move(stop)), thread_(std::move(body)) {}
  ~ScopedThread() { StopAndJoin(); }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;

  // Tells the thread to stop and waits for it to end; later calls do
  // nothing.
  void StopAndJoin() {
    if (!thread_.joinable()) return;
    stop_();
    thread_.join();
  }

 private:
  const std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace tamso_util

#endif  // VELTO_SRC_MAIN_CPP_UTIL_SCOPED_THREAD_H_
