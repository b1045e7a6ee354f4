// Starting other programs: the batch-mode exec, the server daemon with its
// PID handshake, and short-lived programs whose output is captured.

#ifndef VELTO_SRC_MAIN_CPP_TAMSO_UTIL_PROCESS_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_UTIL_PROCESS_H_

#include <string>
#include <vector>

namespace tamso {

// A handle on a server that is being started.
class TamsoServerStartup {
 public:
  virtual ~TamsoServerStartup();
  // False once the server has gone away (or never came up).
  virtual bool IsStillAlive() = 0;
};

// Replaces the process with `exe`; `args_vector` includes argument 0.
// Returns only if the exec failed (errno set).
void ExecuteProgram(const std::string& exe,
                    const std::vector<std::string>& args_vector);

// Starts `exe` as a daemon in its own session and process group, with
// standard input from /dev/null and standard output and error going to
// `daemon_output`. The PID file and the start-time file are written into
// `server_dir` before the program runs. The caller owns `*server_startup`.
void ExecuteDaemon(const std::string& exe,
                   const std::vector<std::string>& args_vector,
                   const std::string& daemon_output,
                   const std::string& server_dir,
                   TamsoServerStartup** server_startup);

// Runs `exe` to completion and returns everything it wrote to standard
// output and standard error, interleaved as written.
std::string RunProgram(const std::string& exe,
                       const std::vector<std::string>& args_vector);

// The process id in "server.pid.txt" under `server_dir`, or -1.
int GetServerPid(const std::string& server_dir);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_UTIL_PROCESS_H_
