#include "src/test/cpp/test_support/temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace tamso_test {

namespace {

int OpenUp(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
  return 0;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TEST_TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/velto_test.XXXXXX";
  char real[PATH_MAX];
  if (mkdtemp(&pattern[0]) == nullptr ||
      realpath(pattern.c_str(), real) == nullptr) {
    perror("temporary directory");
    abort();
  }
  path_ = real;
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  nftw(path_.c_str(), OpenUp, 16, FTW_PHYS);
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Path(const std::string& relative) const {
  return path_ + "/" + relative;
}

void TempDir::MakeDirs(const std::string& relative) const {
  std::string path = path_;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    path += "/" + relative.substr(start, end - start);
    mkdir(path.c_str(), 0755);
    start = end + 1;
  }
}

void TempDir::WriteFile(const std::string& relative, const std::string& content,
                        mode_t mode) const {
  const size_t slash = relative.rfind('/');
  if (slash != std::string::npos) MakeDirs(relative.substr(0, slash));
  const int fd =
      open(Path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << relative;
  const ssize_t written = write(fd, content.data(), content.size());
  close(fd);
  ASSERT_EQ(static_cast<ssize_t>(content.size()), written) << relative;
}

}  // namespace tamso_test
