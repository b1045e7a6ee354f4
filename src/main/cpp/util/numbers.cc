/*
 * Parses 32-bit integers in two ways. safe_strto32 reads a whole std::string as decimal by hand
 * and reports failure through its result, while strto32 wraps strtol for any base it accepts,
 * clamps to the int range and reports overflow through errno.
 */
#include "src/main/cpp/util/numbers.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "src/main/cpp/util/strings.h"

namespace tamso_util {

namespace {

// Digit value of each byte: 0-9, then a-z and A-Z as 10-35, else 36.
const char kAsciiToInt[256] = {
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 0,  1,  2,  3,  4,  5,  6,  7,  8,
    9,  36, 36, 36, 36, 36, 36, 36, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 36, 36, 36,
    36, 36, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
    27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,
    36, 36, 36, 36, 36, 36, 36, 36, 36,
};

bool IsDecimalDigit(char c) {
  // The cast matters where char is signed: a byte above 0x7f would otherwise be a negative index.
  const int digit = kAsciiToInt[static_cast<unsigned char>(c)];
  return digit >= 0 && digit <= 9;
}

}  // namespace

bool safe_strto32(const std::string& text, int* value) {
  *value = 0;
  const char* start = text.data();
  const char* const end = start + text.size();
  while (start < end && ascii_isspace(*start)) {
    ++start;
  }
  // This end serves only to reject blank text and a lone sign; the digit loop runs to the real
  // end, so "12 " fails with 12 in *value.
  const char* trimmed_end = end;
  while (trimmed_end > start && ascii_isspace(trimmed_end[-1])) {
    --trimmed_end;
  }
  if (start >= trimmed_end) {
    return false;
  }
  const bool negative = *start == '-';
  if (*start == '-' || *start == '+') {
    ++start;
    if (start >= trimmed_end) {
      return false;
    }
  }
  // Up to the real end, so that trailing whitespace (and an embedded NUL)
  // fails the parse.
  int result = 0;
  for (const char* p = start; p < end; ++p) {
    if (!IsDecimalDigit(*p)) {
      *value = result;
      return false;
    }
    const int digit = kAsciiToInt[static_cast<unsigned char>(*p)];
    // Negative numbers are built downwards because INT_MIN has no positive counterpart in an int.
    if (negative) {
      // The first test keeps result * 10 from overflowing, the second the subtraction. At
      // -214748364 a digit 8 is accepted and gives INT_MIN; a 9 is clamped.
      if (result < INT_MIN / 10 || result * 10 < INT_MIN + digit) {
        *value = INT_MIN;
        return false;
      }
      result = result * 10 - digit;
    } else {
      if (result > INT_MAX / 10 || result * 10 > INT_MAX - digit) {
        *value = INT_MAX;
        return false;
      }
      result = result * 10 + digit;
    }
  }
  *value = result;
  return true;
}

int strto32(const char* str, char** endptr, int base) {
  const int saved_errno = errno;
  // strtol does not clear errno on success, so a stale ERANGE would look like an overflow.
  errno = 0;
  const long result = strtol(str, endptr, base);
  if (errno == ERANGE && result == LONG_MIN) {
    return INT_MIN;
  }
  if (errno == ERANGE && result == LONG_MAX) {
    return INT_MAX;
  }
  // Reached with such a value only where long is wider than int; strtol then sees no overflow, so
  // errno is set here.
  if (result < INT_MIN) {
    errno = ERANGE;
    return INT_MIN;
  }
  if (result > INT_MAX) {
    errno = ERANGE;
    return INT_MAX;
  }
  // The caller's errno comes back only if strtol reported nothing; an error it set stays visible.
  if (errno == 0) {
    errno = saved_errno;
  }
  return static_cast<int>(result);
}

}  // namespace tamso_util
