/*
 * Checks two parsers of 32-bit integers with tables of inputs. safe_strto32 reports success as a
 * bool and stores a value even when it rejects the text, whereas strto32 reports through an end
 * pointer and errno in the manner of strtol.
 */
#include "src/main/cpp/util/numbers.h"

#include <errno.h>
#include <limits.h>

#include <string>

#include "gtest/gtest.h"

namespace tamso_util {
namespace {

TEST(SafeStrto32Test, AcceptsOnlySignAndDigits) {
  struct Case {
    // A std::string, so that a case can hold a NUL: the five bytes of that case are rejected at
    // the NUL, which leaves 12.
    std::string text;
    bool ok;
    int value;
  } cases[] = {
      {"42", true, 42},
      {" \t42", true, 42},
      {"+7", true, 7},
      {"-0", true, 0},
      {"007", true, 7},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      // Rejects keep what was read before the offending character.
      {"42 ", false, 42},
      {"42\n", false, 42},
      {"12a", false, 12},
      {"0x10", false, 0},
      {"1 2", false, 1},
      {"1.5", false, 1},
      {"--1", false, 0},
      {"+-1", false, 0},
      {std::string("12\0"
                   "34",
                   5),
       false, 12},
      // Overflow clamps.
      {"2147483648", false, INT_MAX},
      {"99999999999", false, INT_MAX},
      {"-2147483649", false, INT_MIN},
      // Nothing to parse.
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"+ ", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects this value, so a call that failed to write its output would show.
    int value = 12345;
    EXPECT_EQ(c.ok, safe_strto32(c.text, &value)) << "'" << c.text << "'";
    EXPECT_EQ(c.value, value) << "'" << c.text << "'";
  }
}

TEST(Strto32Test, ClampsToThirtyTwoBitsAndKeepsErrno) {
  struct Case {
    const char* text;
    // The overflow cases include 11 digits, which a 64-bit long can hold, and 21 digits, which it
    // cannot; both must clamp to the int limits.
    int value;
    int expected_errno;
    size_t consumed;
  } cases[] = {
      {"123", 123, EDOM, 3},  // errno untouched on success
      {"9-ea", 9, EDOM, 1},
      {"0_101", 0, EDOM, 1},
      {"abc", 0, EDOM, 0},
      {"99999999999", INT_MAX, ERANGE, 11},
      {"-99999999999", INT_MIN, ERANGE, 12},
      {"999999999999999999999", INT_MAX, ERANGE, 21},
      {"-999999999999999999999", INT_MIN, ERANGE, 22},
  };
  for (const Case& c : cases) {
    // A marker that differs from ERANGE, to tell an untouched errno from one set on overflow.
    errno = EDOM;
    char* end = nullptr;
    EXPECT_EQ(c.value, strto32(c.text, &end, 10)) << c.text;
    EXPECT_EQ(c.expected_errno, errno) << c.text;
    // Overflowing digits are still consumed to the end, while "abc" leaves the end pointer at the
    // start.
    EXPECT_EQ(c.consumed, static_cast<size_t>(end - c.text)) << c.text;
  }
}

}  // namespace
}  // namespace tamso_util
