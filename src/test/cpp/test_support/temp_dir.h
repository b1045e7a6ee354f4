#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_TEMP_DIR_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_TEMP_DIR_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tamso_test {

// Where scratch directories go: $TEST_TMPDIR, else $TMPDIR, else /tmp.
std::string TempRoot();

// Creates a fresh directory `parent`/`prefix`XXXXXX (mode 0700) and returns
// its canonical path; empty on failure, with errno saying why.
std::string MakeTempDir(const std::string& parent, const std::string& prefix);

// Removes `path` and everything below it, also what a test made unreadable
// or unsearchable; links are removed, never followed. True when nothing of it
// is left.
bool RemoveTree(const std::string& path);

// Writes `content` to `path`, replacing what the file held (links are
// followed); a new file gets `mode` less the umask. False, with errno saying
// why, when it cannot.
bool WriteFile(const std::string& path, const std::string& content,
               mode_t mode = 0644);

// Whether anything stands at `path`; a link counts, also a dangling one.
bool Exists(const std::string& path);

// Creates `path` and each missing directory above it (0755 less the umask);
// what exists already stays as it is.
void MakeDirs(const std::string& path);

// The permission bits of `path` (links followed); (mode_t)-1, which no
// expected mode matches, when it cannot be looked at.
mode_t ModeOf(const std::string& path);

// A fresh directory under TempRoot(), named by its canonical path and
// searchable by everyone (so that a child running as another user can get
// through it); removed with all its contents by the destructor, also what a
// test locked down.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with `relative`.
  std::string Path(const std::string& relative) const;

  // Creates every missing directory of `relative`, mode 0755.
  void MakeDirs(const std::string& relative) const;
  // Writes `content` to `relative`, creating its parent directories. The
  // test cannot go on without its files: a failure ends the process.
  void WriteFile(const std::string& relative, const std::string& content,
                 mode_t mode = 0644) const;

 private:
  std::string path_;
};

// A chain of directories inside `parent` whose deepest one has a path longer
// than `length` bytes, for a working directory no path buffer can hold. Made
// and removed one level at a time through directory handles: no path of it
// longer than the limit is ever opened (nor could RemoveTree reach it).
class DeepDir {
 public:
  DeepDir(const std::string& parent, size_t length);
  ~DeepDir();
  DeepDir(const DeepDir&) = delete;
  DeepDir& operator=(const DeepDir&) = delete;

  // The deepest directory, open (close-on-exec), for fchdir.
  int fd() const { return fds_.back(); }

 private:
  std::vector<int> fds_;  // the parent first
  std::string name_;      // of every level
};

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_TEMP_DIR_H_
