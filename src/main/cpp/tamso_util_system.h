// The questions the launcher puts to the operating system that are not about
// processes or the lock: environment, user, terminal, standard streams,
// clocks, the output root, scheduling and PATH lookups.

#ifndef VELTO_SRC_MAIN_CPP_TAMSO_UTIL_SYSTEM_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_UTIL_SYSTEM_H_

#include <cstdint>
#include <string>

namespace tamso {

// The default directory under which per-user output roots are made.
std::string GetOutputRoot();

// The value of HOME, or "".
std::string GetHomeDir();

// Absolute path of the running executable.
std::string GetSelfPath();

// `root` joined with the lowercase hex MD5 of `text`.
std::string GetHashedBaseDir(const std::string& root, const std::string& text);

// Creates the per-user output root, or makes sure the existing one is a
// directory owned by us and writable by nobody else; ends the process
// otherwise.
void CreateSecureOutputRoot(const std::string& path);

// Warns when `output_base` is on NFS or cannot be examined.
void WarnFilesystemType(const std::string& output_base);

// Nothing to do on this platform.
void ExcludePathFromBackup(const std::string& path);

// Lowers CPU and I/O priority; a negative `io_nice_level` leaves I/O alone.
void SetScheduling(bool batch_cpu_scheduling, int io_nice_level);

uint64_t GetMillisecondsMonotonic();
// CPU time consumed by this process.
uint64_t GetMillisecondsSinceProcessStart();

std::string GetProcessIdAsString();

// "" when unset.
std::string GetEnv(const std::string& name);
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// USER, else the password database; ends the process when neither knows.
std::string GetUserName();

// Standard output and error are a terminal that understands cursor control.
bool IsStandardTerminal();
bool IsEmacsTerminal();
int GetTerminalColumns();

// Unbuffers stdout/stderr and puts /dev/null on closed descriptors 0-2.
void SetupStdStreams();

// The first executable regular file called `executable` on PATH, or "".
std::string Which(const std::string& executable);

// JAVA_HOME, else two levels above the resolved javac on PATH.
std::string GetDefaultHostJavabase();

bool IsSharedLibrary(const std::string& filename);
bool CompareAbsolutePaths(const std::string& a, const std::string& b);
bool SymlinkDirectories(const std::string& target, const std::string& link);

// Identities on this platform.
std::string ConvertPath(const std::string& path);
// Part of the platform interface; nothing in the launcher passes a path list.
std::string ConvertPathList(const std::string& path_list);
std::string PathAsJvmFlag(const std::string& path);

}  // namespace tamso

namespace tamso_util {

// The raw ioprio_set system call.
int sys_ioprio_set(int which, int who, int ioprio);

}  // namespace tamso_util

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_UTIL_SYSTEM_H_
