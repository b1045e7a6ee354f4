/*
 * Makes, fills, inspects and removes scratch directories for tests. The free functions that can
 * report a failure do so through their result, while TempDir and DeepDir end the process through
 * Fail() when they cannot be set up. TempDir passes paths below its own directory to the free
 * functions and hands the whole tree to RemoveTree at the end; DeepDir works on open directory
 * handles instead, since its paths may outgrow what a path-based call accepts.
 */
#include "src/test/cpp/test_support/temp_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tamso_test {

namespace {

int OpenUp(const char* path, const struct stat*, int type, struct FTW*) {
  // FTW_PHYS reports links as FTW_SL, so chmod(), which follows links, is not called on one.
  if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
  return 0;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Returning 0 keeps the walk going past what cannot be removed; RemoveTree checks the outcome
  // itself.
  remove(path);
  return 0;
}

// Set-up failures leave nothing to test.
[[noreturn]] void Fail(const std::string& what) {
  perror(what.c_str());
  abort();
}

}  // namespace

std::string TempRoot() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

std::string MakeTempDir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  // mkdtemp() writes the name it chose into its argument.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  char real[PATH_MAX];
  if (mkdtemp(buffer.data()) == nullptr ||
      realpath(buffer.data(), real) == nullptr) {
    return "";
  }
  return real;
}

bool RemoveTree(const std::string& path) {
  struct stat st;
  // A walk opens up every directory it can read, so that the next can see
  // into it and empty it; one locked inside another takes one more round.
  for (int round = 0; round < 16; ++round) {
    nftw(path.c_str(), OpenUp, 16, FTW_PHYS);
    // FTW_DEPTH visits contents before their directory, which remove() can only delete once empty.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  }
  return false;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" when no slash is left.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    mkdir(path.substr(0, end).c_str(), 0755);
    if (end == std::string::npos) return;
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777
                                      : static_cast<mode_t>(-1);
}

bool WriteFile(const std::string& path, const std::string& content,
               mode_t mode) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in.
      const int error = n == 0 ? EIO : errno;
      close(fd);
      errno = error;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

TempDir::TempDir() {
  path_ = MakeTempDir(TempRoot(), "velto_test.");
  if (path_.empty()) Fail("temporary directory");
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::Path(const std::string& relative) const {
  return path_ + "/" + relative;
}

void TempDir::MakeDirs(const std::string& relative) const {
  tamso_test::MakeDirs(Path(relative));
}

void TempDir::WriteFile(const std::string& relative, const std::string& content,
                        mode_t mode) const {
  const size_t slash = relative.rfind('/');
  if (slash != std::string::npos) MakeDirs(relative.substr(0, slash));
  if (!tamso_test::WriteFile(Path(relative), content, mode)) {
    Fail(Path(relative));
  }
}

DeepDir::DeepDir(const std::string& parent, size_t length)
    : name_(200, 'd') {
  fds_.push_back(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fds_.back() < 0) Fail(parent);
  // Each level adds 201 bytes: a 20-byte parent and a length of 5000 give 25 levels and 5045
  // bytes.
  for (size_t path = parent.size(); path <= length;
       path += 1 + name_.size()) {
    if (mkdirat(fds_.back(), name_.c_str(), 0755) != 0) Fail("mkdirat");
    fds_.push_back(openat(fds_.back(), name_.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds_.back() < 0) Fail("openat");
  }
}

DeepDir::~DeepDir() {
  // Deepest first, as only an empty directory can be removed; level 0 is the caller's parent and
  // stays.
  for (size_t level = fds_.size() - 1; level > 0; --level) {
    close(fds_[level]);
    unlinkat(fds_[level - 1], name_.c_str(), AT_REMOVEDIR);
  }
  close(fds_[0]);
}

}  // namespace tamso_test
