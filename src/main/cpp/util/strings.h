#ifndef VELTO_SRC_MAIN_CPP_UTIL_STRINGS_H_
#define VELTO_SRC_MAIN_CPP_UTIL_STRINGS_H_

#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Byte-string routines; character classes are ASCII only.
namespace tamso_util {

// Class bits per byte value; bit 3 (8) marks whitespace: \t \n \v \f \r and
// space.
extern const unsigned char kAsciiPropertyBits[256];

inline bool ascii_isspace(unsigned char c) {
  return (kAsciiPropertyBits[c] & 0x08) != 0;
}

bool starts_with(const std::string& haystack, const std::string& needle);
bool ends_with(const std::string& haystack, const std::string& needle);
// Part of the interface; nothing in the launcher compares wide strings.
bool ends_with(const std::wstring& haystack, const std::wstring& needle);

// Assigns the pieces joined by `delimiter` to `*output`; leaves it alone
// when there are no pieces.
void JoinStrings(const std::vector<std::string>& pieces, const char delimiter,
                 std::string* output);

// The non-empty fields between delimiters.
std::vector<std::string> Split(const std::string& contents,
                               const char delimiter);
// Appends the non-empty fields between delimiters to `*output`.
void SplitStringUsing(const std::string& contents, const char delimiter,
                      std::vector<std::string>* output);
// Splits at delimiters outside quotes and not escaped by a backslash; quotes
// and backslashes stay in the parts. Returns the number of parts appended.
// Part of the interface; nothing in the launcher calls it.
size_t SplitQuotedStringUsing(const std::string& contents, const char delimiter,
                              std::vector<std::string>* output);

// Shell-like words: separated by space, \n, \t, \r; single and double quotes
// group; a backslash takes the next character literally; an unquoted
// `comment` ends the text. `*words` is cleared first.
void Tokenize(const std::string& str, const char& comment,
              std::vector<std::string>* words);

// Replaces every occurrence of `oldsub` (not empty); inserted text is not
// searched again.
void Replace(const std::string& oldsub, const std::string& newsub,
             std::string* str);

void StripWhitespace(std::string* str);

// Only A to Z change.
std::string AsLower(const std::string& str);
void ToLower(std::string* str);

// `str` with a backslash, a tab, a line end and every other control byte
// written as an escape (\\, \t, \n, \r, \xNN), so that it stays one field
// of one line wherever it is printed.
std::string EscapeControlCharacters(const std::string& str);

// Replaces `*str` by the formatted text; dies with INTERNAL_ERROR when the
// format cannot be applied.
void StringPrintf(std::string* str, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Narrow/wide conversion in the current locale; die with INTERNAL_ERROR on
// invalid input. Part of the interface; nothing in the launcher calls them.
std::unique_ptr<wchar_t[]> CstringToWstring(const char* input);
std::unique_ptr<char[]> WstringToCstring(const wchar_t* input);

}  // namespace tamso_util

namespace tamso {

// The value as a standard output stream writes it: decimal digits for
// integers, 1 or 0 for bool.
template <typename T>
std::string ToString(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_UTIL_STRINGS_H_
