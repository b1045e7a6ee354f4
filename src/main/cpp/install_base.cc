#include "src/main/cpp/install_base.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "ziparchive/entry_name.h"
#include "ziparchive/zip.h"

namespace tamso {

using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::INTERNAL_ERROR;

std::string GetEmbeddedBinariesRoot(const std::string& install_base) {
  return tamso_util::JoinPath(install_base, "_embedded_binaries");
}

bool ExtractTamsoZipProcessor::Accept(const char* /*filename*/,
                                      const unsigned int attr) {
  return !ziparchive::zipattr_is_dir(attr);
}

void ExtractTamsoZipProcessor::Process(const char* filename,
                                       const unsigned int /*attr*/,
                                       const unsigned char* data,
                                       const size_t size) {
  if (!ziparchive::IsSafeArchiveEntryName(filename)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to extract archive entry \"%s\": it is an "
                    "absolute path or contains \"..\"",
                    filename);
  }
  std::string path = tamso_util::JoinPath(embedded_binaries_, filename);
  if (!tamso_util::MakeDirectories(tamso_util::Dirname(path), 0777)) {
    tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", path.c_str());
  }
  if (!tamso_util::WriteFile(data, size, path, 0755)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to write zipped file \"%s\": %s", path.c_str(),
                    tamso_util::GetLastErrorString().c_str());
  }
}

void ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries) {
  const char* product = globals->options->product_name.c_str();
  if (!tamso_util::MakeDirectories(embedded_binaries, 0777)) {
    tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'",
                     embedded_binaries.c_str());
  }
  fprintf(stderr, "Extracting %s installation...\n", product);

  ExtractTamsoZipProcessor processor(embedded_binaries);
  std::unique_ptr<ziparchive::ZipExtractor> extractor(
      ziparchive::ZipExtractor::Create(archive_path.c_str(), &processor));
  if (extractor == nullptr) {
    tamso_util::die(ENVIRONMENT_ERROR, "\nFailed to open %s as a zip file: %s",
                    product, tamso_util::GetLastErrorString().c_str());
  }
  if (extractor->ProcessAll() < 0) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to extract %s as a zip file: %s", product,
                    extractor->GetError());
  }

  std::vector<std::string> files;
  tamso_util::GetAllFilesUnder(embedded_binaries, &files);
  std::unique_ptr<tamso_util::IFileMtime> mtime(tamso_util::CreateFileMtime());
  for (const std::string& file : files) {
    if (!mtime->SetToDistantFuture(file)) {
      tamso_util::pdie(ENVIRONMENT_ERROR, "failed to set timestamp on '%s'",
                       file.c_str());
    }
  }
  // One flush of the whole file system instead of an fsync per file and
  // directory: the data, the stamps and every directory entry below the
  // temporary directory are on disk before the rename can publish them.
  tamso_util::SyncFileSystem(embedded_binaries);
}

namespace {

// Whether access(R_OK) would grant the file behind `st`: decided from the
// mode for the common case of the user's own file, asked of the kernel
// otherwise (groups, ACLs, capabilities).
bool IsReadable(int dir_fd, const char* name, const struct stat& st,
                uid_t uid) {
  if (uid == 0 || (st.st_uid == uid && (st.st_mode & S_IRUSR) != 0)) {
    return true;
  }
  return faccessat(dir_fd, name, R_OK, 0) == 0;
}

void VerifyInstallBase(const std::string& install_base) {
  if (!tamso_util::IsDirectory(install_base)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "Error: Install base directory '%s' could not be created. "
                    "It exists but is not a directory.",
                    install_base.c_str());
  }
  const std::string root = GetEmbeddedBinariesRoot(install_base);
  // One stat per file answers "directory", "missing" and "modified" at once.
  // It is made relative to a handle on the file's directory, kept while the
  // archive's entries stay in it, so that no path is walked more than once.
  const int root_fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string dir_name;
  int dir_fd = root_fd;
  const time_t now = time(nullptr);
  const uid_t uid = getuid();
  for (const std::string& name : globals->extracted_binaries) {
    const size_t slash = name.rfind('/', name.size() - 2);
    const std::string dir =
        slash == std::string::npos ? "" : name.substr(0, slash);
    if (dir != dir_name) {
      if (dir_fd >= 0 && dir_fd != root_fd) close(dir_fd);
      dir_fd = dir.empty() || root_fd < 0
                   ? root_fd
                   : openat(root_fd, dir.c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC);
      dir_name = dir;
    }
    const char* base =
        name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    struct stat st;
    const bool found = dir_fd >= 0 && fstatat(dir_fd, base, &st, 0) == 0;
    if (found && S_ISDIR(st.st_mode)) continue;
    if (!found || !IsReadable(dir_fd, base, st, uid)) {
      const std::string path = tamso_util::JoinPath(root, name);
      tamso_util::die(ENVIRONMENT_ERROR,
                      "Error: corrupt installation: file '%s' missing. Please "
                      "remove '%s' and try again.",
                      path.c_str(), install_base.c_str());
    }
    if (!tamso_util::IsInDistantFuture(st.st_mtime, now)) {
      const std::string path = tamso_util::JoinPath(root, name);
      tamso_util::die(ENVIRONMENT_ERROR,
                      "Error: corrupt installation: file '%s' modified.  "
                      "Please remove '%s' and try again.",
                      path.c_str(), install_base.c_str());
    }
  }
  if (dir_fd >= 0 && dir_fd != root_fd) close(dir_fd);
  if (root_fd >= 0) close(root_fd);
}

// The temporary directory of an extraction: "<install base>.tmp.<pid>".
bool IsExtractionDirectoryOf(const std::string& install_base_name,
                             const char* name) {
  const std::string prefix = install_base_name + ".tmp.";
  if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char* pid = name + prefix.size();
  if (*pid == '\0') return false;
  for (; *pid != '\0'; ++pid) {
    if (*pid < '0' || *pid > '9') return false;
  }
  return true;
}

}  // namespace

int CreateExtractionDirectory(const std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (mkdir(tmp.c_str(), 0777) != 0 && errno != EEXIST &&
        !(errno == ENOENT && tamso_util::MakeDirectories(tmp, 0777))) {
      tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", tmp.c_str());
    }
    const int fd =
        open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed by a cleaner in between
      tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", tmp.c_str());
    }
    // The lock is what tells a live extraction from an abandoned one: it
    // goes away with this process, whatever becomes of its pid. A cleaner
    // may hold it for a moment if it took the new, empty directory for a
    // leftover; then the directory is gone once the lock is ours.
    int locked;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat st;
    if (locked == 0 && fstat(fd, &st) == 0 && st.st_nlink == 0) {
      close(fd);
      continue;
    }
    // Where the file system has no locks, the extraction goes on unguarded;
    // a cleaner there cannot lock either and so removes nothing.
    return fd;
  }
  errno = EAGAIN;
  tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", tmp.c_str());
  return -1;
}

void RemoveAbandonedExtractions(const std::string& install_base) {
  const std::string parent = tamso_util::Dirname(install_base);
  const std::string base_name = tamso_util::Basename(install_base);
  DIR* dir = opendir(parent.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> candidates;
  while (const struct dirent* entry = readdir(dir)) {
    if (IsExtractionDirectoryOf(base_name, entry->d_name)) {
      candidates.push_back(tamso_util::JoinPath(parent, entry->d_name));
    }
  }
  closedir(dir);
  for (const std::string& path : candidates) {
    const int fd =
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held;
    struct stat named;
    // Only a directory nobody holds, and still the one under that name.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
        held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      tamso_util::RemoveDirectoryTree(path);
    }
    close(fd);
  }
}

void ExtractData(const std::string& self_path) {
  const std::string& install_base = globals->options->install_base;
  if (tamso_util::PathExists(install_base)) {
    VerifyInstallBase(install_base);
    return;
  }

  uint64_t start = GetMillisecondsMonotonic();
  // Copies that interrupted launchers left would otherwise stay for good;
  // removing them first also gives their space to this one.
  RemoveAbandonedExtractions(install_base);
  // A private directory per launcher, renamed into place whole, so that a
  // concurrent launcher never sees a half-written install base.
  std::string tmp = install_base + ".tmp." + GetProcessIdAsString();
  const int tmp_lock = CreateExtractionDirectory(tmp);
  ActuallyExtractData(self_path, GetEmbeddedBinariesRoot(tmp));
  globals->extract_data_time = GetMillisecondsMonotonic() - start;

  const int MAX_ATTEMPTS = 120;
  int rename_errno = 0;
  for (int failures = 0; failures < MAX_ATTEMPTS;) {
    tamso_util::RenameResult result =
        tamso_util::RenameDirectory(tmp, install_base);
    rename_errno = errno;
    switch (result) {
      case tamso_util::RENAME_OK:
        close(tmp_lock);
        RemoveAbandonedExtractions(install_base);
        return;
      case tamso_util::RENAME_DIRECTORY_NOT_EMPTY:
        // Another launcher put a complete copy there first; this one is
        // surplus.
        tamso_util::RemoveDirectoryTree(tmp);
        close(tmp_lock);
        return;
      case tamso_util::RENAME_FAILURE:
        ++failures;
        fprintf(stderr,
                "install base directory '%s' could not be renamed into place"
                "after %d second(s), trying again\r",
                tmp.c_str(), failures);
        sleep(1);
        break;
    }
  }
  errno = rename_errno;  // the rename's failure, not the sleep's
  tamso_util::pdie(
      ENVIRONMENT_ERROR,
      "install base directory '%s' could not be renamed into place",
      tmp.c_str());
}

}  // namespace tamso
