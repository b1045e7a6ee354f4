/*
 * Looks up processes and threads through Linux's /proc, so that tests can check on what they
 * started and clean it up. One reader parses a process's stat file; the listing calls it for each
 * numeric entry, and the ownership check walks parent links through that listing. Everything here
 * is a snapshot: processes may end between two reads, so entries that can't be parsed are skipped.
 */
#include "src/test/cpp/test_support/processes.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "src/test/cpp/test_support/slurp.h"

namespace tamso_test {

bool ReadProcess(pid_t pid, ProcessInfo* info) {
  // Searching for the last ")" gets past any in the name: in "7 (a) b) S 1 7 7" the state is still
  // read as S.
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold anything, parentheses and spaces too.
  const size_t paren = stat.rfind(')');
  int ppid, pgrp, session;
  char state;
  unsigned long long start_time;  // NOLINT(runtime/int): as scanf has it
  // Fields 3 to 6, then the start time, field 22.
  if (paren == std::string::npos ||
      sscanf(stat.c_str() + paren + 1,
             " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s"
             " %*s %*s %*s %llu",
             &state, &ppid, &pgrp, &session, &start_time) != 5) {
    // Skipped fields don't count towards the 5 conversions. `info` is untouched on failure.
    return false;
  }
  info->pid = pid;
  info->state = state;
  info->ppid = ppid;
  info->pgrp = pgrp;
  info->session = session;
  info->start_time = std::to_string(start_time);
  return true;
}

// Process numbers get reused, so number and start time together identify a process. The result is
// empty when the process can't be read, and two such results compare equal.
std::string StartTimeOf(pid_t pid) {
  ProcessInfo info;
  return ReadProcess(pid, &info) ? info.start_time : "";
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> result;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return result;
  while (const struct dirent* e = readdir(dir)) {
    char* end;
    const long pid = strtol(e->d_name, &end, 10);
    ProcessInfo info;
    // The end check drops names that aren't wholly numeric, such as "self".
    if (*end == '\0' && pid > 0 && ReadProcess(pid, &info)) {
      result.push_back(info);
    }
  }
  closedir(dir);
  return result;
}

std::vector<std::string> ThreadNames(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  std::vector<std::string> names;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // The kernel keeps at most 15 bytes of a thread's name, so longer names come back cut,
    // followed by a newline.
    std::string name = Slurp(tasks + e->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool IsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool any = false;
  bool all = true;
  while (const struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = Slurp(tasks + e->d_name + "/stat");
    const size_t paren = stat.rfind(')');
    // A thread that ended meanwhile has no state left; it does no work.
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    any = true;
    // The state letter follows ") ", hence the offset of 2. "T" is stopped by a signal, "t"
    // stopped by a tracer; one thread in another state makes the answer false.
    all = all && (stat[paren + 2] == 'T' || stat[paren + 2] == 't');
  }
  closedir(dir);
  // Without `any`, a process with no readable threads would pass as stopped.
  return any && all;
}

bool IsOursAndAlive(pid_t id) {
  if (id <= 0) return false;
  const pid_t self = getpid();
  // Filled completely before any walk, as a parent may be listed after its child.
  std::map<pid_t, pid_t> parent_of;
  std::vector<pid_t> live_members;
  for (const ProcessInfo& p : ListProcesses()) {
    parent_of[p.pid] = p.ppid;
    if ((p.pid == id || p.pgrp == id) && p.state != 'Z' && p.state != 'X') {
      live_members.push_back(p.pid);
    }
  }
  for (pid_t member : live_members) {
    pid_t up = parent_of[member];
    // Climbs towards init. If the test is 100, its child 200 a zombie and 300 a live child of 200
    // in group 200, asking for 200 goes 300, 200, 100 and succeeds. The step limit ends the walk
    // should reused numbers in the snapshot form a loop.
    for (size_t steps = 0; up > 1 && steps < parent_of.size(); ++steps) {
      if (up == self) return true;
      const auto parent = parent_of.find(up);
      if (parent == parent_of.end()) break;
      up = parent->second;
    }
  }
  return false;
}

// Checking descent first keeps the signal from a group whose number now belongs to strangers. True
// means a live member was found, not that the group is already gone.
bool KillGroupIfOurs(pid_t pgid) {
  if (!IsOursAndAlive(pgid)) return false;
  killpg(pgid, SIGKILL);
  return true;
}

}  // namespace tamso_test
