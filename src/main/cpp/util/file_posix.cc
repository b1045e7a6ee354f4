/*
 * Wraps POSIX calls for pipes, file times, file contents, directory trees and standard output.
 * Many functions report failure by their result and leave the reason in errno, so what runs
 * between a failing call and the return must preserve it; others end in die or pdie. Reads by
 * descriptor pass through ReadFromHandle, which sorts errno into codes, and ReadRetrying, which
 * loops on them; ReadFile and FileHoldsExactly build on that. Directories are created by recursing
 * from the wanted path up to an existing ancestor, and removed by recursing down through open
 * handles.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <utility>

#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/unique_fd.h"

namespace tamso_util {

using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::INTERNAL_ERROR;

namespace {

const int kReadSize = 4096;
const int kPathBufferSize = 4096;
// Being unsigned and 32 bits wide, it makes products with a number of years wrap beyond 136 years.
const uint32_t kSecondsPerYear = 31536000;  // 365 days

// Owns both descriptors and closes them when deleted, so they must not be closed elsewhere.
class PosixPipe : public IPipe {
 public:
  PosixPipe(int read_fd, int write_fd)
      : read_fd_(read_fd), write_fd_(write_fd) {}

  ~PosixPipe() override {
    close(read_fd_);
    close(write_fd_);
  }

  // A single write(): this runs in signal handlers.
  bool Send(const void* buffer, int size) override {
    if (size < 0) {
      return false;
    }
    // A short or interrupted write counts as failure and is not resumed.
    return write(write_fd_, buffer, size) == size;
  }

  // Because this object also holds the write end open, an empty pipe makes the read wait instead
  // of reporting the end.
  int Receive(void* buffer, int size, int* error) override {
    if (size < 0) {
      if (error != nullptr) {
        *error = READ_OTHER_ERROR;
      }
      return -1;
    }
    const int result = read(read_fd_, buffer, size);
    if (error != nullptr) {
      *error = result >= 0      ? READ_OK
               : errno == EINTR ? READ_INTERRUPTED
                                : READ_OTHER_ERROR;
    }
    return result;
  }

 private:
  int read_fd_;
  int write_fd_;
};

class PosixFileMtime : public IFileMtime {
 public:
  // GetFuture reads the clock again, so the stamp may be slightly more than ten years after
  // created_; the one-year margin in IsInDistantFuture absorbs that.
  PosixFileMtime() : created_(GetNow()) {
    future_stamp_.actime = GetFuture(10);
    future_stamp_.modtime = GetFuture(10);
  }

  // Leaves *result unwritten when stat fails, so the return value must be tested first.
  bool GetIfInDistantFuture(const std::string& path, bool* result) override {
    struct stat buf;
    if (stat(path.c_str(), &buf) != 0) {
      return false;
    }
    *result = IsInDistantFuture(buf.st_mtime, created_);
    return true;
  }

  // Reads the clock on each call, unlike the distant stamp, which is fixed at construction.
  bool SetToNow(const std::string& path) override {
    const time_t now = GetNow();
    struct utimbuf times = {now, now};
    return utime(path.c_str(), &times) == 0;
  }

  bool SetToDistantFuture(const std::string& path) override {
    return utime(path.c_str(), &future_stamp_) == 0;
  }

 private:
  static time_t GetNow() {
    const time_t now = time(nullptr);
    if (now == -1) {
      pdie(INTERNAL_ERROR, "time(NULL) failed");
    }
    return now;
  }

  static time_t GetFuture(unsigned int years) {
    return GetNow() + static_cast<time_t>(years * kSecondsPerYear);
  }

  // Its stamps and its judgement of them both count from when it was made.
  const time_t created_;
  struct utimbuf future_stamp_;
};

// Whether `path` is a directory, checked with the ownership and mode demands
// of MakeDirectories when `strict` is set.
bool GetDirectoryStat(const std::string& path, unsigned int mode, bool strict) {
  struct stat filestat = {};
  if (stat(path.c_str(), &filestat) != 0) {
    return false;
  }
  if (!S_ISDIR(filestat.st_mode)) {
    // The successful stat gives no error, so one is set here: MakeDirectories goes on to create
    // the path only on ENOENT.
    errno = ENOTDIR;
    return false;
  }
  if (!strict) {
    return true;
  }
  // The final directory itself, not a link's target, must be ours.
  struct stat linkstat = {};
  if (lstat(path.c_str(), &linkstat) != 0) {
    return false;
  }
  if (linkstat.st_uid != geteuid()) {
    errno = EACCES;
    return false;
  }
  // The mask can only be read by setting it, hence the second call to restore it. It is
  // process-wide, so files created by another thread in between get 022. With mode 0777 and mask
  // 022, wanted is 0755.
  const mode_t mask = umask(022);
  umask(mask);
  const mode_t wanted = static_cast<mode_t>(mode) & ~mask;
  if ((filestat.st_mode & 0777) != wanted && chmod(path.c_str(), wanted) != 0) {
    return false;
  }
  return true;
}

// Only the path first asked for is childmost and gets the strict check; ancestors merely have to
// be directories. For /a/b/c with just /a present, the calls descend to /a, which is found, then b
// and c are made on the way back, both with the same mode.
bool MakeDirectories(const std::string& path, unsigned int mode,
                     bool childmost) {
  if (path.empty() || IsRootDirectory(path)) {
    errno = EACCES;
    return false;
  }
  if (GetDirectoryStat(path, mode, childmost)) {
    return true;
  }
  // Only a missing path may be created. ENOTDIR, a foreign owner or a denied lookup ends the
  // attempt with errno intact.
  if (errno != ENOENT) {
    return false;
  }
  // The root and the working directory (the parent of a one-component
  // relative path) always exist.
  const std::string parent = Dirname(path);
  if (!parent.empty() && !IsRootDirectory(parent) &&
      !MakeDirectories(parent, mode, false)) {
    return false;
  }
  // A new directory needs no strict check: it belongs to the effective user, and mkdir has already
  // applied the umask to its mode.
  if (mkdir(path.c_str(), mode) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    // Someone else created it in the meantime.
    return childmost ? GetDirectoryStat(path, mode, true) : true;
  }
  return false;
}

}  // namespace

// The caller owns the returned object.
IPipe* CreatePipe() {
  int fds[2];
  if (pipe(fds) != 0) {
    pdie(ENVIRONMENT_ERROR, "pipe()");
  }
  // The server started later must not inherit either end.
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == -1) {
    pdie(ENVIRONMENT_ERROR, "fcntl(F_SETFD, FD_CLOEXEC) failed");
  }
  if (fcntl(fds[1], F_SETFD, FD_CLOEXEC) == -1) {
    pdie(ENVIRONMENT_ERROR, "fcntl(F_SETFD, FD_CLOEXEC) failed");
  }
  return new PosixPipe(fds[0], fds[1]);
}

IFileMtime* CreateFileMtime() { return new PosixFileMtime(); }

// Stamps more than nine years ahead count as set by SetToDistantFuture (ten
// years ahead); this leaves about a year before a stamped file stops counting.
bool IsInDistantFuture(time_t mtime, time_t now) {
  // The threshold is 283824000 seconds; a fresh stamp lies 315360000 ahead and so passes.
  return mtime > now + static_cast<time_t>(9 * kSecondsPerYear);
}

// Makes one attempt and may return fewer bytes than asked. The result is an int, so size must stay
// within its range; the callers here ask for at most 4096.
int ReadFromHandle(int fd, void* data, size_t size, int* error) {
  const int result = read(fd, data, size);
  if (error != nullptr) {
    if (result >= 0) {
      *error = READ_OK;
    } else if (errno == EINTR) {
      *error = READ_INTERRUPTED;
    } else if (errno == EAGAIN) {
      *error = READ_AGAIN;
    } else {
      *error = READ_OTHER_ERROR;
    }
  }
  return result;
}

namespace {

// One read, repeated while it is interrupted or would block: the bytes read,
// 0 at the end, or -1 with errno set.
int ReadRetrying(int fd, void* data, size_t size) {
  while (true) {
    int error;
    const int result = ReadFromHandle(fd, data, size, &error);
    // Leaves with errno still as the failed read set it.
    if (result >= 0 || (error != READ_INTERRUPTED && error != READ_AGAIN)) {
      return result;
    }
  }
}

}  // namespace

// A max_size of zero or less means no limit. With 5000, the first read asks for 4096 bytes and, if
// it gets them, the next for 904. Reaching the end early is still success, and after a failure
// content keeps what had arrived.
bool ReadFrom(int fd, std::string* content, int max_size) {
  content->clear();
  char buffer[kReadSize];
  while (true) {
    const int wanted =
        (max_size > 0 && max_size < kReadSize) ? max_size : kReadSize;
    const int result = ReadRetrying(fd, buffer, wanted);
    if (result == 0) {
      return true;
    }
    if (result < 0) {
      return false;
    }
    content->append(buffer, result);
    if (max_size > 0) {
      // Must return before the subtraction: a max_size of 0 would turn into no limit on the next
      // round.
      if (result >= max_size) {
        return true;
      }
      max_size -= result;
    }
  }
}

// Returns true at the end of the input even if fewer than size bytes came, without telling how
// many; the rest of the buffer stays untouched. A size of 10000 is read in pieces of at most 4096,
// 4096 and 1808.
bool ReadFrom(int fd, void* data, size_t size) {
  char* position = static_cast<char*>(data);
  size_t remaining = size;
  while (true) {
    const size_t wanted = remaining < static_cast<size_t>(kReadSize)
                              ? remaining
                              : static_cast<size_t>(kReadSize);
    const int result = ReadRetrying(fd, position, wanted);
    if (result == 0) {
      return true;
    }
    if (result < 0) {
      return false;
    }
    if (static_cast<size_t>(result) >= remaining) {
      return true;
    }
    position += result;
    remaining -= result;
  }
}

// If the file cannot be opened, content keeps its old value, since it is ReadFrom that clears it.
bool ReadFile(const std::string& filename, std::string* content, int max_size) {
  const UniqueFd fd(open(filename.c_str(), O_RDONLY));
  return fd.valid() && ReadFrom(fd.get(), content, max_size);
}

bool ReadFile(const std::string& filename, void* data, size_t size) {
  const UniqueFd fd(open(filename.c_str(), O_RDONLY));
  return fd.valid() && ReadFrom(fd.get(), data, size);
}

// Unlinking first also gives the file a new inode, so a process with the old one open keeps the
// old contents, and perm, less the umask, applies because open creates the file. A failed write
// leaves a partial file behind.
bool WriteFile(const void* data, size_t size, const std::string& filename,
               unsigned int perm) {
  // Replaces a link instead of writing through it.
  UnlinkPath(filename);
  UniqueFd fd(open(filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC, perm));
  if (!fd.valid()) {
    return false;
  }
  // A full disk or a file-size limit first shows as a short write, which
  // sets no errno; writing on brings the system's reason out.
  const char* rest = static_cast<const char*>(data);
  size_t left = size;
  bool ok = true;
  while (left > 0) {
    const ssize_t written = write(fd.get(), rest, left);
    // Nothing was taken, so the same bytes are offered again.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (written == 0) {
        // A write of zero bytes sets no errno, so callers get a definite reason here.
        errno = EIO;
      }
      ok = false;
      break;
    }
    rest += written;
    left -= static_cast<size_t>(written);
  }
  // Closing may change errno, so the value left by the write is put back afterwards. A failed
  // close returns false without restoring it.
  const int write_errno = errno;
  if (fd.Close() != 0) {
    return false;
  }
  errno = write_errno;
  return ok;
}

bool WriteFile(const std::string& content, const std::string& filename,
               unsigned int perm) {
  return WriteFile(content.data(), content.size(), filename, perm);
}

// False covers a missing or unreadable file as well as a different one. The mode may lack bits of
// perm but not add any: with perm 0755, a file of 0644 passes, while 0777 leaves 022 and fails.
// The link count of 1 rules out a second hard link to the file.
bool FileHoldsExactly(const std::string& content, const std::string& filename,
                      unsigned int perm) {
  // Non-blocking, so that a FIFO in its place cannot hold us up.
  const UniqueFd fd(open(filename.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
                                               O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  struct stat st;
  // The file can still grow after fstat has matched its size, which the extra byte detects. It
  // also keeps the limit at 1 for empty content, where 0 would mean unlimited.
  std::string held;
  // One byte more than expected tells a longer file from an equal one.
  return fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_uid == geteuid() && (st.st_mode & 07777 & ~perm) == 0 &&
         static_cast<size_t>(st.st_size) == content.size() &&
         ReadFrom(fd.get(), &held, static_cast<int>(content.size()) + 1) &&
         held == content;
}

// WRITE_OK means the stream accepted all bytes; nothing is flushed here, so they may still sit in
// its buffer.
WriteResult WriteToStdOutErr(const void* data, size_t size, bool to_stdout) {
  FILE* stream = to_stdout ? stdout : stderr;
  const char* rest = static_cast<const char*>(data);
  size_t left = size;
  while (true) {
    const size_t written = fwrite(rest, 1, left, stream);
    if (written == left) {
      return WRITE_OK;
    }
    // Advance before looking at errno, so that a retry does not repeat bytes already accepted.
    rest += written;
    left -= written;
    // Whoever shares our output may have made it non-blocking; the bytes
    // not taken yet would be lost, so wait until it takes them.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The stream's error flag stays set until cleared, and a later ferror would report a failure
      // that has been overcome.
      clearerr(stream);
      struct pollfd pfd = {fileno(stream), POLLOUT, 0};
      // Waits without a time limit. An interrupted wait is harmless, as the loop simply tries to
      // write again.
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) {
        return WRITE_OTHER_ERROR;
      }
      continue;
    }
    if (errno == EINTR) {
      clearerr(stream);
      continue;
    }
    // EPIPE is seen only if SIGPIPE is ignored, blocked or handled; by default the signal ends the
    // process first.
    return errno == EPIPE ? WRITE_BROKEN_PIPE : WRITE_OTHER_ERROR;
  }
}

// An existing but empty target directory is replaced, so RENAME_OK does not prove that new_name
// was free.
RenameResult RenameDirectory(const std::string& old_name,
                             const std::string& new_name) {
  if (rename(old_name.c_str(), new_name.c_str()) == 0) {
    return RENAME_OK;
  }
  // Linux may report a non-empty target directory with either code.
  if (errno == ENOTEMPTY || errno == EEXIST) {
    return RENAME_DIRECTORY_NOT_EMPTY;
  }
  return RENAME_FAILURE;
}

bool ReadDirectorySymlink(const std::string& symlink, std::string* result) {
  char buffer[kPathBufferSize];
  const ssize_t length = readlink(symlink.c_str(), buffer, sizeof(buffer));
  if (length < 0) {
    return false;
  }
  // readlink adds no terminating null, so the length has to be passed along.
  result->assign(buffer, length);
  return true;
}

// Removes a symbolic link itself, never its target.
bool UnlinkPath(const std::string& file_path) {
  return unlink(file_path.c_str()) == 0;
}

// Follows links, so a dangling link counts as absent.
bool PathExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Returns an empty string for any failure, including a path that does not exist.
std::string MakeCanonical(const char* path) {
  if (path == nullptr) {
    return std::string();
  }
  // With a null buffer realpath allocates the result, which must be released with free.
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) {
    return std::string();
  }
  std::string result(resolved);
  free(resolved);
  return result;
}

// All requested rights must hold together; with none requested, only existence is tested. access
// judges by the real user ID, not the effective one.
bool CanAccess(const std::string& path, bool read, bool write, bool exec) {
  int mode = 0;
  if (read) mode |= R_OK;
  if (write) mode |= W_OK;
  if (exec) mode |= X_OK;
  return access(path.c_str(), mode == 0 ? F_OK : mode) == 0;
}

// IsDirectory is also false for a missing path, which CanAccess then rejects.
bool CanReadFile(const std::string& path) {
  return !IsDirectory(path) && CanAccess(path, true, false, false);
}

bool CanExecuteFile(const std::string& path) {
  return !IsDirectory(path) && CanAccess(path, false, false, true);
}

// For a directory, the execute right is the right to enter it and reach its entries.
bool CanAccessDirectory(const std::string& path) {
  return IsDirectory(path) && CanAccess(path, true, true, true);
}

bool IsDirectory(const std::string& path) {
  struct stat buf;
  return stat(path.c_str(), &buf) == 0 && S_ISDIR(buf.st_mode);
}

// Affects the whole process: relative paths used afterwards resolve against the new directory.
bool ChangeDirectory(const std::string& path) {
  return chdir(path.c_str()) == 0;
}

std::string GetCwd() {
  // The terminating null takes one byte, so the longest path that fits has 4095, the number given
  // in the message.
  char buffer[kPathBufferSize];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) {
    // No path of that length can be opened, here or by the server.
    if (errno == ERANGE || errno == ENAMETOOLONG) {
      die(ENVIRONMENT_ERROR,
          "Error: the path of the working directory is too long: it has more "
          "than %d bytes. Run the command from a directory with a shorter "
          "path.",
          kPathBufferSize - 1);
    }
    pdie(INTERNAL_ERROR, "getcwd() failed");
  }
  return buffer;
}

void SyncFile(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY));
  if (!fd.valid()) {
    pdie(ENVIRONMENT_ERROR, "failed to open '%s' for syncing", path.c_str());
  }
  if (fsync(fd.get()) < 0) {
    pdie(ENVIRONMENT_ERROR, "failed to sync '%s'", path.c_str());
  }
}

// The path only selects the file system; everything pending on it is flushed, not just this file.
void SyncFileSystem(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    pdie(ENVIRONMENT_ERROR, "failed to open '%s' for syncing", path.c_str());
  }
  if (syncfs(fd.get()) < 0) {
    pdie(ENVIRONMENT_ERROR, "failed to sync '%s'", path.c_str());
  }
}

bool MakeDirectories(const std::string& path, unsigned int mode) {
  return MakeDirectories(path, mode, true);
}

namespace {

// Empties the directory open as `fd`, descending through handles so that
// no path is looked up twice and no link is followed.
bool RemoveDirectoryContents(UniqueFd fd) {
  // On failure the descriptor still belongs to fd, which closes it; on success the stream owns it,
  // so fd must let go or it would be closed twice.
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) {
    return false;
  }
  fd.Release();  // closedir closes it
  bool ok = true;
  int first_errno = 0;
  const struct dirent* entry;
  while ((entry = readdir(dir)) != nullptr) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      continue;
    }
    // Tries every entry as a non-directory first, which saves looking up its type; a directory is
    // refused with EISDIR or EPERM.
    if (unlinkat(dirfd(dir), name, 0) == 0) {
      continue;
    }
    if (errno == EISDIR || errno == EPERM) {
      UniqueFd child(openat(dirfd(dir), name,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The child must be emptied before it can be removed. Each level of nesting keeps one
      // directory stream open meanwhile.
      if (child.valid() && RemoveDirectoryContents(std::move(child)) &&
          unlinkat(dirfd(dir), name, AT_REMOVEDIR) == 0) {
        continue;
      }
    }
    // Later entries are still tried after a failure, but only the first reason is kept.
    if (ok) first_errno = errno;
    ok = false;
  }
  closedir(dir);
  errno = first_errno;
  return ok;
}

}  // namespace

// A path that is itself a link is refused rather than followed. The top directory goes last, by
// its path, and only if everything inside was removed.
bool RemoveDirectoryTree(const std::string& path) {
  UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  return RemoveDirectoryContents(std::move(fd)) && rmdir(path.c_str()) == 0;
}

// A directory that cannot be opened yields no calls, just like an empty one. Entries come in
// readdir order, unsorted. Links are passed as non-directories even when they point to one, so a
// consumer that recurses on the flag does not follow them.
void ForEachDirectoryEntry(const std::string& path,
                           DirectoryEntryConsumer* consume) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return;
  }
  const struct dirent* entry;
  while ((entry = readdir(dir)) != nullptr) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      continue;
    }
    const std::string child = JoinPath(path, name);
    bool is_directory;
    if (entry->d_type != DT_UNKNOWN) {
      is_directory = entry->d_type == DT_DIR;
    } else {
      // Some file systems leave the type out of the listing.
      struct stat buf;
      if (lstat(child.c_str(), &buf) != 0) {
        die(INTERNAL_ERROR, "stat failed");
      }
      is_directory = S_ISDIR(buf.st_mode);
    }
    // The stream stays open during the call, so a consumer that recurses holds one open per level.
    consume->Consume(child, is_directory);
  }
  closedir(dir);
}

}  // namespace tamso_util
