#ifndef VELTO_SRC_MAIN_CPP_SERVER_LIFECYCLE_H_
#define VELTO_SRC_MAIN_CPP_SERVER_LIFECYCLE_H_

#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"

namespace tamso {

class TamsoServer;
class TamsoServerStartup;
class WorkspaceLayout;

// Keeps the output base's "install" link on the current install base and
// shuts down a server of another installation.
void EnsureCorrectRunningVersion(TamsoServer* server);

// Shuts down a connected server whose recorded command line differs.
void KillRunningServerIfDifferentStartupOptions(TamsoServer* server);

// Whether a server started with `server_args` cannot serve a launcher that
// would start it with `current_args`. Volatile options may differ.
bool ServerNeedsToBeKilled(const std::vector<std::string>& server_args,
                           const std::vector<std::string>& current_args);

// What makes `current_args` need another server than `server_args`, one
// line per startup option with its old and new value, and one for the JVM
// arguments that no option explains; volatile options are left out.
// `switches` are the names of the startup switches, which the server is
// given as --N or --noN.
std::vector<std::string> DescribeStartupDifferences(
    const std::vector<std::string>& server_args,
    const std::vector<std::string>& current_args,
    const std::vector<std::string>& switches);

// Records why a server is started, unless a reason is already recorded.
void SetRestartReasonIfNotSet(RestartReason restart_reason);

// The arguments joined by NUL bytes, as stored in "cmdline".
std::string GetArgumentString(const std::vector<std::string>& args);

// Starts a server and returns once it answers; ends the process otherwise.
void StartServerAndConnect(const WorkspaceLayout* workspace_layout,
                           TamsoServer* server);

// Writes "cmdline" and launches the server daemon.
void StartServer(const WorkspaceLayout* workspace_layout,
                 TamsoServerStartup** server_startup);

// Server mode: makes sure a good server runs, sends it the command and
// exits with its exit code.
[[noreturn]] void SendServerRequest(const WorkspaceLayout* workspace_layout,
                                    TamsoServer* server);

// Server mode, command "shutdown": stops the server that runs for the output
// base and returns only once it is gone; starts none when none runs.
[[noreturn]] void ShutDownServer(TamsoServer* server);

// Batch mode: replaces the launcher with the JVM running the command.
[[noreturn]] void StartStandalone(const WorkspaceLayout* workspace_layout,
                                  TamsoServer* server);

// Copies a file to standard error; ends the process when it cannot.
void WriteFileToStderrOrDie(const char* file_name);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_SERVER_LIFECYCLE_H_
