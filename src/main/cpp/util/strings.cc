/*
 * Helpers for splitting, joining, trimming, escaping, formatting and converting strings. Most work
 * on bytes and ignore the locale; the narrow/wide conversions depend on it. Results are returned
 * or written through an output pointer, and some functions append to it while others replace what
 * it held. The splitters differ in what they honour: SplitStringUsing knows only its delimiter,
 * SplitQuotedStringUsing keeps quotes and backslashes in the parts, and Tokenize removes them.
 */
#include "src/main/cpp/util/strings.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/logging.h"

namespace tamso_util {

const unsigned char kAsciiPropertyBits[256] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x08, 0x08,
    0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
};

namespace {

// NUL is a separator too: strchr finds the terminator.
const char kSeparator[] = " \n\t\r";

bool IsSeparator(char c) { return strchr(kSeparator, c) != nullptr; }

template <typename T>
bool ends_with_impl(const std::basic_string<T>& haystack,
                    const std::basic_string<T>& needle) {
  // The size test comes first because the unsigned subtraction would wrap for a needle longer than
  // the haystack.
  return haystack.size() >= needle.size() &&
         haystack.compare(haystack.size() - needle.size(), needle.size(),
                          needle) == 0;
}

// Reads one token starting at `*pos`. An unquoted `comment` ends the whole
// text, so `*pos` then moves to its end.
void GetNextToken(const std::string& str, const char& comment, size_t* pos,
                  std::vector<std::string>* words) {
  const size_t end = str.size();
  size_t i = *pos;
  std::string token;
  char quote = '\0';
  // A separator ends the token only outside quotes; an unclosed quote runs to the end of the text
  // and what it gathered is still kept.
  while (i < end && (quote != '\0' || !IsSeparator(str[i]))) {
    const char c = str[i];
    // Tested before the quote state, so a backslash escapes inside single quotes as well. One at
    // the very end of the text is dropped.
    if (c == '\\') {
      ++i;
      if (i >= end) {
        break;
      }
      token.push_back(str[i]);
      ++i;
    } else if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
      } else {
        token.push_back(c);
      }
      ++i;
    } else if (c == comment) {
      // This applies in mid-word too: with '#' as comment, ab#cd yields ab and the rest is
      // ignored.
      i = end;
    } else if (c == '\'' || c == '"') {
      // Quotes do not end a token, they only switch modes, so a"b c"d becomes the single word ab
      // cd.
      quote = c;
      ++i;
    } else {
      token.push_back(c);
      ++i;
    }
  }
  *pos = i;
  // An empty pair of quotes standing alone therefore adds no word.
  if (!token.empty()) {
    words->push_back(token);
  }
}

void PrintInvalidInput(const char* input) { fprintf(stderr, "%s", input); }

void PrintInvalidInput(const wchar_t* input) { fprintf(stderr, "%ls", input); }

template <typename U, typename V>
std::unique_ptr<V[]> UstringToVstring(const U* input,
                                      size_t (*convert)(V*, const U*, size_t)) {
  // With a null destination the converter only measures; its count leaves out the terminator,
  // hence the + 1 below. A result of -1 means the input has a sequence the current locale cannot
  // convert.
  const size_t length = convert(nullptr, input, 0);
  if (length == static_cast<size_t>(-1)) {
    fputs("UstringToVstring: invalid input \"", stderr);
    PrintInvalidInput(input);
    fputs("\"\n", stderr);
    exit(tamso_exit_code::INTERNAL_ERROR);
  }
  std::unique_ptr<V[]> result(new V[length + 1]);
  convert(result.get(), input, length + 1);
  result[length] = 0;
  return result;
}

}  // namespace

bool starts_with(const std::string& haystack, const std::string& needle) {
  return haystack.size() >= needle.size() &&
         haystack.compare(0, needle.size(), needle) == 0;
}

bool ends_with(const std::string& haystack, const std::string& needle) {
  return ends_with_impl(haystack, needle);
}

bool ends_with(const std::wstring& haystack, const std::wstring& needle) {
  return ends_with_impl(haystack, needle);
}

void JoinStrings(const std::vector<std::string>& pieces, const char delimiter,
                 std::string* output) {
  if (pieces.empty()) {
    return;
  }
  *output = pieces[0];
  // Starting at 1 puts delimiters only between pieces. Empty pieces are kept: "a", "" and "b"
  // joined by ',' give "a,,b".
  for (size_t i = 1; i < pieces.size(); ++i) {
    output->push_back(delimiter);
    output->append(pieces[i]);
  }
}

std::vector<std::string> Split(const std::string& contents,
                               const char delimiter) {
  std::vector<std::string> result;
  SplitStringUsing(contents, delimiter, &result);
  return result;
}

void SplitStringUsing(const std::string& contents, const char delimiter,
                      std::vector<std::string>* output) {
  TAMSO_CHECK(output != nullptr) << "SplitStringUsing: output is null";
  const size_t end = contents.size();
  size_t pos = 0;
  // Skipping runs of delimiters here and after each field keeps pos on a field's first character
  // or at the end, so ",a,,b" gives "a" and "b" and no empty field.
  while (pos < end && contents[pos] == delimiter) {
    ++pos;
  }
  while (true) {
    const size_t next = contents.find(delimiter, pos);
    if (next == std::string::npos) {
      break;
    }
    output->push_back(contents.substr(pos, next - pos));
    pos = next;
    while (pos < end && contents[pos] == delimiter) {
      ++pos;
    }
  }
  // Text that ends in a delimiter leaves pos at the end, so no empty last field is added.
  if (pos < end) {
    output->push_back(contents.substr(pos));
  }
}

size_t SplitQuotedStringUsing(const std::string& contents, const char delimiter,
                              std::vector<std::string>* output) {
  TAMSO_CHECK(output != nullptr) << "SplitQuotedStringUsing: output is null";
  const size_t end = contents.size();
  size_t count = 0;
  size_t start = 0;
  size_t quote = std::string::npos;  // position of the open quote
  for (size_t i = 0; i < end; ++i) {
    const char c = contents[i];
    // A delimiter where a part would begin only moves the start, so runs of delimiters make no
    // empty parts.
    if (i == start && c == delimiter) {
      ++start;
    } else if (c == '\\') {
      // A trailing backslash takes i past the end; the loop stops and the part is still added
      // below.
      ++i;  // the escaped character is neither a quote nor a delimiter
    } else if (quote != std::string::npos) {
      // Only the kind of quote that opened the section closes it; the other kind is ordinary text
      // inside.
      if (c == contents[quote]) {
        quote = std::string::npos;
      }
    } else if (c == '\'' || c == '"') {
      quote = i;
    } else if (c == delimiter) {
      output->push_back(contents.substr(start, i - start));
      start = i + 1;
      ++count;
    }
  }
  if (start < end) {
    output->push_back(contents.substr(start));
    ++count;
  }
  return count;
}

void Tokenize(const std::string& str, const char& comment,
              std::vector<std::string>* words) {
  TAMSO_CHECK(words != nullptr) << "Tokenize: words is null";
  words->clear();
  const size_t end = str.size();
  size_t pos = 0;
  while (true) {
    while (pos < end && IsSeparator(str[pos])) {
      ++pos;
    }
    if (pos >= end || str[pos] == comment) {
      return;
    }
    // pos is on a character that is neither separator nor comment, so each call consumes at least
    // one and the loop ends.
    GetNextToken(str, comment, &pos, words);
  }
}

void Replace(const std::string& oldsub, const std::string& newsub,
             std::string* str) {
  // An empty pattern would match everywhere, forever.
  if (oldsub.empty()) {
    return;
  }
  size_t pos = 0;
  while ((pos = str->find(oldsub, pos)) != std::string::npos) {
    str->replace(pos, oldsub.size(), newsub);
    // Stepping over the inserted text keeps a replacement that contains the pattern, such as "a"
    // by "aa", from being matched again without end.
    pos += newsub.size();
  }
}

void StripWhitespace(std::string* str) {
  size_t end = str->size();
  while (end > 0 && ascii_isspace((*str)[end - 1])) {
    --end;
  }
  size_t start = 0;
  // Bounded by the trimmed end, so text of nothing but whitespace becomes empty.
  while (start < end && ascii_isspace((*str)[start])) {
    ++start;
  }
  *str = str->substr(start, end - start);
}

std::string AsLower(const std::string& str) {
  std::string result(str);
  for (char& c : result) {
    // An explicit range instead of tolower keeps the result independent of the locale and leaves
    // bytes above 0x7f alone.
    if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    }
  }
  return result;
}

void ToLower(std::string* str) {
  TAMSO_CHECK(str != nullptr) << "ToLower: str is null";
  *str = AsLower(*str);
}

std::string EscapeControlCharacters(const std::string& str) {
  std::string result;
  result.reserve(str.size());
  for (char c : str) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        // Doubling the backslash keeps a literal \n in the input distinct from an escaped line
        // end.
        result += "\\\\";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      default:
        // The unsigned copy keeps bytes from 0x80 up out of this test, so UTF-8 text passes
        // through unchanged. Byte 0x1b becomes \x1b.
        if (byte < 0x20 || byte == 0x7f) {
          static const char kHex[] = "0123456789abcdef";
          result += "\\x";
          result += kHex[byte >> 4];
          result += kHex[byte & 0xf];
        } else {
          result += c;
        }
    }
  }
  return result;
}

void StringPrintf(std::string* str, const char* format, ...) {
  TAMSO_CHECK(str != nullptr) << "StringPrintf: str is null";
  va_list measure;
  va_start(measure, format);
  va_list print;
  // vsnprintf uses up its argument list, so measuring and printing each need their own, and each
  // must be ended on every path.
  va_copy(print, measure);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(print);
    fprintf(stderr, "Fatal error formatting string: %d", length);
    exit(tamso_exit_code::INTERNAL_ERROR);
  }
  std::unique_ptr<char[]> buffer(new char[length + 1]);
  const int written = vsnprintf(buffer.get(), length + 1, format, print);
  va_end(print);
  if (written < 0) {
    fprintf(stderr, "Fatal error formatting string: %d", written);
    exit(tamso_exit_code::INTERNAL_ERROR);
  }
  // *str changes only once the text is complete, so an argument may point into its old contents.
  str->assign(buffer.get(), length);
}

std::unique_ptr<wchar_t[]> CstringToWstring(const char* input) {
  return UstringToVstring<char, wchar_t>(input, mbstowcs);
}

std::unique_ptr<char[]> WstringToCstring(const wchar_t* input) {
  return UstringToVstring<wchar_t, char>(input, wcstombs);
}

}  // namespace tamso_util
