// The servers of one user, across workspaces and releases: every output base
// under the output user root whose server directory names a live server of
// that user, with what the server directory and /proc tell about it.
// Finding them creates, starts and writes nothing, and a server counts only
// as VerifyRecordedServerProcess counts it: a PID file in a trusted server
// directory, naming a process of the user with the recorded start time.

#ifndef VELTO_SRC_MAIN_CPP_SERVER_CENSUS_H_
#define VELTO_SRC_MAIN_CPP_SERVER_CENSUS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tamso {

enum ServerState {
  // A server that keeps no "activity" file (one of an older release).
  STATE_UNKNOWN = 0,
  STATE_IDLE,
  STATE_BUSY,
};

// What a server's "activity" file says: "idle" or "busy", the wall-clock
// time in milliseconds since the epoch at which it became so, and its pid.
struct ServerActivity {
  ServerState state = STATE_UNKNOWN;
  int64_t since_ms = 0;
};

// Parses `content` of the activity file of the server `pid`; false (and
// `activity` untouched) when it is malformed or of another process.
bool ParseServerActivity(const std::string& content, int pid,
                         ServerActivity* activity);

struct ServerRecord {
  std::string output_base;
  int pid = -1;
  // From the server's recorded command line; empty when it does not say.
  std::string workspace;
  std::string install_base;
  std::string install_key;
  // The build label of its install base, or empty when unreadable.
  std::string release;
  ServerActivity activity;
  // Why it was started ("new_options", ...); empty when not recorded.
  std::string restart_reason;
  uint64_t rss_bytes = 0;
  // -1 when unknown.
  int64_t uptime_secs = -1;
};

// Fills `servers` with the live servers under `output_user_root`, sorted by
// workspace and output base; a missing root holds none. False with `error`
// set when the root is not a directory of the effective user that only that
// user may change.
bool FindServers(const std::string& output_user_root,
                 std::vector<ServerRecord>* servers, std::string* error);

// Whether the server of `record` still runs, as FindServers would judge it.
bool IsStillRunning(const ServerRecord& record);

// Records in `server_dir` why the server just started there (named by its
// PID file) was started; for the list. Failures are ignored.
void RecordRestartReason(const std::string& server_dir,
                         const std::string& reason);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_SERVER_CENSUS_H_
