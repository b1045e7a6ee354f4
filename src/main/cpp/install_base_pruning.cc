#include "src/main/cpp/install_base_pruning.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/install_base.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/unique_fd.h"

namespace tamso {

namespace {

const size_t kKeyLength = 32;

bool IsInstallKey(const std::string& name) {
  return name.size() == kKeyLength &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* entry = readdir(d)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(d);
  return names;
}

typedef std::pair<dev_t, ino_t> FileId;

// The install bases that an output base under `root` links to.
std::set<FileId> LinkedInstallBases(const std::string& root) {
  std::set<FileId> linked;
  for (const std::string& name : ListNames(root)) {
    struct stat st;
    if (stat(tamso_util::JoinPath(root, name + "/install").c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      linked.insert(FileId(st.st_dev, st.st_ino));
    }
  }
  return linked;
}

// The index in `prefixes` of the one `path` lies below, or -1.
int Below(const std::string& path, const std::vector<std::string>& prefixes) {
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (path.compare(0, prefixes[i].size(), prefixes[i]) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Which of `dirs` a process of this user on this machine has a file below
// in its memory map (its executable, libraries, mapped files) or open. What
// cannot be read (another user's process, one that made itself undumpable)
// does not count; without /proc every one counts as used.
std::vector<bool> UsedByAProcess(const std::vector<std::string>& dirs) {
  std::vector<bool> used(dirs.size(), false);
  std::vector<std::string> prefixes;
  for (const std::string& dir : dirs) {
    // As the kernel names them: resolved.
    char* real = realpath(dir.c_str(), nullptr);
    prefixes.push_back(real == nullptr ? dir + "/" : std::string(real) + "/");
    free(real);
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::vector<bool>(dirs.size(), true);
  const uid_t uid = geteuid();
  while (const struct dirent* entry = readdir(proc)) {
    struct stat st;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' ||
        fstatat(dirfd(proc), entry->d_name, &st, 0) != 0 || st.st_uid != uid) {
      continue;
    }
    const std::string process = std::string("/proc/") + entry->d_name;
    std::string maps;
    tamso_util::ReadFile(process + "/maps", &maps, 0);
    // A line's path, if any, starts at its first '/'.
    for (size_t line = 0; line < maps.size();) {
      size_t end = maps.find('\n', line);
      if (end == std::string::npos) end = maps.size();
      const size_t slash = maps.find('/', line);
      if (slash < end) {
        const int i = Below(maps.substr(slash, end - slash), prefixes);
        if (i >= 0) used[i] = true;
      }
      line = end + 1;
    }
    for (const std::string& fd : ListNames(process + "/fd")) {
      char target[PATH_MAX];
      const ssize_t n =
          readlink((process + "/fd/" + fd).c_str(), target, sizeof(target));
      if (n > 0 && n < static_cast<ssize_t>(sizeof(target))) {
        const int i = Below(std::string(target, n), prefixes);
        if (i >= 0) used[i] = true;
      }
    }
  }
  closedir(proc);
  return used;
}

// Removes a file or a directory tree, links not followed.
void RemovePath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    tamso_util::RemoveDirectoryTree(path);
  } else {
    unlink(path.c_str());
  }
}

struct Candidate {
  std::string key;
  tamso_util::UniqueFd fd;  // with the lock taken on it
  FileId id;
};

}  // namespace

bool RecordInstallBaseUse(int fd, time_t now) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const time_t lag = now - st.st_mtime;
  if (lag <= kInstallBaseUseRecordSeconds &&
      lag >= -kInstallBaseUseRecordSeconds) {
    return false;
  }
  const int saved_errno = errno;
  const bool written = futimens(fd, nullptr) == 0;
  errno = saved_errno;
  return written;
}

void PruneInstallBases(const std::string& output_user_root,
                       const std::string& current, time_t now) {
  const std::string install_dir =
      tamso_util::JoinPath(output_user_root, "install");
  if (tamso_util::Dirname(current) != install_dir) return;
  const std::string own = tamso_util::Basename(current);
  const std::vector<std::string> names = ListNames(install_dir);
  auto path_of = [&](const std::string& name) {
    return tamso_util::JoinPath(install_dir, name);
  };

  // Abandoned copies of any install base, each by the rule for its name.
  for (const std::string& name : names) {
    if (IsInstallKey(name.substr(0, kKeyLength)) &&
        name.compare(kKeyLength, 5, ".tmp.") == 0) {
      RemoveIfAbandonedExtraction(path_of(name), name.substr(kKeyLength + 5),
                                  now);
    }
  }

  // Old ones, locked so that no launcher here starts to use them meanwhile;
  // one that a launcher here holds is in use.
  std::vector<Candidate> candidates;
  for (const std::string& name : names) {
    if (!IsInstallKey(name) || name == own) continue;
    const std::string path = path_of(name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        now - st.st_mtime <= kUnusedInstallBaseSeconds) {
      continue;
    }
    tamso_util::UniqueFd fd(
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    int locked;
    do {
      locked = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // Asked again under the lock: a launcher may have recorded its use.
    if ((locked != 0 && errno == EWOULDBLOCK) || fstat(fd.get(), &st) != 0 ||
        now - st.st_mtime <= kUnusedInstallBaseSeconds) {
      continue;
    }
    candidates.push_back({name, std::move(fd), FileId(st.st_dev, st.st_ino)});
  }

  if (!candidates.empty()) {
    const std::set<FileId> linked = LinkedInstallBases(output_user_root);
    std::vector<std::string> paths;
    for (const Candidate& c : candidates) paths.push_back(path_of(c.key));
    const std::vector<bool> used = UsedByAProcess(paths);
    const std::string host = ExtractionHostName();
    for (size_t i = 0; i < candidates.size(); ++i) {
      Candidate& c = candidates[i];
      const std::string& path = paths[i];
      struct stat named;
      if (linked.count(c.id) == 0 && !used[i] &&
          lstat(path.c_str(), &named) == 0 &&
          FileId(named.st_dev, named.st_ino) == c.id) {
        // Out of sight first: a launcher sees it whole or not at all. The
        // name is one of this launcher's copies, whose lock is held here.
        const std::string aside =
            path + ".tmp." + host + "." + GetProcessIdAsString();
        if (rename(path.c_str(), aside.c_str()) == 0) {
          tamso_util::RemoveDirectoryTree(aside);
        }
      }
      c.fd.Reset();
    }
  }

  // What lay beside an install base that is no longer there: with it when
  // it was pruned just now, else once that too is a month old.
  for (const std::string& name : names) {
    const std::string key = name.substr(0, kKeyLength);
    if (name.size() <= kKeyLength || name[kKeyLength] != '.' ||
        !IsInstallKey(key) || key == own ||
        name.compare(kKeyLength, 5, ".tmp.") == 0) {
      continue;
    }
    struct stat st;
    if (lstat(path_of(key).c_str(), &st) == 0) continue;
    const bool pruned =
        std::any_of(candidates.begin(), candidates.end(),
                    [&](const Candidate& c) { return c.key == key; });
    if (pruned || (lstat(path_of(name).c_str(), &st) == 0 &&
                   now - st.st_mtime > kUnusedInstallBaseSeconds)) {
      RemovePath(path_of(name));
    }
  }
}

}  // namespace tamso
