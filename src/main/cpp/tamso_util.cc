/*
 * Matches command-line words against option names. The unary and nullary matchers both strip the
 * key with var_strprefix and decide by the character after it; the two searches apply them word by
 * word up to the first hit. Returned pointers point into the caller's strings, which must outlive
 * them.
 */
#include "src/main/cpp/tamso_util.h"

#include <cstring>
#include <string>
#include <vector>

#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"

namespace tamso_util {

const char* var_strprefix(const char* str, const char* prefix) {
  const size_t len = strlen(prefix);
  if (strncmp(str, prefix, len) == 0) {
    return str + len;
  }
  return nullptr;
}

}  // namespace tamso_util

namespace tamso {

const char* GetUnaryOption(const char* arg, const char* next_arg,
                           const char* key) {
  const char* rest = tamso_util::var_strprefix(arg, key);
  if (rest == nullptr) {
    return nullptr;
  }
  // "--output_base=" yields an empty string, not null, so an empty value still counts as found.
  if (*rest == '=') {
    return rest + 1;
  }
  if (*rest != '\0') {
    // A longer name that merely starts with the key.
    return nullptr;
  }
  // Null when the caller has no next word, so a trailing key without a value looks like an absent
  // one.
  return next_arg;
}

bool GetNullaryOption(const char* arg, const char* key) {
  const char* rest = tamso_util::var_strprefix(arg, key);
  if (rest == nullptr) {
    return false;
  }
  if (*rest == '=') {
    tamso_util::die(tamso_exit_code::COMMAND_LINE_ERROR,
                    "In argument '%s': option '%s' does not take a value.", arg,
                    key);
  }
  return *rest == '\0';
}

const char* SearchUnaryOption(const std::vector<std::string>& args,
                              const char* key) {
  if (args.empty()) {
    return nullptr;
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") {
      return nullptr;
    }
    const char* value =
        GetUnaryOption(args[i].c_str(), args[i + 1].c_str(), key);
    if (value != nullptr) {
      return value;
    }
  }
  // The last word has no successor: "--key=v" still matches here, a bare "--key" gives null.
  return GetUnaryOption(args.back().c_str(), nullptr, key);
}

bool SearchNullaryOption(const std::vector<std::string>& args,
                         const char* key) {
  for (const std::string& arg : args) {
    if (arg == "--") {
      return false;
    }
    // "--key=1" ends the process here, unless an earlier "--key" already returned.
    if (GetNullaryOption(arg.c_str(), key)) {
      return true;
    }
  }
  return false;
}

// A lone "-" and "--" pass too.
bool IsArg(const std::string& arg) {
  return !arg.empty() && arg[0] == '-' && arg != "--help" && arg != "-help" &&
         arg != "-h";
}

std::string MakeAbsolute(const std::string& path) {
  // An empty path stays empty rather than becoming the current directory.
  if (path.empty() || tamso_util::IsAbsolute(path)) {
    return path;
  }
  return tamso_util::JoinPath(tamso_util::GetCwd(), path);
}

}  // namespace tamso
