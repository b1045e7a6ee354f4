#include "src/main/cpp/install_base.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/install_base_pruning.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/unique_fd.h"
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
  // ENOENT: the copy vanished under the write (another host's clean-up).
  if (!tamso_util::MakeDirectories(tamso_util::Dirname(path), 0777)) {
    if (errno == ENOENT) {
      vanished_ = true;
      return;
    }
    tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", path.c_str());
  }
  if (!tamso_util::WriteFile(data, size, path, 0755)) {
    if (errno == ENOENT) {
      vanished_ = true;
      return;
    }
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to write zipped file \"%s\": %s", path.c_str(),
                    tamso_util::GetLastErrorString().c_str());
  }
  // Starts the file's way to the disk now, so that the fsync at the end
  // mostly finds it there; best effort, the fsync decides.
  const tamso_util::UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  written_.emplace_back(filename, size);
}

namespace {

// fsync()s `path`, or with `whole_file_system` syncfs()s the file system
// holding it. 0 when done, else the errno of the call that failed.
int Sync(const std::string& path, bool whole_file_system) {
  const tamso_util::UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  const int result = whole_file_system ? syncfs(fd.get()) : fsync(fd.get());
  return result == 0 ? 0 : errno;
}

// fsync()s `path`; false only when it is gone, which the check before the
// rename reports. Any other failure ends the process.
bool SyncIfThere(const std::string& path) {
  const tamso_util::UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    tamso_util::pdie(ENVIRONMENT_ERROR, "failed to open '%s' for syncing",
                     path.c_str());
  }
  if (fsync(fd.get()) < 0) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "failed to sync '%s'", path.c_str());
  }
  return true;
}

uint64_t PendingWritebackNow() {
  std::string meminfo;
  return tamso_util::ReadFile("/proc/meminfo", &meminfo, 1 << 16)
             ? PendingWriteback(meminfo)
             : kPendingUnknown;
}

// What other programs have waiting to be written: the most of what was
// pending before this copy's first write and what is pending now beyond
// the copy's own `own_bytes`.
uint64_t OthersPending(uint64_t before, uint64_t own_bytes) {
  const uint64_t now = PendingWritebackNow();
  if (before == kPendingUnknown || now == kPendingUnknown) {
    return kPendingUnknown;
  }
  return std::max(before, now > own_bytes ? now - own_bytes : 0);
}

// Whether every file the processor wrote is below `embedded_binaries` at
// its size and stamped, and the directory's parent is still the one that
// `copy` was opened as.
bool IsCompleteCopy(const std::string& embedded_binaries, int copy,
                    const ExtractTamsoZipProcessor& processor) {
  struct stat held;
  struct stat named;
  if (fstat(copy, &held) != 0 || held.st_nlink == 0 ||
      lstat(tamso_util::Dirname(embedded_binaries).c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return false;
  }
  const time_t now = time(nullptr);
  for (const auto& file : processor.written()) {
    struct stat st;
    const std::string path =
        tamso_util::JoinPath(embedded_binaries, file.first);
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != file.second ||
        !tamso_util::IsInDistantFuture(st.st_mtime, now)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries) {
  const char* product = globals->options->product_name.c_str();
  fprintf(stderr, "Extracting %s installation...\n", product);
  const uint64_t pending_before = PendingWritebackNow();
  if (!tamso_util::MakeDirectories(embedded_binaries, 0777)) {
    if (errno == ENOENT) return false;  // removed as soon as it was made
    tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'",
                     embedded_binaries.c_str());
  }
  // The copy as it is now: a copy removed and made again by the writes
  // below is another directory.
  const tamso_util::UniqueFd copy(
      open(tamso_util::Dirname(embedded_binaries).c_str(),
           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.valid()) {
    if (errno == ENOENT) return false;  // removed as soon as it was made
    tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'",
                     embedded_binaries.c_str());
  }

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
  bool vanished = processor.vanished();
  for (const std::string& file : files) {
    if (!mtime->SetToDistantFuture(file)) {
      if (errno == ENOENT) {
        vanished = true;
        continue;
      }
      tamso_util::pdie(ENVIRONMENT_ERROR, "failed to set timestamp on '%s'",
                       file.c_str());
    }
  }
  // Every directory below the copy that holds a file, each once.
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const std::string& file : files) {
    for (std::string dir = tamso_util::Dirname(file);
         dir != embedded_binaries && dir.size() > embedded_binaries.size() &&
         seen.insert(dir).second;
         dir = tamso_util::Dirname(dir)) {
      dirs.push_back(dir);
    }
  }
  dirs.push_back(embedded_binaries);
  dirs.push_back(tamso_util::Dirname(embedded_binaries));
  uint64_t own_bytes = 0;
  for (const auto& file : processor.written()) own_bytes += file.second;
  // An fsync per file and directory waits for this copy alone, but flushes
  // the device each time (100 files of 10 KiB: 7x one syncfs on a busy
  // disk); a syncfs flushes once, but also writes out whatever else is
  // waiting on that file system (400 MB of another program's: 4x as long).
  // So a syncfs only when little else is waiting. A syncfs also fails for
  // another program's lost write: then the fsyncs tell whether this copy's
  // own data is sound.
  const int once = SyncOnceIsCheaper(OthersPending(pending_before, own_bytes),
                                     files.size() + dirs.size())
                       ? Sync(embedded_binaries, true)
                       : -1;
  if (once == ENOENT) {
    vanished = true;
  } else if (once != 0) {
    for (const std::string& file : files) SyncIfThere(file);
    for (const std::string& dir : dirs) SyncIfThere(dir);
  }
  return !vanished && IsCompleteCopy(embedded_binaries, copy.get(), processor);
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
  // It is made relative to a handle on the root: the kernel walks the few
  // cached directories of an entry's name faster than opening and closing a
  // handle on each directory would save.
  const tamso_util::UniqueFd root_handle(
      open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int root_fd = root_handle.get();
  const time_t now = time(nullptr);
  const uid_t uid = getuid();
  for (const std::string& name : globals->extracted_binaries) {
    struct stat st;
    const bool found =
        root_fd >= 0 && fstatat(root_fd, name.c_str(), &st, 0) == 0;
    if (found && S_ISDIR(st.st_mode)) continue;
    if (!found || !IsReadable(root_fd, name.c_str(), st, uid)) {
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
}

// How long a copy whose launcher's lock this machine cannot see must have
// stood unchanged to count as abandoned. No extraction takes that long, and
// a copy of this release that is removed while it is still written is not
// published: its launcher extracts again.
const time_t kAbandonedCopySeconds = 24 * 3600;

enum CopyOrigin { NOT_A_COPY, THIS_HOST, ELSEWHERE };

// What the name of a copy after "<key>.tmp." tells of its launcher:
// "<host>.<pid>" (this release), or "<pid>" alone (earlier releases,
// whatever their host).
CopyOrigin ParseCopySuffix(const std::string& suffix, const std::string& host,
                           pid_t* pid) {
  const size_t dot = suffix.rfind('.');
  const std::string digits =
      dot == std::string::npos ? suffix : suffix.substr(dot + 1);
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return NOT_A_COPY;
  }
  *pid = static_cast<pid_t>(strtol(digits.c_str(), nullptr, 10));
  if (dot == std::string::npos) return ELSEWHERE;
  if (dot == 0) return NOT_A_COPY;
  return suffix.compare(0, dot, host) == 0 && dot == host.size() ? THIS_HOST
                                                                 : ELSEWHERE;
}

// The shared lock on the install base in use, held until the process ends.
tamso_util::UniqueFd& HeldInstallBase() {
  static tamso_util::UniqueFd* held = new tamso_util::UniqueFd();
  return *held;
}

enum InstallBaseLock { HELD, MISSING, REPLACED, UNOPENABLE };

// Opens the install base and takes its shared lock, which a pruning
// launcher on this machine cannot take over. A directory pruned while the
// lock was awaited is no longer the one under that name.
InstallBaseLock LockInstallBase(const std::string& install_base,
                                tamso_util::UniqueFd* fd) {
  fd->Reset(open(install_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd->valid()) return errno == ENOENT ? MISSING : UNOPENABLE;
  int locked;
  do {
    locked = flock(fd->get(), LOCK_SH);
  } while (locked != 0 && errno == EINTR);
  // Where the file system has no locks, the link, the age and the process
  // table still keep it from being pruned.
  struct stat held;
  struct stat named;
  if (fstat(fd->get(), &held) == 0 && held.st_nlink > 0 &&
      stat(install_base.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    return HELD;
  }
  fd->Reset();
  return REPLACED;
}

// Extracts into this launcher's own copy and renames it into place. True
// when this copy became the install base, false when another launcher's
// was there first.
bool ExtractNewInstallBase(const std::string& self_path,
                           const std::string& install_base) {
  const uint64_t start = GetMillisecondsMonotonic();
  // A private directory per launcher, renamed into place whole, so that a
  // concurrent launcher never sees a half-written install base.
  const std::string tmp = ExtractionDirectory(install_base);
  const int MAX_EXTRACTIONS = 3;
  for (int extraction = 1;; ++extraction) {
    // Held until the copy is published or removed.
    const tamso_util::UniqueFd tmp_lock(CreateExtractionDirectory(tmp));
    bool complete =
        ActuallyExtractData(self_path, GetEmbeddedBinariesRoot(tmp));
    globals->extract_data_time = GetMillisecondsMonotonic() - start;

    const int MAX_ATTEMPTS = 120;
    int rename_errno = 0;
    for (int failures = 0; complete && failures < MAX_ATTEMPTS;) {
      tamso_util::RenameResult result =
          tamso_util::RenameDirectory(tmp, install_base);
      rename_errno = errno;
      switch (result) {
        case tamso_util::RENAME_OK:
          return true;
        case tamso_util::RENAME_DIRECTORY_NOT_EMPTY:
          // Another launcher put a complete copy there first; this one is
          // surplus.
          tamso_util::RemoveDirectoryTree(tmp);
          return false;
        case tamso_util::RENAME_FAILURE:
          if (rename_errno == ENOENT && !tamso_util::PathExists(tmp)) {
            complete = false;  // removed since it was checked
            break;
          }
          ++failures;
          fprintf(stderr,
                  "install base directory '%s' could not be renamed into place"
                  "after %d second(s), trying again\r",
                  tmp.c_str(), failures);
          sleep(1);
          break;
      }
    }
    if (complete) {
      errno = rename_errno;  // the rename's failure, not the sleep's
      tamso_util::pdie(
          ENVIRONMENT_ERROR,
          "install base directory '%s' could not be renamed into place",
          tmp.c_str());
    }
    // Something removed files of the copy while it was written: what is
    // left is not published.
    tamso_util::RemoveDirectoryTree(tmp);
    if (extraction == MAX_EXTRACTIONS) {
      tamso_util::die(ENVIRONMENT_ERROR,
                      "\nFailed to extract %s: files in '%s' went missing "
                      "while they were written, %d times; something removes "
                      "them there.",
                      globals->options->product_name.c_str(), tmp.c_str(),
                      MAX_EXTRACTIONS);
    }
  }
}

}  // namespace

uint64_t PendingWriteback(const std::string& meminfo) {
  uint64_t total = 0;
  for (const char* field : {"\nDirty:", "\nWriteback:"}) {
    const size_t at = ("\n" + meminfo).find(field);
    if (at == std::string::npos) return kPendingUnknown;
    const char* value = meminfo.c_str() + at + strlen(field) - 1;
    while (*value == ' ') ++value;
    char* end = nullptr;
    const unsigned long long kib = strtoull(value, &end, 10);
    // At most 2^40 KiB, far beyond any memory, so the sum cannot overflow.
    if (!isdigit(static_cast<unsigned char>(*value)) || kib > (1ULL << 40) ||
        strncmp(end, " kB", 3) != 0 || (end[3] != '\n' && end[3] != '\0')) {
      return kPendingUnknown;
    }
    total += kib * 1024;
  }
  return total;
}

bool SyncOnceIsCheaper(uint64_t others_pending, size_t entries) {
  // What the device writes in about the time of one flush, and the most
  // that any copy waits for.
  const uint64_t PER_ENTRY = 128 << 10;
  const uint64_t MOST = 64 << 20;
  return others_pending != kPendingUnknown &&
         others_pending <= std::min<uint64_t>(MOST, entries * PER_ENTRY);
}

std::string ExtractionHostName() {
  struct utsname names;
  std::string host = uname(&names) == 0 ? names.nodename : "";
  for (char& c : host) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' &&
        c != '.') {
      c = '_';
    }
  }
  return host.empty() ? "_" : host;
}

std::string ExtractionDirectory(const std::string& install_base) {
  return install_base + ".tmp." + ExtractionHostName() + "." +
         GetProcessIdAsString();
}

int CreateExtractionDirectory(const std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (mkdir(tmp.c_str(), 0777) != 0 && errno != EEXIST &&
        !(errno == ENOENT && tamso_util::MakeDirectories(tmp, 0777))) {
      tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", tmp.c_str());
    }
    tamso_util::UniqueFd fd(
        open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;  // removed by a cleaner in between
      tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", tmp.c_str());
    }
    // The lock is what tells a live extraction from an abandoned one: it
    // goes away with this process, whatever becomes of its pid. A cleaner
    // may hold it for a moment if it took the new, empty directory for a
    // leftover; then the directory is gone once the lock is ours.
    int locked;
    do {
      locked = flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat st;
    if (locked == 0 && fstat(fd.get(), &st) == 0 && st.st_nlink == 0) {
      continue;
    }
    // Where the file system has no locks, the extraction goes on unguarded;
    // a cleaner there goes by the pid in the name.
    return fd.Release();
  }
  errno = EAGAIN;
  tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", tmp.c_str());
  return -1;
}

bool RemoveIfAbandonedExtraction(const std::string& path,
                                 const std::string& suffix, time_t now) {
  pid_t pid = 0;
  const CopyOrigin origin = ParseCopySuffix(suffix, ExtractionHostName(), &pid);
  if (origin == NOT_A_COPY) return false;
  const tamso_util::UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  bool abandoned = false;
  struct stat held;
  if (fstat(fd.get(), &held) == 0 && held.st_nlink > 0) {
    int locked;
    do {
      locked = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
      abandoned = false;  // its launcher runs on this machine
    } else if (origin == THIS_HOST) {
      abandoned = locked == 0 || (kill(pid, 0) != 0 && errno == ESRCH);
    } else {
      abandoned = now - held.st_mtime > kAbandonedCopySeconds;
    }
  }
  // Only the directory judged, not one made under that name since.
  struct stat named;
  abandoned = abandoned && lstat(path.c_str(), &named) == 0 &&
              held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
              tamso_util::RemoveDirectoryTree(path);
  return abandoned;
}

void RemoveAbandonedExtractions(const std::string& install_base) {
  const std::string parent = tamso_util::Dirname(install_base);
  const std::string prefix = tamso_util::Basename(install_base) + ".tmp.";
  DIR* dir = opendir(parent.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> copies;
  while (const struct dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      copies.push_back(entry->d_name);
    }
  }
  closedir(dir);
  const time_t now = time(nullptr);
  for (const std::string& name : copies) {
    RemoveIfAbandonedExtraction(tamso_util::JoinPath(parent, name),
                                name.substr(prefix.size()), now);
  }
}

void ExtractData(const std::string& self_path) {
  const StartupOptions* options = globals->options;
  const std::string& install_base = options->install_base;
  // Copies that interrupted launchers left would otherwise stay for good;
  // removing them first also gives their space to an extraction.
  RemoveAbandonedExtractions(install_base);

  bool extracted = false;
  tamso_util::UniqueFd fd;
  for (int round = 1;; ++round) {
    const InstallBaseLock lock = LockInstallBase(install_base, &fd);
    if (lock == HELD) break;
    if (lock == UNOPENABLE || round > 5) {
      // Not a directory, or not one to open: the check says what is wrong.
      VerifyInstallBase(install_base);
      return;
    }
    if (lock == MISSING) {
      extracted = ExtractNewInstallBase(self_path, install_base);
    }
  }
  HeldInstallBase() = std::move(fd);
  // A freshly extracted install base is not checked again; one that
  // another launcher put there first is.
  if (!extracted) VerifyInstallBase(install_base);

  const time_t now = time(nullptr);
  if (RecordInstallBaseUse(HeldInstallBase().get(), now) || extracted) {
    PruneInstallBases(options->output_user_root, install_base, now);
  }
}

}  // namespace tamso
