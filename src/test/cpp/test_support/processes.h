#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_PROCESSES_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_PROCESSES_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tamso_test {

// A process as its /proc stat file shows it.
struct ProcessInfo {
  pid_t pid = 0;
  char state = 0;  // "R", "S", "T", "Z", ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  // When it started, in clock ticks after boot: what the launcher records
  // as a server's start time.
  std::string start_time;
};

// The process `pid`; false when it is gone.
bool ReadProcess(pid_t pid, ProcessInfo* info);

// The start time of process `pid` as ProcessInfo has it; "" once it is gone.
std::string StartTimeOf(pid_t pid);

// Every process there is now.
std::vector<ProcessInfo> ListProcesses();

// The name of each thread of process `pid` (its tasks' "comm"), or none
// once it is gone.
std::vector<std::string> ThreadNames(pid_t pid);

// Whether every thread of process `pid` is stopped. A stop signal is taken
// by one thread, which then stops the others: until that thread has run, the
// rest go on with their work, after kill() has returned.
bool IsStopped(pid_t pid);

// Whether the process `id`, or a process of the group `id`, is alive and
// descends from this process. Once a process is reaped its number may go to
// a process of another test running beside this one, so a pid or group
// that a test recorded is only signalled while this holds.
bool IsOursAndAlive(pid_t id);

// Kills the group `pgid` with SIGKILL if it is ours; whether it was.
bool KillGroupIfOurs(pid_t pgid);

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_PROCESSES_H_
