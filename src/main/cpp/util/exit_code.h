#ifndef VELTO_SRC_MAIN_CPP_UTIL_EXIT_CODE_H_
#define VELTO_SRC_MAIN_CPP_UTIL_EXIT_CODE_H_

namespace tamso_exit_code {

// The exit statuses that the launcher produces by itself. Any other status is
// the command's own, as reported by the server.
enum ExitCode {
  SUCCESS = 0,
  GENERIC_FAILURE = 1,
  COMMAND_LINE_ERROR = 2,
  ENVIRONMENT_ERROR = 36,
  INTERNAL_ERROR = 37,
};

}  // namespace tamso_exit_code

#endif  // VELTO_SRC_MAIN_CPP_UTIL_EXIT_CODE_H_
