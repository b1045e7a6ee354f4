#ifndef VELTO_SRC_MAIN_CPP_UTIL_ERRORS_H_
#define VELTO_SRC_MAIN_CPP_UTIL_ERRORS_H_

#include <string>

namespace tamso_util {

// Prints the printf-formatted message and a newline on stderr, then exits
// with `exit_status`.
[[noreturn]] void die(const int exit_status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Like die, as "Error: <message>: <GetLastErrorString()>". errno is read
// before anything is written.
[[noreturn]] void pdie(const int exit_status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The line of pdie with the prefix "ERROR: ", without exiting. Part of the
// interface; nothing in the launcher calls it.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "WARNING: ", the message and a newline on stderr.
void PrintWarning(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// The current errno as "(error: <n>): <strerror text>".
std::string GetLastErrorString();

// Reports a broken invariant in the C library's assertion format
// ("<program>: <file>:<line>: <function>: Assertion `<expression>' failed.")
// and aborts, whatever the build type.
[[noreturn]] void AssertionFailed(const char* expression, const char* file,
                                  unsigned int line, const char* function);

}  // namespace tamso_util

#endif  // VELTO_SRC_MAIN_CPP_UTIL_ERRORS_H_
