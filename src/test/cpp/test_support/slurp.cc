/*
 * Reads a whole file into a string for tests, in pieces of up to 64 KiB; the second overload turns
 * the first one's false into a text of the caller's choice.
 */
#include "src/test/cpp/test_support/slurp.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tamso_test {

bool Slurp(const std::string& path, std::string* content) {
  content->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  // close() may overwrite errno, which the caller needs.
  const int error = errno;
  close(fd);
  errno = error;
  return n == 0;
}

std::string Slurp(const std::string& path, const std::string& unreadable) {
  std::string content;
  return Slurp(path, &content) ? content : unreadable;
}

}  // namespace tamso_test
