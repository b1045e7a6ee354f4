// The class-data archive of the server's own classes, made by the first
// server of an install base (ClassArchive.java) and named on the command line
// of every server and batch JVM on the embedded runtime.
//
// The JVM trusts what it maps: an archive cut short crashes it, another
// file at the archive's place stops it, and one made for another jar makes it
// warn on standard output, which in batch mode is the command's. So the
// archive's name carries what the JVM checks it against, and the launcher
// lets a JVM see at that name only a sound archive of the user's own, or
// nothing, in which case the JVM uses its runtime's archive alone.

#ifndef VELTO_SRC_MAIN_CPP_CLASS_ARCHIVE_H_
#define VELTO_SRC_MAIN_CPP_CLASS_ARCHIVE_H_

#include <string>

namespace tamso {

// The directory in the install base that holds the archive, the lock of its
// makers and their temporary files; removing the install base removes it.
inline constexpr char kClassArchiveDir[] = "class_archive";

// The header format of the runtime's own archive at `base_archive` when it
// is one this launcher can check archives of (that of JDK 17); else 0.
int RuntimeArchiveFormat(const std::string& base_archive);

// "<install base>/class_archive/<key>.jsa": the key is an MD5 of the paths,
// sizes and times of `jar` and `base_archive`, which the JVM compares with
// those recorded in an archive before it uses it. Empty when either cannot
// be examined.
std::string ClassArchivePath(const std::string& install_base,
                             const std::string& jar,
                             const std::string& base_archive);

enum ClassArchiveState {
  CLASS_ARCHIVE_ABSENT = 0,
  CLASS_ARCHIVE_SOUND = 1,
  // Anything else at that name: not a regular file, not the effective
  // user's, writable by others, not an archive on top of a runtime archive of
  // `format`, or shorter than the regions its header names.
  CLASS_ARCHIVE_UNSOUND = 2,
};

// Judges the file at `path` (a link is not followed) from its header.
ClassArchiveState CheckClassArchive(const std::string& path, int format);

// The flag that names the runtime's archive and the server's on top of it,
// "-XX:SharedArchiveFile=<base archive>:<archive>", for a JVM of the
// runtime at `java_home`; the same from run to run, whether the server's
// archive exists yet or not. An unsound file at the archive's name is removed
// first. Empty when there is no runtime archive of a format this launcher
// knows, when a path holds the flag's separator, or when an unsound file
// cannot be removed: the JVM then starts without it.
std::string ClassArchiveFlag(const std::string& java_home,
                             const std::string& install_base,
                             const std::string& jar);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_CLASS_ARCHIVE_H_
