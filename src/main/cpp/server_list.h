// The text of the list of servers: columns for a person on a terminal, and
// tab-separated fields for a script.
//
// The fields, one server a line after a header line that names them, in this
// order (later releases only ever add fields at the end):
//   pid, state (idle, busy or unknown), idle_secs (empty unless idle),
//   answers (yes or no: whether it answered a Ping), rss_bytes,
//   uptime_secs (empty when unknown), release (the build label, may hold
//   spaces), install_key, restart_reason (why it was started; may be
//   empty), workspace, output_base.
// A backslash, a tab, a line end or another control byte in a value is
// written as \\, \t, \n, \r or \xNN.

#ifndef VELTO_SRC_MAIN_CPP_SERVER_LIST_H_
#define VELTO_SRC_MAIN_CPP_SERVER_LIST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "src/main/cpp/server_census.h"

namespace tamso {

struct ListedServer {
  ServerRecord record;
  bool answers = false;
};

// Aligned columns with a header, for `now_ms` (wall clock, milliseconds
// since the epoch).
std::string FormatServerColumns(const std::vector<ListedServer>& servers,
                                int64_t now_ms);

// The header line and one line of tab-separated fields per server.
std::string FormatServerFields(const std::vector<ListedServer>& servers,
                               int64_t now_ms);

// "45s", "12m", "3h05m", "2d04h".
std::string FormatDuration(int64_t secs);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_SERVER_LIST_H_
