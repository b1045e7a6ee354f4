#ifndef VELTO_SRC_MAIN_CPP_UTIL_FILE_H_
#define VELTO_SRC_MAIN_CPP_UTIL_FILE_H_

#include <stddef.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

// Files and paths. Paths use "/" as the only separator and are never
// normalised, except by MakeCanonical. Functions returning bool return true
// on success and leave errno as the failing system call set it.
namespace tamso_util {

// How a read failed, reported through an optional int* out-parameter.
enum ReadErrorKind {
  READ_OK = 0,
  READ_OTHER_ERROR = 1,
  READ_INTERRUPTED = 2,  // EINTR
  READ_AGAIN = 3,        // EAGAIN
};

enum WriteResult {
  WRITE_OK = 0,
  WRITE_OTHER_ERROR = 1,
  WRITE_BROKEN_PIPE = 2,  // EPIPE
};

enum RenameResult {
  RENAME_OK = 0,
  RENAME_DIRECTORY_NOT_EMPTY = 1,  // ENOTEMPTY
  RENAME_FAILURE = 2,
};

// A one-way byte pipe. Send is a single write(), safe in a signal handler.
class IPipe {
 public:
  virtual ~IPipe() {}
  // True iff exactly `size` bytes were written.
  virtual bool Send(const void* buffer, int size) = 0;
  // One read(): the byte count, 0 at end of file, or -1 with `*error` (if
  // not null) set to a ReadErrorKind.
  virtual int Receive(void* buffer, int size, int* error) = 0;
};

// Creates a pipe whose both ends are close-on-exec; dies on failure.
// The caller owns the result.
IPipe* CreatePipe();

// Modification times that mark an installation as untouched: files stamped
// about ten years ahead count as "in the distant future" (more than nine
// years ahead of the moment the object was created).
class IFileMtime {
 public:
  virtual ~IFileMtime() {}
  // False if the file cannot be stat'ed (`*result` untouched).
  virtual bool GetIfInDistantFuture(const std::string& path, bool* result) = 0;
  virtual bool SetToNow(const std::string& path) = 0;
  virtual bool SetToDistantFuture(const std::string& path) = 0;
};

// The caller owns the result.
IFileMtime* CreateFileMtime();

// Whether `mtime` counts as stamped by SetToDistantFuture, judged at `now`:
// the test GetIfInDistantFuture makes, for callers that already hold a stat.
bool IsInDistantFuture(time_t mtime, time_t now);

// Path arithmetic; no system calls.

// Splits at the last "/": ("", path) without one, ("/", rest) when it is the
// first character.
std::pair<std::string, std::string> SplitPath(const std::string& path);
std::string Dirname(const std::string& path);
std::string Basename(const std::string& path);
// Joins with exactly one "/" unless both sides bring one; "a" + "" is "a/".
std::string JoinPath(const std::string& path1, const std::string& path2);
bool IsAbsolute(const std::string& path);
bool IsRootDirectory(const std::string& path);

// Reading and writing.

// One read(); its result unchanged. `*error` (may be null) gets a
// ReadErrorKind.
int ReadFromHandle(int fd, void* data, size_t size, int* error);
// Reads to end of file, or to `max_size` bytes when it is > 0. The string is
// cleared first and keeps what was read on failure.
bool ReadFrom(int fd, std::string* content, int max_size = 0);
// Reads until end of file or until `size` bytes are in `data`. This form,
// and ReadFile's with a buffer, are part of the interface; nothing in the
// launcher reads into a buffer.
bool ReadFrom(int fd, void* data, size_t size);
bool ReadFile(const std::string& filename, std::string* content,
              int max_size = 0);
bool ReadFile(const std::string& filename, void* data, size_t size);

// Replaces any file at `filename` (links are replaced, not written through)
// by one holding exactly `data`, created with `perm` minus the umask.
bool WriteFile(const void* data, size_t size, const std::string& filename,
               unsigned int perm);
bool WriteFile(const std::string& content, const std::string& filename,
               unsigned int perm);
// Whether `filename` already holds exactly `content` as WriteFile would
// have left it: a regular file of the effective user with one name, not a
// link, whose mode gives no more than `perm`. A file rewritten on every run
// can then be left alone: removing and creating a file costs many times
// reading it, and more again on a network file system.
bool FileHoldsExactly(const std::string& content, const std::string& filename,
                      unsigned int perm);

// Writes all bytes to stdout (`to_stdout`) or stderr.
WriteResult WriteToStdOutErr(const void* data, size_t size, bool to_stdout);

RenameResult RenameDirectory(const std::string& old_name,
                             const std::string& new_name);

// Stores the target of `symlink` (at most 4096 bytes of it).
bool ReadDirectorySymlink(const std::string& symlink, std::string* result);

// Queries and single system calls.

bool UnlinkPath(const std::string& file_path);
bool PathExists(const std::string& path);
// The realpath() of `path`; empty when it cannot be resolved.
std::string MakeCanonical(const char* path);
// access() with the given permissions; none set means existence only.
bool CanAccess(const std::string& path, bool read, bool write, bool exec);
bool CanReadFile(const std::string& path);
bool CanExecuteFile(const std::string& path);
// A directory that is readable, writable and searchable.
bool CanAccessDirectory(const std::string& path);
// Follows symbolic links.
bool IsDirectory(const std::string& path);
bool ChangeDirectory(const std::string& path);
// Dies with ENVIRONMENT_ERROR when the path is too long for a path buffer,
// with INTERNAL_ERROR when getcwd() fails otherwise.
std::string GetCwd();
// fsync()s the file; dies with ENVIRONMENT_ERROR on failure. Part of the
// interface; the extraction syncs the whole file system instead.
void SyncFile(const std::string& path);
// syncfs()s the file system holding `path`: everything written to it so far,
// data and metadata, is on disk. Dies with ENVIRONMENT_ERROR on failure.
void SyncFileSystem(const std::string& path);

// Directories.

// Creates `path` and any missing parents with `mode`. The final directory
// must also be owned by the effective user; its permission bits are set to
// `mode` minus the umask. Fails with EACCES for "" and "/", ENOTDIR when a
// component is not a directory.
bool MakeDirectories(const std::string& path, unsigned int mode);

// Removes `path` and everything below it without following symbolic links.
// False with errno set when something could not be removed.
bool RemoveDirectoryTree(const std::string& path);

class DirectoryEntryConsumer {
 public:
  virtual ~DirectoryEntryConsumer() {}
  // `name` is the entry's full path. A symbolic link is never a directory.
  virtual void Consume(const std::string& name, bool is_directory) = 0;
};

// Calls `consume` for every entry of `path` except "." and "..", in listing
// order. A directory that cannot be opened yields nothing.
void ForEachDirectoryEntry(const std::string& path,
                           DirectoryEntryConsumer* consume);

// Appends the path of every non-directory below `path`, depth first, in
// listing order, without following symbolic links.
void GetAllFilesUnder(const std::string& path,
                      std::vector<std::string>* result);

// GetAllFilesUnder with a replaceable listing function.
void _GetAllFilesUnder(const std::string& path,
                       std::vector<std::string>* result,
                       void (*walk_entries)(const std::string& path,
                                            DirectoryEntryConsumer* consume));

}  // namespace tamso_util

#endif  // VELTO_SRC_MAIN_CPP_UTIL_FILE_H_
