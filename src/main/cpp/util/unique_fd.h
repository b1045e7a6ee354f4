// The owner of an open file descriptor. Header-only on libc alone, its own
// target below util, so that the zip reader, which stands on zlib and not on
// util, holds its descriptor the same way.

#ifndef VELTO_SRC_MAIN_CPP_UTIL_UNIQUE_FD_H_
#define VELTO_SRC_MAIN_CPP_UTIL_UNIQUE_FD_H_

#include <errno.h>
#include <unistd.h>

namespace tamso_util {

// Closes `fd` and leaves errno as it was: what a caller reports is the
// failure that made it give up, not the close's.
inline void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// Holds one descriptor and closes it once, when it goes out of scope or is
// replaced, keeping errno. Moving hands the descriptor on and leaves the
// source empty. Not for code between fork and exec, which leaves through
// _exit and runs no destructor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned; -1 when there is none.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Hands the descriptor over unclosed to whoever takes it next (a DIR*, a
  // record that keeps an int).
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes what is held, keeping errno, and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) CloseKeepingErrno(fd_);
    fd_ = fd;
  }

  // Closes now and says how that went: 0, or -1 with errno set. For a
  // descriptor written to, whose last error may show only in its close.
  int Close() {
    const int fd = Release();
    return fd < 0 ? 0 : close(fd);
  }

 private:
  int fd_ = -1;
};

}  // namespace tamso_util

#endif  // VELTO_SRC_MAIN_CPP_UTIL_UNIQUE_FD_H_
