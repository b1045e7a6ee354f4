// The launcher's view of the operating system: starting programs and the
// server daemon, the output-base lock, the identity of the server process,
// and the system queries (environment, terminal, user, clocks, paths).

#ifndef VELTO_SRC_MAIN_CPP_TAMSO_UTIL_PLATFORM_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_UTIL_PLATFORM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tamso {

// ---------------------------------------------------------------------------
// Process launching and the daemon handshake.

// A handle on a server that is being started.
class TamsoServerStartup {
 public:
  virtual ~TamsoServerStartup();
  // False once the server has gone away (or never came up).
  virtual bool IsStillAlive() = 0;
};

// Replaces the process with `exe`; `args_vector` includes argument 0.
// Returns only if the exec failed (errno set).
void ExecuteProgram(const std::string& exe,
                    const std::vector<std::string>& args_vector);

// Starts `exe` as a daemon in its own session and process group, with
// standard input from /dev/null and standard output and error going to
// `daemon_output`. The PID file and the start-time file are written into
// `server_dir` before the program runs. The caller owns `*server_startup`.
void ExecuteDaemon(const std::string& exe,
                   const std::vector<std::string>& args_vector,
                   const std::string& daemon_output,
                   const std::string& server_dir,
                   TamsoServerStartup** server_startup);

// Runs `exe` to completion and returns everything it wrote to standard
// output and standard error, interleaved as written.
std::string RunProgram(const std::string& exe,
                       const std::vector<std::string>& args_vector);

// The process id in "server.pid.txt" under `server_dir`, or -1.
int GetServerPid(const std::string& server_dir);

// ---------------------------------------------------------------------------
// Output-base lock.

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

// ---------------------------------------------------------------------------
// Server process identity.

// The kernel's start time of process `pid` (decimal text), exactly as
// written in /proc/PID/stat. False when the process cannot be looked at.
bool GetStartTime(const std::string& pid, std::string* start_time);

// Records the start time of `pid` as "server.starttime" in `server_dir`.
void WriteSystemSpecificProcessIdentifier(const std::string& server_dir,
                                          int pid);

// Whether `pid` is alive and is the server recorded under `output_base`.
bool VerifyServerProcess(int pid, const std::string& output_base,
                         const std::string& install_base);

// Kills the process group led by `pid` and waits (about 10 seconds at most)
// for it to go away; ends the process if it does not. Returns true.
bool KillServerProcess(int pid);

// The working directory of `pid`, or "" when it cannot be read. A removed
// directory carries the kernel's " (deleted)" suffix.
std::string GetProcessCWD(int pid);

// ---------------------------------------------------------------------------
// System queries and environment.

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
std::string ConvertPathList(const std::string& path_list);
std::string PathAsJvmFlag(const std::string& path);

}  // namespace tamso

namespace tamso_util {

// The raw ioprio_set system call.
int sys_ioprio_set(int which, int who, int ioprio);

}  // namespace tamso_util

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_UTIL_PLATFORM_H_
