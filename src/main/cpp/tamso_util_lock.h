// The exclusive lock on an output base, which serialises the launchers that
// share it.

#ifndef VELTO_SRC_MAIN_CPP_TAMSO_UTIL_LOCK_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_UTIL_LOCK_H_

#include <cstdint>
#include <string>

namespace tamso {

// The held lock, given up when the record goes out of scope. Moving hands
// the lock on and leaves the source empty. An exec keeps it held (batch
// mode relies on that), as does ending the process without unwinding.
// Closing any descriptor of the lock file drops the process's lock, so a
// process keeps at most one record per output base.
struct TamsoLock {
  TamsoLock() = default;
  ~TamsoLock();
  TamsoLock(TamsoLock&& other) noexcept;
  TamsoLock& operator=(TamsoLock&& other) noexcept;
  TamsoLock(const TamsoLock&) = delete;
  TamsoLock& operator=(const TamsoLock&) = delete;

  // The open lock file; -1 while nothing is held.
  int lock_fd = -1;
};

// Takes the exclusive lock on "lock" in `output_base`, waiting for it when
// `block` is set and ending the process otherwise. In batch mode the lock
// descriptor survives exec. A lock that `lock` already holds is given up
// first. Returns the milliseconds spent waiting.
uint64_t AcquireLock(const std::string& output_base, bool batch_mode,
                     bool block, TamsoLock* lock);

// Takes the lock of another output base for a moment, if nobody holds it:
// no waiting, and nothing created or written. False when it is held, or
// there is no lock file.
bool TryAcquireLock(const std::string& output_base, TamsoLock* lock);

// Drops the lock, if held.
void ReleaseLock(TamsoLock* lock);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_UTIL_LOCK_H_
