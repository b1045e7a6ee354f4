#include "src/main/cpp/util/errors.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace tamso_util {

namespace {

// stderr is unbuffered, so each piece goes out as it is written; a failed
// write to stderr has nowhere to be reported and is ignored.
void PrintWithErrno(const char* prefix, const std::string& error_text,
                    const char* format, va_list ap) {
  fputs(prefix, stderr);
  vfprintf(stderr, format, ap);
  fprintf(stderr, ": %s\n", error_text.c_str());
}

}  // namespace

void die(const int exit_status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(exit_status);
}

void pdie(const int exit_status, const char* format, ...) {
  // Taken first: writing the message may itself change errno.
  const std::string error_text = GetLastErrorString();
  va_list ap;
  va_start(ap, format);
  PrintWithErrno("Error: ", error_text, format, ap);
  va_end(ap);
  exit(exit_status);
}

void PrintError(const char* format, ...) {
  const std::string error_text = GetLastErrorString();
  va_list ap;
  va_start(ap, format);
  PrintWithErrno("ERROR: ", error_text, format, ap);
  va_end(ap);
}

void PrintWarning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs("WARNING: ", stderr);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

void AssertionFailed(const char* expression, const char* file,
                     unsigned int line, const char* function) {
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n",
          program_invocation_short_name, file, line, function, expression);
  abort();
}

}  // namespace tamso_util
