#ifndef VELTO_SRC_MAIN_CPP_UTIL_NUMBERS_H_
#define VELTO_SRC_MAIN_CPP_UTIL_NUMBERS_H_

#include <string>

namespace tamso_util {

// Strict decimal parse: optional leading whitespace, an optional sign, then
// digits up to the end (not even a trailing newline). On failure `*value`
// holds the digits read before the offending character, or the clamped bound
// on overflow.
bool safe_strto32(const std::string& text, int* value);

// strtol clamped to the 32-bit range; errno is ERANGE when clamped and
// otherwise unchanged.
int strto32(const char* str, char** endptr, int base);

}  // namespace tamso_util

#endif  // VELTO_SRC_MAIN_CPP_UTIL_NUMBERS_H_
