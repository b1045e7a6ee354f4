#include <errno.h>
#include <string.h>

#include <string>

#include "src/main/cpp/util/errors.h"

namespace tamso_util {

std::string GetLastErrorString() {
  const int saved_errno = errno;
  // strerror_r, not strerror: die and pdie may run on any thread.
  char buffer[256];
  const char* text = strerror_r(saved_errno, buffer, sizeof(buffer));
  return "(error: " + std::to_string(saved_errno) + "): " + text;
}

}  // namespace tamso_util
