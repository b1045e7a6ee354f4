#ifndef VELTO_SRC_MAIN_CPP_JVM_COMMAND_LINE_H_
#define VELTO_SRC_MAIN_CPP_JVM_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"

namespace tamso {

// The server's full argument vector, element 0 included. Rewrites the
// output base's logging configuration as a side effect.
std::vector<std::string> GetArgumentArray();

// Appends the per-command bookkeeping arguments that follow the command word.
void AddLoggingArgs(std::vector<std::string>* args);

// Escapes one key or value of the option sources: "_" -> "_U", ":" -> "_C".
std::string EscapeForOptionSource(const std::string& input);

// The name sent in --restart_reason=.
const char* RestartReasonName(RestartReason reason);

// Chooses the Java executable, checks it against the install base's minimum
// version and stores it in globals->jvm_path; ends the process otherwise.
void VerifyJavaVersionAndSetJvm();

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_JVM_COMMAND_LINE_H_
