// Acting on the user's servers beyond the one a command talks to: the list
// and the stop that stand instead of a command (startup options, so that no
// command a server defines can be mistaken for them), and the cap on live
// servers that a server start keeps to.

#ifndef VELTO_SRC_MAIN_CPP_SERVER_CONTROL_H_
#define VELTO_SRC_MAIN_CPP_SERVER_CONTROL_H_

#include <string>
#include <vector>

#include "src/main/cpp/server_census.h"
#include "src/main/cpp/tamso_util_lock.h"

namespace tamso {

class StartupOptions;

// When the options ask to list or stop servers, does so instead of running
// `command` (which must be empty) and ends the process; returns otherwise.
// `self_path` is the launcher's own executable, whose install key tells
// other releases from this one.
void ControlServersIfAsked(const StartupOptions& options,
                           const std::string& command,
                           const std::string& self_path);

// How StopServers left each server.
enum StopOutcome {
  STOPPED,  // it shut down when asked
  KILLED,   // it did not, and its process group was killed
};

// Asks each server to shut down over its own connection, waits until all are
// gone, and kills the process group of those that are still there (as long
// as they are still the recorded server). Each has `timeout_secs` to end the
// shutdown's stream, and all of them as long again to end.
std::vector<StopOutcome> StopServers(const std::vector<ServerRecord>& servers,
                                     int timeout_secs);

// With --max_servers, stops idle servers of other output bases, least
// recently used first, until one more fits, and keeps other launchers from
// doing the same until the returned lock is dropped (once this server's PID
// file is written). Without a cap it does nothing and holds nothing.
TamsoLock ReserveServerSlot(const StartupOptions& options);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_SERVER_CONTROL_H_
