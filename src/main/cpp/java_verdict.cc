#include "src/main/cpp/java_verdict.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/server_files.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/unique_fd.h"

namespace tamso {

namespace {

// More than any key can hold: 40 links and a few paths of PATH_MAX each.
const int kMaxVerdictSize = 1 << 20;
// The kernel's own limit on links followed in one lookup.
const int kMaxLinks = 40;

// Paths may hold any byte but NUL, a line feed included: each is written
// with its length, so that no two keys read alike.
void AddField(const char* name, const std::string& value, std::string* key) {
  *key += name;
  *key += ' ';
  *key += ToString(static_cast<int64_t>(value.size()));
  *key += ':';
  *key += value;
  *key += '\n';
}

void AddStat(const char* name, const struct stat& st, std::string* key) {
  std::string value;
  for (int64_t n :
       {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
        static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mode),
        static_cast<int64_t>(st.st_uid),
        static_cast<int64_t>(st.st_mtim.tv_sec),
        static_cast<int64_t>(st.st_mtim.tv_nsec),
        static_cast<int64_t>(st.st_ctim.tv_sec),
        static_cast<int64_t>(st.st_ctim.tv_nsec)}) {
    value += ToString(n);
    value += ' ';
  }
  AddField(name, value, key);
}

bool AddRealPath(const char* name, const std::string& path, std::string* key) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  AddField(name, real, key);
  free(real);
  return true;
}

// The links met on the way from `path` to the file it names, as their own
// text: a link pointed elsewhere is another Java even where the path that
// it resolves to reads the same.
bool AddLinks(std::string path, std::string* key) {
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof(target));
    if (n < 0 || n == static_cast<ssize_t>(sizeof(target))) return false;
    const std::string text(target, n);
    AddField("link", text, key);
    path = tamso_util::IsAbsolute(text)
               ? text
               : tamso_util::JoinPath(tamso_util::Dirname(path), text);
  }
  return false;
}

// What the JVM loads besides its launcher: its class image, the JVM itself
// and the table that picks it. A runtime without one of them (Java 8 has no
// lib/modules) has that recorded as absent.
bool AddRuntimeFiles(const std::string& java_home, std::string* key) {
  for (const char* name :
       {"lib/modules", "lib/server/libjvm.so", "lib/jvm.cfg"}) {
    struct stat st;
    if (stat(tamso_util::JoinPath(java_home, name).c_str(), &st) == 0) {
      AddStat(name, st, key);
    } else if (errno == ENOENT || errno == ENOTDIR) {
      AddField(name, "absent", key);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string JavaVerdictKey(const std::string& java_exe,
                           const std::string& java_home,
                           const std::string& minimum_version,
                           const std::string& install_md5) {
  std::string key = "velto java verdict 2\n";
  AddField("minimum", minimum_version, &key);
  AddField("install", install_md5, &key);
  AddField("java", java_exe, &key);
  struct stat exe_stat;
  struct stat home_stat;
  if (!AddLinks(java_exe, &key) || !AddRealPath("java_real", java_exe, &key) ||
      stat(java_exe.c_str(), &exe_stat) != 0) {
    return "";
  }
  AddStat("java_file", exe_stat, &key);
  AddField("home", java_home, &key);
  if (!AddRealPath("home_real", java_home, &key) ||
      stat(java_home.c_str(), &home_stat) != 0) {
    return "";
  }
  AddStat("home_dir", home_stat, &key);
  if (!AddRuntimeFiles(java_home, &key)) return "";
  return key;
}

bool HasJavaVerdict(const std::string& server_dir, const std::string& key) {
  std::string content;
  return !key.empty() &&
         ReadServerFile(server_dir, kJavaVerdictFile, &content,
                        kMaxVerdictSize) == SERVER_FILE_OK &&
         content == key;
}

void KeepJavaVerdict(const std::string& server_dir, const std::string& key,
                     bool create_dir) {
  if (key.empty()) return;
  const int saved_errno = errno;
  if (create_dir) {
    // mkdir neither follows a link in the directory's place nor changes an
    // existing directory; what is there is judged below.
    mkdir(server_dir.c_str(), 0700);
  }
  const tamso_util::UniqueFd dir(
      open(server_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || !IsTrustedServerDirectory(dir.get())) {
    errno = saved_errno;
    return;
  }
  // A name of this process's own: a writer at the same time has another.
  // One left by a launcher that died with the same pid is ours to replace.
  const std::string temp = std::string(kJavaVerdictFile) + ".tmp." +
                           ToString(static_cast<int64_t>(getpid()));
  unlinkat(dir.get(), temp.c_str(), 0);
  tamso_util::UniqueFd fd(
      openat(dir.get(), temp.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) {
    const char* p = key.data();
    size_t left = key.size();
    bool ok = true;
    while (left > 0) {
      const ssize_t n = write(fd.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    ok = fd.Close() == 0 && ok;
    // The rename replaces a link in the verdict's place, never its target.
    if (!ok ||
        renameat(dir.get(), temp.c_str(), dir.get(), kJavaVerdictFile) != 0) {
      unlinkat(dir.get(), temp.c_str(), 0);
    }
  }
  errno = saved_errno;
}

}  // namespace tamso
