// The exclusive lock on an output base. A POSIX record lock: the system
// drops it whenever its holder ends, however it ends.

#include "src/main/cpp/tamso_util_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/unique_fd.h"

namespace tamso {

using tamso_exit_code::COMMAND_LINE_ERROR;
using tamso_exit_code::ENVIRONMENT_ERROR;

TamsoLock::~TamsoLock() { ReleaseLock(this); }

TamsoLock::TamsoLock(TamsoLock&& other) noexcept : lock_fd(other.lock_fd) {
  other.lock_fd = -1;
}

TamsoLock& TamsoLock::operator=(TamsoLock&& other) noexcept {
  if (this != &other) {
    ReleaseLock(this);
    lock_fd = other.lock_fd;
    other.lock_fd = -1;
  }
  return *this;
}

namespace {

// Others that respect the lock take this same region, not the whole file.
struct flock LockRequest() {
  struct flock request;
  memset(&request, 0, sizeof(request));
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 4096;
  return request;
}

}  // namespace

uint64_t AcquireLock(const std::string& output_base, bool batch_mode,
                     bool block, TamsoLock* lock) {
  // Taken again, the old descriptor would be left open; closed after the
  // new one is locked, it would drop the new lock too.
  ReleaseLock(lock);
  std::string lockfile = tamso_util::JoinPath(output_base, "lock");
  // The holder's details are written into the file: never through a link
  // someone put in its place, whose target would be overwritten.
  int lockfd = open(lockfile.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW, 0644);
  if (lockfd < 0) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "cannot open lockfile '%s' for writing",
                     lockfile.c_str());
  }
  // In batch mode the JVM that replaces us inherits the lock.
  if (!batch_mode && fcntl(lockfd, F_SETFD, FD_CLOEXEC) == -1) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "fcntl(F_SETFD) failed for lockfile");
  }

  struct flock request = LockRequest();

  uint64_t wait_time = 0;
  if (fcntl(lockfd, F_SETLK, &request) == -1) {
    if (errno != EACCES && errno != EAGAIN) {
      tamso_util::pdie(ENVIRONMENT_ERROR, "unexpected result from F_SETLK");
    }
    struct flock probe = request;
    probe.l_pid = 0;
    if (fcntl(lockfd, F_GETLK, &probe) == -1) {
      tamso_util::pdie(ENVIRONMENT_ERROR, "unexpected result from F_GETLK");
    }
    if (!block) {
      tamso_util::die(COMMAND_LINE_ERROR,
                      "Another command is running (pid=%d). Exiting "
                      "immediately.",
                      probe.l_pid);
    }
    fprintf(stderr,
            "Another command is running (pid = %d).  Waiting for it to "
            "complete...",
            probe.l_pid);
    fflush(stderr);

    uint64_t start = GetMillisecondsMonotonic();
    int result;
    do {
      result = fcntl(lockfd, F_SETLKW, &request);
    } while (result == -1 && errno == EINTR);
    int saved_errno = errno;
    fputc('\n', stderr);
    fflush(stderr);
    if (result == -1) {
      errno = saved_errno;
      tamso_util::pdie(ENVIRONMENT_ERROR, "couldn't acquire file lock");
    }
    wait_time = GetMillisecondsMonotonic() - start;
  }

  // For people and tools only; who holds the lock is asked of the system.
  // Written over the old text, and cut only where that was longer: a
  // truncation to zero frees the file's block and the write allocates it
  // again, which cost more than the rest of the lock step together. The
  // file ends up with the same bytes either way.
  const char* tty = ttyname(STDIN_FILENO);
  std::string content = "owner=launcher\npid=" + std::to_string(getpid()) +
                        "\ntty=" + (tty != nullptr ? tty : "") + "\n";
  struct stat old_text;
  const bool longer = fstat(lockfd, &old_text) != 0 ||
                      old_text.st_size > static_cast<off_t>(content.size());
  if (pwrite(lockfd, content.data(), content.size(), 0) < 0) {
    // A failed write changes nothing: the lock is held either way.
  }
  if (longer && ftruncate(lockfd, static_cast<off_t>(content.size())) == -1) {
    // A stale tail is harmless, as above.
  }

  lock->lock_fd = lockfd;
  return wait_time;
}

bool TryAcquireLock(const std::string& output_base, TamsoLock* lock) {
  ReleaseLock(lock);
  const std::string lockfile = tamso_util::JoinPath(output_base, "lock");
  tamso_util::UniqueFd fd(
      open(lockfile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct flock request = LockRequest();
  if (fcntl(fd.get(), F_SETLK, &request) == -1) return false;
  lock->lock_fd = fd.Release();
  return true;
}

void ReleaseLock(TamsoLock* lock) {
  if (lock->lock_fd < 0) return;
  close(lock->lock_fd);
  lock->lock_fd = -1;
}

}  // namespace tamso
