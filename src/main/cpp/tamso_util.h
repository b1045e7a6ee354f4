#ifndef VELTO_SRC_MAIN_CPP_TAMSO_UTIL_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_UTIL_H_

// The syntax of startup options: option words, switches (--N, --noN) and
// options with a value (--U=v or --U v).

#include <string>
#include <vector>

namespace tamso_util {

// If `str` begins with `prefix`, the rest of `str` after it; otherwise null.
const char* var_strprefix(const char* str, const char* prefix);

}  // namespace tamso_util

namespace tamso {

// The value of the unary option `key` (such as "--output_base") in `arg`, or
// null. For the two-word form the result is `next_arg` itself, so callers can
// compare pointers to learn that the next word was consumed.
const char* GetUnaryOption(const char* arg, const char* next_arg,
                           const char* key);

// Whether `arg` is exactly `key`. Ends the process with COMMAND_LINE_ERROR
// when `arg` is `key` followed by "=".
bool GetNullaryOption(const char* arg, const char* key);

// The value of the first occurrence of the unary option `key` in `args`,
// stopping at "--"; null when there is none. Points into `args`.
const char* SearchUnaryOption(const std::vector<std::string>& args,
                              const char* key);

// Whether the switch `key` occurs in `args` before any "--".
bool SearchNullaryOption(const std::vector<std::string>& args, const char* key);

// Whether `arg` is an option word: begins with "-" and is no help word.
bool IsArg(const std::string& arg);

// `path` joined onto the current directory unless empty or absolute.
std::string MakeAbsolute(const std::string& path);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_UTIL_H_
