// Old install bases: their last use, and their removal once nothing has used
// them for a month.
//
// An install base's own modification time is its last use. A launcher that
// finds it more than a day old sets it to now, so a warm run writes nothing
// and the record is never more than a day behind; linking an output base to
// it, or moving an output base's link away from it, sets it too. An install
// base in "<output user root>/install" is removed, with what lies beside it
// ("<key>.jsa", "<key>.jsa.*", abandoned copies), only when all of these
// hold:
// - it is not the install base of the launcher that prunes;
// - its record is more than 30 days old;
// - no output base under the output user root has an "install" link to it;
// - no launcher on this machine holds its shared lock (every launcher holds
//   it from before its check of the install base until it ends);
// - no process of the user on this machine has a file below it mapped (the
//   executable among them) or open: a server's jar, a JVM, a batch JVM.
// On another host sharing the home directory the lock and the processes
// cannot be seen; there the link (a server's output base always links to
// its install base) and the daily record keep it. A pruned install base is
// first renamed to a copy name of this launcher, so that no one ever sees a
// half-removed one: a launcher finds it whole or extracts it again.

#ifndef VELTO_SRC_MAIN_CPP_INSTALL_BASE_PRUNING_H_
#define VELTO_SRC_MAIN_CPP_INSTALL_BASE_PRUNING_H_

#include <time.h>

#include <string>

namespace tamso {

// Unused for this long, an install base may be pruned.
inline constexpr time_t kUnusedInstallBaseSeconds = 30 * 24 * 3600;
// The most the record of an install base's use may lag behind.
inline constexpr time_t kInstallBaseUseRecordSeconds = 24 * 3600;

// Records that the install base open as `fd` is in use, if its record is
// more than a day off `now`. Returns whether it wrote the record.
bool RecordInstallBaseUse(int fd, time_t now);

// Removes the install bases beside `current` that nothing has used for 30
// days (see above), with what lies beside them. Does nothing unless
// `current` lies in "<output_user_root>/install": a directory the user
// chose is never searched.
void PruneInstallBases(const std::string& output_user_root,
                       const std::string& current, time_t now);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_INSTALL_BASE_PRUNING_H_
