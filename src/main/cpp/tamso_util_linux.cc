// Linux-only queries: our own executable, file-system type, scheduling, and
// the identity of the server process as /proc shows it.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/main/cpp/server_files.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/unique_fd.h"

namespace tamso_util {

int sys_ioprio_set(int which, int who, int ioprio) {
  return static_cast<int>(syscall(SYS_ioprio_set, which, who, ioprio));
}

}  // namespace tamso_util

namespace tamso {

using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::INTERNAL_ERROR;

namespace {

// The fields of a stat file that follow the command name. The name is in
// parentheses and may hold spaces or parentheses itself, so the split starts
// after the last ')'. Field 3 (the state) is element 0.
bool StatFieldsAfterName(const std::string& content,
                         std::vector<std::string>* fields) {
  size_t close = content.rfind(')');
  if (close == std::string::npos) return false;
  *fields = tamso_util::Split(content.substr(close + 1), ' ');
  return true;
}

// The state letter and the start time of `pid` from one reading of its stat
// file, so that both describe the same moment: read apart, a zombie reaped
// in between passes for a live process. False when it cannot be read.
bool ReadStateAndStartTime(const std::string& pid, std::string* state,
                           std::string* start_time) {
  std::string path = "/proc/" + pid + "/stat";
  std::string content;
  if (!tamso_util::ReadFile(path, &content)) return false;
  std::vector<std::string> fields;
  // Field 22, the start time, is the 20th after the command name.
  if (!StatFieldsAfterName(content, &fields) || fields.size() < 20) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "Format of stat file at %s is unknown",
                     path.c_str());
  }
  *state = fields[0];
  *start_time = fields[19];
  return true;
}

// What follows up to the end of this namespace may run in a signal handler:
// system calls and stack buffers only.

// Writes the decimal digits of `value` (>= 0) at `out`; returns the end.
char* AppendDecimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Parses the state letter and the process group from a stat file's bytes.
bool ParseStateAndGroup(const char* buf, ssize_t len, char* state, long* pgrp) {
  ssize_t close = -1;
  for (ssize_t i = 0; i < len; ++i) {
    if (buf[i] == ')') close = i;
  }
  // ") S ppid pgrp ": state at close+2, then two numbers.
  ssize_t i = close + 2;
  if (close < 0 || i >= len) return false;
  *state = buf[i];
  int field = 0;  // 0 = state, 1 = ppid, 2 = pgrp
  long value = 0;
  for (++i; i < len; ++i) {
    if (buf[i] == ' ') {
      if (field == 2) break;
      ++field;
      value = 0;
    } else if (field == 2 && buf[i] >= '0' && buf[i] <= '9') {
      value = value * 10 + (buf[i] - '0');
    }
  }
  if (field != 2) return false;
  *pgrp = value;
  return true;
}

// Whether any process of group `pgid` has not yet died. Zombies do not
// count: they are dead, and their parent may never reap them (an init that
// does not reap, for one), so waiting for them would only time out.
bool GroupHasLiveMember(pid_t pgid) {
  const tamso_util::UniqueFd dir(
      open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return true;  // Cannot tell; trust the signal-0 probe.
  alignas(8) char entries[4096];
  bool live = false;
  while (!live) {
    long n = syscall(SYS_getdents64, dir.get(), entries, sizeof(entries));
    if (n <= 0) break;
    for (long off = 0; off < n && !live;) {
      struct dirent64* entry =
          reinterpret_cast<struct dirent64*>(entries + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      long pid = 0;
      bool numeric = name[0] != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (!numeric) continue;
      char path[64] = "/proc/";
      char* end = AppendDecimal(path + 6, pid);
      memcpy(end, "/stat", 6);
      const tamso_util::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) continue;  // Gone meanwhile.
      char stat[1024];
      const ssize_t len = read(fd.get(), stat, sizeof(stat));
      char state;
      long pgrp;
      if (len > 0 && ParseStateAndGroup(stat, len, &state, &pgrp) &&
          pgrp == pgid && state != 'Z' && state != 'X') {
        live = true;
      }
    }
  }
  return live;
}

bool GroupExists(pid_t pgid) {
  return killpg(pgid, 0) == 0 && GroupHasLiveMember(pgid);
}

void SleepOneSecond() {
  struct timespec left = {1, 0};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace

std::string GetSelfPath() {
  char buffer[4096];
  ssize_t bytes = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (bytes == static_cast<ssize_t>(sizeof(buffer))) {
    errno = ENAMETOOLONG;
    bytes = -1;
  }
  if (bytes == -1) {
    tamso_util::pdie(INTERNAL_ERROR, "error reading /proc/self/exe");
  }
  return std::string(buffer, bytes);
}

void WarnFilesystemType(const std::string& output_base) {
  struct statfs info = {};
  if (statfs(output_base.c_str(), &info) == -1) {
    tamso_util::PrintWarning(
        "couldn't get file system type information for '%s': %s",
        output_base.c_str(), strerror(errno));
    return;
  }
  if (info.f_type == 0x6969) {  // NFS_SUPER_MAGIC
    tamso_util::PrintWarning(
        "Output base '%s' is on NFS. This may lead to surprising failures "
        "and undetermined behavior.",
        output_base.c_str());
  }
}

void SetScheduling(bool batch_cpu_scheduling, int io_nice_level) {
  if (batch_cpu_scheduling) {
    struct sched_param param = {};
    param.sched_priority = 0;
    if (sched_setscheduler(0, SCHED_BATCH, &param) == -1) {
      tamso_util::pdie(INTERNAL_ERROR,
                       "sched_setscheduler(SCHED_BATCH) failed");
    }
  }
  if (io_nice_level >= 0) {
    const int IOPRIO_CLASS_BE = 2;
    const int IOPRIO_WHO_PROCESS = 1;
    if (tamso_util::sys_ioprio_set(IOPRIO_WHO_PROCESS, getpid(),
                                   (IOPRIO_CLASS_BE << 13) | io_nice_level) <
        0) {
      tamso_util::pdie(INTERNAL_ERROR,
                       "ioprio_set() with class %d and level %d failed",
                       IOPRIO_CLASS_BE, io_nice_level);
    }
  }
}

bool GetStartTime(const std::string& pid, std::string* start_time) {
  std::string state;
  return ReadStateAndStartTime(pid, &state, start_time);
}

void WriteSystemSpecificProcessIdentifier(const std::string& server_dir,
                                          int pid) {
  std::string pid_string = ToString(pid);
  std::string start_time;
  if (!GetStartTime(pid_string, &start_time)) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "Cannot get start time of process %s",
                     pid_string.c_str());
  }
  std::string path = tamso_util::JoinPath(server_dir, kServerStartTimeFile);
  if (!tamso_util::WriteFile(start_time, path, 0755)) {
    tamso_util::pdie(ENVIRONMENT_ERROR,
                     "Cannot write start time in server dir %s",
                     server_dir.c_str());
  }
}

bool VerifyServerProcess(int pid, const std::string& output_base,
                         const std::string& /* install_base */) {
  std::string state, start_time;
  if (!ReadStateAndStartTime(ToString(pid), &state, &start_time)) return false;
  // A dead server whose parent has not reaped it is still dead.
  if (state == "Z" || state == "X") return false;
  std::string recorded;
  switch (
      ReadServerFile(ServerDir(output_base), kServerStartTimeFile, &recorded)) {
    case SERVER_FILE_OK:
      return recorded == start_time;
    case SERVER_FILE_UNREADABLE:
      // Nothing recorded: a live process is taken at its word.
      return true;
    case SERVER_FILE_UNTRUSTED:
      break;
  }
  // Whoever planted it may have copied another process's start time; a
  // kill must never follow from it.
  return false;
}

bool VerifyRecordedServerProcess(int pid, const std::string& output_base) {
  if (pid <= 0) return false;
  std::string recorded;
  if (ReadServerFile(ServerDir(output_base), kServerStartTimeFile, &recorded) !=
      SERVER_FILE_OK) {
    return false;
  }
  // The owner and the stat file through one handle on the process, so that
  // both are of the same process even if the number is reused meanwhile.
  const std::string proc = "/proc/" + ToString(pid);
  const tamso_util::UniqueFd dir(
      open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir.valid() || fstat(dir.get(), &st) != 0 || st.st_uid != geteuid()) {
    return false;
  }
  const tamso_util::UniqueFd fd(
      openat(dir.get(), "stat", O_RDONLY | O_CLOEXEC));
  std::string content;
  std::vector<std::string> fields;
  return fd.valid() && tamso_util::ReadFrom(fd.get(), &content) &&
         StatFieldsAfterName(content, &fields) && fields.size() >= 20 &&
         fields[0] != "Z" && fields[0] != "X" && fields[19] == recorded;
}

bool KillServerProcess(int pid) {
  // killpg(0) and killpg(-1) would hit our own group or everything.
  if (pid <= 0) return true;
  killpg(pid, SIGKILL);
  for (int check = 0;; ++check) {
    if (!GroupExists(pid)) return true;
    if (check == 10) break;
    SleepOneSecond();
  }
  tamso_util::die(ENVIRONMENT_ERROR,
                  "Attempted to kill stale tamso server process (pid=%d) "
                  "using SIGKILL, but it did not die in a timely fashion.",
                  pid);
}

std::string GetProcessCWD(int pid) {
  char buffer[4096];
  std::string link = "/proc/" + ToString(pid) + "/cwd";
  ssize_t bytes = readlink(link.c_str(), buffer, sizeof(buffer));
  if (bytes == -1) return "";
  return std::string(buffer, bytes);
}

}  // namespace tamso
