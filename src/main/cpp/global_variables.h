#ifndef VELTO_SRC_MAIN_CPP_GLOBAL_VARIABLES_H_
#define VELTO_SRC_MAIN_CPP_GLOBAL_VARIABLES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tamso {

class OptionProcessor;
class StartupOptions;

// Why this invocation had to start a server; sent to it as --restart_reason.
enum RestartReason {
  NO_RESTART = 0,
  NO_DAEMON,
  NEW_VERSION,
  NEW_OPTIONS,
  PID_FILE_BUT_NO_SERVER,
  SERVER_VANISHED,
  SERVER_UNRESPONSIVE
};

// The process-wide state of one launcher run. Every field is final before
// the cancel thread and the signal handler exist, so it needs no lock.
struct GlobalVariables {
  explicit GlobalVariables(OptionProcessor* option_processor);

  // The server's jar, relative to the embedded-binaries directory; empty
  // when the archive listed no entries.
  std::string ServerJarPath() const {
    return extracted_binaries.empty() ? std::string() : extracted_binaries[0];
  }

  std::string jvm_log_file;
  std::string cwd;
  std::string workspace;
  OptionProcessor* option_processor;
  std::string jvm_path;
  int server_pid;
  std::vector<std::string> extracted_binaries;
  StartupOptions* options;
  uint64_t startup_time;
  uint64_t extract_data_time;
  uint64_t command_wait_time;
  RestartReason restart_reason;
  std::string binary_path;
  std::string install_md5;
};

// The one record of this run, set once by Main.
extern GlobalVariables* globals;

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_GLOBAL_VARIABLES_H_
