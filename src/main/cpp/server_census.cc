/*
 * Finds a user's live servers by walking the output user root and describes each from small files
 * in its server directory and from /proc. FindServers checks the root, lets the PID check alone
 * decide whether a directory counts, and then has Describe fill the record. A detail that is
 * missing or malformed keeps the record's default and does not drop the server.
 * RecordRestartReason writes the reason together with a PID, and Describe believes it only while
 * that PID is the server's. IsStillRunning repeats the PID check later, for callers about to act
 * on an old record.
 */
#include "src/main/cpp/server_census.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "src/main/cpp/install_base.h"
#include "src/main/cpp/server_files.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/main/cpp/tamso_util_process.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/unique_fd.h"

namespace tamso {

namespace {

// The build label inside every install base.
constexpr char kBuildLabelFile[] = "build-label.txt";

// Decimal digits only, no sign, no more than fit.
bool ParseDigits(const std::string& text, int64_t* value) {
  // Eighteen nines are below the int64_t maximum of about 9.22e18, so the loop cannot overflow.
  // *value is written only on success.
  if (text.empty() || text.size() > 18) return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

// Compared as 64-bit numbers, so 4294967297 does not wrap round to PID 1. A trailing newline makes
// the text fail, hence files that end in a PID must end with its last digit.
bool IsPidOf(const std::string& text, int pid) {
  int64_t value;
  return ParseDigits(text, &value) && value == pid;
}

// The value of the first `--name=` argument of a NUL-joined command line.
std::string ArgumentValue(const std::vector<std::string>& args,
                          const std::string& prefix) {
  // The prefix includes the "=". An absent argument and one with an empty value both give "".
  for (const std::string& arg : args) {
    if (tamso_util::starts_with(arg, prefix)) return arg.substr(prefix.size());
  }
  return "";
}

// The whole of a small /proc file, or "".
std::string ReadProcFile(const std::string& path) {
  std::string content;
  return tamso_util::ReadFile(path, &content, 4096) ? content : "";
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 10240000.
// The result is 0 when the process is gone.
uint64_t ResidentBytes(int pid) {
  std::vector<std::string> fields =
      tamso_util::Split(ReadProcFile("/proc/" + ToString(pid) + "/statm"), ' ');
  int64_t pages;
  return fields.size() > 1 && ParseDigits(fields[1], &pages)
             ? static_cast<uint64_t>(pages) * sysconf(_SC_PAGESIZE)
             : 0;
}

// From the kernel's start time, in clock ticks after boot.
int64_t UptimeSecs(const std::string& start_ticks) {
  std::string uptime = ReadProcFile("/proc/uptime");
  int64_t boot_secs;
  int64_t ticks;
  const long ticks_per_sec = sysconf(_SC_CLK_TCK);
  // The uptime is cut at its decimal point, since ParseDigits takes digits only. An unreadable
  // file gives an empty string, which fails here too.
  if (!ParseDigits(uptime.substr(0, uptime.find('.')), &boot_secs) ||
      !ParseDigits(start_ticks, &ticks) || ticks_per_sec <= 0) {
    return -1;
  }
  // With 5000 seconds since boot and 120000 ticks at 100 a second, the server started at 1200 and
  // is 3800 seconds old. The floor of 0 keeps a result from being mistaken for the -1 of
  // "unknown".
  return std::max<int64_t>(0, boot_secs - ticks / ticks_per_sec);
}

// The caller has verified `pid` already. The command line is read first, because the label is
// looked up in the install base it names.
void Describe(const std::string& output_base, int pid, ServerRecord* record) {
  const std::string server_dir = ServerDir(output_base);
  record->output_base = output_base;
  record->pid = pid;

  std::string cmdline;
  if (ReadServerFile(server_dir, kServerCmdlineFile, &cmdline) ==
      SERVER_FILE_OK) {
    std::vector<std::string> args = tamso_util::Split(cmdline, '\0');
    record->workspace = ArgumentValue(args, "--workspace_directory=");
    record->install_base = ArgumentValue(args, "--install_base=");
    record->install_key = ArgumentValue(args, "--install_md5=");
  }
  std::string label;
  if (!record->install_base.empty() &&
      ReadServerFile(GetEmbeddedBinariesRoot(record->install_base),
                     kBuildLabelFile, &label, 256) == SERVER_FILE_OK) {
    tamso_util::StripWhitespace(&label);
    record->release = label;
  }
  std::string activity;
  if (ReadServerFile(server_dir, kServerActivityFile, &activity, 64) ==
      SERVER_FILE_OK) {
    // The result can be ignored: on failure the activity is untouched and stays STATE_UNKNOWN.
    ParseServerActivity(activity, pid, &record->activity);
  }
  std::string reason;
  if (ReadServerFile(server_dir, kServerRestartReasonFile, &reason, 64) ==
      SERVER_FILE_OK) {
    // "new_options 4242" counts for PID 4242 only; a file left by an earlier server in this
    // directory is passed over.
    const size_t space = reason.find(' ');
    if (space != std::string::npos && IsPidOf(reason.substr(space + 1), pid)) {
      record->restart_reason = reason.substr(0, space);
    }
  }
  record->rss_bytes = ResidentBytes(pid);
  std::string start_time;
  if (ReadServerFile(server_dir, kServerStartTimeFile, &start_time, 64) ==
      SERVER_FILE_OK) {
    record->uptime_secs = UptimeSecs(start_time);
  }
}

}  // namespace

bool ParseServerActivity(const std::string& content, int pid,
                         ServerActivity* activity) {
  // "idle MILLIS PID": exactly two single spaces.
  const size_t first = content.find(' ');
  // In "idle 1700000000000 4242" the spaces are at 4 and 18. Without a first space the second
  // search is skipped, as npos + 1 would wrap to 0.
  const size_t second =
      first == std::string::npos ? first : content.find(' ', first + 1);
  if (second == std::string::npos ||
      content.find(' ', second + 1) != std::string::npos) {
    return false;
  }
  const std::string state = content.substr(0, first);
  int64_t since;
  if ((state != "idle" && state != "busy") ||
      !ParseDigits(content.substr(first + 1, second - first - 1), &since) ||
      !IsPidOf(content.substr(second + 1), pid)) {
    return false;
  }
  activity->state = state == "idle" ? STATE_IDLE : STATE_BUSY;
  activity->since_ms = since;
  return true;
}

bool FindServers(const std::string& output_user_root,
                 std::vector<ServerRecord>* servers, std::string* error) {
  servers->clear();
  // O_NOFOLLOW refuses a root that is itself a link. The descriptor is checked and then listed, so
  // both steps see the same directory even if the path changes in between.
  tamso_util::UniqueFd root(
      open(output_user_root.c_str(),
           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    if (errno == ENOENT) return true;
    *error = "cannot read the output user root '" + output_user_root +
             "': " + strerror(errno);
    return false;
  }
  // Whoever else may change it could have put anything there.
  if (!IsTrustedServerDirectory(root.get())) {
    *error = "the output user root '" + output_user_root +
             "' is not a directory of yours that only you may change";
    return false;
  }
  // fdopendir takes the descriptor over only on success; on failure `root` still owns and closes
  // it.
  DIR* dir = fdopendir(root.get());
  if (dir == nullptr) {
    *error = "cannot list the output user root '" + output_user_root +
             "': " + strerror(errno);
    return false;
  }
  root.Release();  // closedir closes it
  const uid_t me = geteuid();
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "install") continue;
    struct stat st;
    // A link leads elsewhere: only the user's own directories here count.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != me) {
      continue;
    }
    const std::string output_base =
        tamso_util::JoinPath(output_user_root, name);
    const int pid = GetServerPid(ServerDir(output_base));
    // A record is added only after this check, so every element of the list has passed it.
    if (!VerifyRecordedServerProcess(pid, output_base)) continue;
    servers->emplace_back();
    Describe(output_base, pid, &servers->back());
  }
  closedir(dir);
  // Servers without a known workspace come first. Output bases are distinct, so the order is fully
  // determined.
  std::sort(servers->begin(), servers->end(),
            [](const ServerRecord& a, const ServerRecord& b) {
              return std::tie(a.workspace, a.output_base) <
                     std::tie(b.workspace, b.output_base);
            });
  return true;
}

// The PID file is read again: if another server has since started in this output base, the number
// differs and the recorded one counts as gone.
bool IsStillRunning(const ServerRecord& record) {
  return GetServerPid(ServerDir(record.output_base)) == record.pid &&
         VerifyRecordedServerProcess(record.pid, record.output_base);
}

void RecordRestartReason(const std::string& server_dir,
                         const std::string& reason) {
  const int pid = GetServerPid(server_dir);
  // Without a PID the reason could not be tied to a server, so nothing is written. The text ends
  // with the PID and no newline, as IsPidOf requires.
  if (pid > 0) {
    tamso_util::WriteFile(
        reason + " " + ToString(pid),
        tamso_util::JoinPath(server_dir, kServerRestartReasonFile), 0644);
  }
}

}  // namespace tamso
