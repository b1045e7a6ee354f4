// The identity of the server process as /proc shows it: its recorded start
// time, the check against it, the forced kill, and its working directory.

#ifndef VELTO_SRC_MAIN_CPP_TAMSO_UTIL_IDENTITY_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_UTIL_IDENTITY_H_

#include <string>

namespace tamso {

// The kernel's start time of process `pid` (decimal text), exactly as
// written in /proc/PID/stat. False when the process cannot be looked at.
bool GetStartTime(const std::string& pid, std::string* start_time);

// Records the start time of `pid` as "server.starttime" in `server_dir`.
void WriteSystemSpecificProcessIdentifier(const std::string& server_dir,
                                          int pid);

// Whether `pid` is alive and is the server recorded under `output_base`.
bool VerifyServerProcess(int pid, const std::string& output_base,
                         const std::string& install_base);

// Stricter, for servers that no launcher of this run started, which are
// listed or stopped across output bases: `pid` must be alive, belong to the
// effective user and have exactly the start time recorded in the server
// directory of `output_base`; a missing record accepts nothing.
bool VerifyRecordedServerProcess(int pid, const std::string& output_base);

// Kills the process group led by `pid` and waits (about 10 seconds at most)
// for it to go away; ends the process if it does not. Returns true.
bool KillServerProcess(int pid);

// The working directory of `pid`, or "" when it cannot be read. A removed
// directory carries the kernel's " (deleted)" suffix.
std::string GetProcessCWD(int pid);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_UTIL_IDENTITY_H_
