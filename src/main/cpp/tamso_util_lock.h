// The exclusive lock on an output base, which serialises the launchers that
// share it.

#ifndef VELTO_SRC_MAIN_CPP_TAMSO_UTIL_LOCK_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_UTIL_LOCK_H_

#include <cstdint>
#include <string>

namespace tamso {

struct TamsoLock {
  int lock_fd = -1;
};

// Takes the exclusive lock on "lock" in `output_base`, waiting for it when
// `block` is set and ending the process otherwise. In batch mode the lock
// descriptor survives exec. Returns the milliseconds spent waiting.
uint64_t AcquireLock(const std::string& output_base, bool batch_mode,
                     bool block, TamsoLock* lock);

// Drops the lock.
void ReleaseLock(TamsoLock* lock);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_UTIL_LOCK_H_
