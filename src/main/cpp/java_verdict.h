// The launcher's memory of a Java runtime that passed the version check.
//
// Asking "java -version" starts a JVM, which costs more than all the rest
// of a warm invocation. So a passed check is kept in the server directory,
// whose files the launcher believes only when nobody else can have written
// them, together with everything the verdict depends on: the minimum
// version, the installation, the Java executable (its path, every link on
// the way to it, and the file itself: device, inode, size, times, mode), the
// Java home, and its lib/modules, lib/server/libjvm.so and lib/jvm.cfg. Any
// difference there asks Java again. A failed check is never kept, so a
// too-old or undetectable Java fails the same way on every run.

#ifndef VELTO_SRC_MAIN_CPP_JAVA_VERDICT_H_
#define VELTO_SRC_MAIN_CPP_JAVA_VERDICT_H_

#include <string>

namespace tamso {

// What a verdict about `java_exe` (in `java_home`, against
// `minimum_version`, for the installation `install_md5`) depends on; empty
// when the executable cannot be examined, and then no verdict is kept.
std::string JavaVerdictKey(const std::string& java_exe,
                           const std::string& java_home,
                           const std::string& minimum_version,
                           const std::string& install_md5);

// Whether `server_dir` holds a trusted verdict for exactly `key`.
bool HasJavaVerdict(const std::string& server_dir, const std::string& key);

// Keeps a passed check for `key` in `server_dir`, creating the directory
// (mode 0700) when `create_dir` is set and it is missing. Written under a
// private name and renamed into place, so that a reader sees a whole
// verdict or none, and launchers writing at once only replace one another's
// equal verdicts. Best effort: a verdict that cannot be kept means only
// that the next run asks Java again.
void KeepJavaVerdict(const std::string& server_dir, const std::string& key,
                     bool create_dir);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_JAVA_VERDICT_H_
