// The POSIX questions the launcher puts to the system: environment, user,
// terminal, standard streams, clocks, the output root and PATH lookups.

#include "src/main/cpp/tamso_util_system.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/md5.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace tamso {

using tamso_exit_code::ENVIRONMENT_ERROR;

namespace {

// Every way the per-user output root can be unusable (a home that cannot be
// written, most often) has the same way out.
constexpr char kOutputRootWayOut[] =
    "Choose a directory you own and can write with the startup option "
    "--output_user_root=<dir> (on the command line, or on a \"startup\" line "
    "of an rc file).";

// The message of die, and the way out on the line after it.
[[noreturn]] void DieOutputRoot(const std::string& message) {
  // The message goes through "%s" because it holds a path, and a "%" in that path must not be read
  // as a conversion.
  tamso_util::die(ENVIRONMENT_ERROR, "%s\n%s", message.c_str(),
                  kOutputRootWayOut);
}

// The message of pdie for `call` of `path`, with errno's text, and the way
// out.
[[noreturn]] void PdieOutputRoot(const char* call, const std::string& path) {
  // Fetched before the message is put together, since building strings may allocate and change
  // errno.
  const std::string error = tamso_util::GetLastErrorString();
  DieOutputRoot(std::string("Error: ") + call + "('" + path + "'): " + error);
}

// Whole milliseconds, with the rest of the nanoseconds cut off: 2 s and 345678901 ns give 2345.
// The zeroed `ts` makes a failed clock_gettime read as 0.
uint64_t ReadClockMillis(clockid_t clock) {
  struct timespec ts = {};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 +
         static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

// HOME wins whenever it is set, even to an empty string; the password database is asked only when
// it is unset. HOME=/home/u gives "/home/u/.cache/velto", and an empty home from either source
// ends in "/tmp".
std::string GetOutputRoot() {
  std::string home;
  const char* home_env = getenv("HOME");
  if (home_env != nullptr) {
    home = home_env;
  } else {
    char buf[2048];
    struct passwd pwbuf;
    struct passwd* pw = nullptr;
    // getpwuid_r returns 0 with a null `pw` when the user has no entry, so both are tested. The
    // strings of `pw` lie in `buf`, hence the copy into `home` before the block ends.
    if (getpwuid_r(getuid(), &pwbuf, buf, sizeof(buf), &pw) == 0 &&
        pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    }
  }
  if (home.empty()) return "/tmp";
  return tamso_util::JoinPath(home, ".cache/velto");
}

std::string GetHomeDir() { return GetEnv("HOME"); }

// The name depends on `text` alone, so the same text under the same root leads to the same
// directory on every run.
std::string GetHashedBaseDir(const std::string& root, const std::string& text) {
  tamso_util::Md5Digest digest;
  digest.Update(text.data(), static_cast<unsigned int>(text.size()));
  unsigned char buf[16];
  digest.Finish(buf);
  return tamso_util::JoinPath(root, digest.String());
}

void CreateSecureOutputRoot(const std::string& path) {
  const char* root = path.c_str();
  if (!tamso_util::MakeDirectories(path, 0755)) {
    PdieOutputRoot("mkdir", path);
  }

  struct stat fileinfo = {};
  // lstat does not follow a final symbolic link, so the owner compared below is that of the link
  // itself.
  if (lstat(root, &fileinfo) < 0) {
    PdieOutputRoot("lstat", path);
  }
  // Checked again here: the owner may have changed since mkdir looked.
  if (fileinfo.st_uid != geteuid()) {
    DieOutputRoot("'" + path + "' is not owned by me");
  }
  // 022 covers the write bits of group and others: 0775 becomes 0755, while 0700 passes without a
  // chmod.
  if ((fileinfo.st_mode & 022) != 0) {
    mode_t new_mode = fileinfo.st_mode & ~022;
    if (chmod(root, new_mode) < 0) {
      std::string message;
      tamso_util::StringPrintf(&message, "'%s' has mode %o, chmod to %o failed",
                               root, fileinfo.st_mode & 07777, new_mode);
      DieOutputRoot(message);
    }
  }

  // Unlike the lstat above, this follows links, so the type tested is that of whatever the path
  // leads to.
  if (stat(root, &fileinfo) < 0) {
    PdieOutputRoot("stat", path);
  }
  if (!S_ISDIR(fileinfo.st_mode)) {
    DieOutputRoot("'" + path + "' is not a directory");
  }
  ExcludePathFromBackup(path);
}

void ExcludePathFromBackup(const std::string&) {}

uint64_t GetMillisecondsMonotonic() { return ReadClockMillis(CLOCK_MONOTONIC); }

// Time spent asleep or blocked does not count, so this value cannot be mixed with
// GetMillisecondsMonotonic in one calculation.
uint64_t GetMillisecondsSinceProcessStart() {
  return ReadClockMillis(CLOCK_PROCESS_CPUTIME_ID);
}

std::string GetProcessIdAsString() { return ToString(getpid()); }

// Unset and empty look the same to callers. Code that must tell them apart calls getenv itself, as
// GetOutputRoot and GetDefaultHostJavabase do.
std::string GetEnv(const std::string& name) {
  const char* value = getenv(name.c_str());
  return value != nullptr ? value : "";
}

void SetEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

std::string GetUserName() {
  std::string user = GetEnv("USER");
  if (!user.empty()) return user;
  // getpwuid may return null for an unknown user without setting errno; clearing it keeps pdie
  // from printing the error of some earlier call.
  errno = 0;
  struct passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_name == nullptr || pw->pw_name[0] == '\0') {
    tamso_util::pdie(
        ENVIRONMENT_ERROR,
        "$USER is not set, and unable to look up name of current user");
  }
  return pw->pw_name;
}

// EMACS has to be exactly "t", whereas any non-empty INSIDE_EMACS is enough.
bool IsEmacsTerminal() {
  return GetEnv("EMACS") == "t" || !GetEnv("INSIDE_EMACS").empty();
}

bool IsStandardTerminal() {
  std::string term = GetEnv("TERM");
  if (term.empty() || term == "dumb" || term == "emacs" ||
      term == "xterm-mono" || term == "symbolics" || term == "9term") {
    return false;
  }
  if (IsEmacsTerminal()) return false;
  // Both streams must be terminals, so redirecting just one of them to a file gives false.
  return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
}

// The terminal on standard output is asked first; COLUMNS counts only when that ioctl fails, as it
// does when output goes to a file. An unset COLUMNS, or one with text after the number such as
// "132x", gives 80.
int GetTerminalColumns() {
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != -1) return ws.ws_col;
  std::string columns = GetEnv("COLUMNS");
  if (columns.empty()) return 80;
  char* end = nullptr;
  int value = tamso_util::strto32(columns.c_str(), &end, 10);
  if (*end != '\0') return 80;
  return value;
}

void SetupStdStreams() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // open() takes the lowest free descriptor, so this fills exactly the hole.
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFL fails on a closed descriptor. Counting upwards matters: with 0 and 2 closed, the
    // first open lands on 0, and when 2 is tested both lower ones are taken, so the next open
    // lands on 2.
    if (fcntl(fd, F_GETFL) == -1) {
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

std::string Which(const std::string& executable) {
  std::string path = GetEnv("PATH");
  if (path.empty()) {
    tamso_util::die(ENVIRONMENT_ERROR, "Could not get PATH to find %s",
                    executable.c_str());
  }
  // Empty entries count (they mean "."), so no Split() here.
  size_t start = 0;
  // "/usr/bin::/bin" gives the entries "/usr/bin", "" and "/bin". The last one has no colon after
  // it, which ends the loop once it has been tried.
  while (true) {
    size_t colon = path.find(':', start);
    std::string entry = path.substr(
        start, colon == std::string::npos ? std::string::npos : colon - start);
    if (entry.empty()) entry = ".";
    std::string candidate = tamso_util::JoinPath(entry, executable);
    struct stat st;
    // X_OK also holds for a directory that may be searched, so the stat is needed to skip a
    // directory with the same name.
    if (access(candidate.c_str(), X_OK) == 0 &&
        stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// JAVA_HOME is returned as it stands, even when empty, without looking for a JDK there.
std::string GetDefaultHostJavabase() {
  const char* java_home = getenv("JAVA_HOME");
  if (java_home != nullptr) return java_home;

  std::string javac = Which("javac");
  if (javac.empty()) {
    tamso_util::die(ENVIRONMENT_ERROR, "Could not find javac");
  }
  char resolved[PATH_MAX];
  // Links are resolved first because javac on PATH is often one. If /usr/bin/javac leads to
  // /opt/jdk/bin/javac, the result is /opt/jdk; without this step it would be /usr.
  if (realpath(javac.c_str(), resolved) == nullptr) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "Could not resolve javac directory");
  }
  return tamso_util::Dirname(tamso_util::Dirname(resolved));
}

// Only the ending counts, so a versioned name such as "libx.so.1" is not recognised.
bool IsSharedLibrary(const std::string& filename) {
  return tamso_util::ends_with(filename, ".so");
}

// Compares the text alone: "/a/b" and "/a//b" differ, and links are not resolved.
bool CompareAbsolutePaths(const std::string& a, const std::string& b) {
  return a == b;
}

// symlink() stores `target` as text without checking that it exists, and fails when `link` is
// already there.
bool SymlinkDirectories(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

std::string ConvertPath(const std::string& path) { return path; }

std::string ConvertPathList(const std::string& path_list) { return path_list; }

std::string PathAsJvmFlag(const std::string& path) { return path; }

}  // namespace tamso
