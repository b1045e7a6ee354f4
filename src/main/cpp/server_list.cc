/*
 * Turns a list of server records into text, either as padded columns for a reader or as
 * tab-separated fields for a script. Both formatters take the current time from the caller and
 * derive idle time from it through the same helper, so the two outputs agree for the same input.
 * They share no state, keep the order of the servers given, and print just the header line for an
 * empty list. Where a value is missing, the columns show "?" or a substitute, while the fields
 * stay empty or say "unknown".
 */
#include "src/main/cpp/server_list.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/main/cpp/util/strings.h"

namespace tamso {

namespace {

using tamso_util::EscapeControlCharacters;

// Clamped at 0, since a wall clock set back can put since_ms after now_ms. Division drops the
// fraction: 1999 ms counts as 1 second.
int64_t IdleSecs(const ServerActivity& activity, int64_t now_ms) {
  return std::max<int64_t>(0, (now_ms - activity.since_ms) / 1000);
}

const char* StateName(ServerState state) {
  switch (state) {
    case STATE_IDLE:
      return "idle";
    case STATE_BUSY:
      return "busy";
    // Shares the final return with any value outside the enumerators.
    case STATE_UNKNOWN:
      break;
  }
  return "unknown";
}

// 1536 MiB reaches the second branch and prints as "1.5G"; 300 MiB prints as "300M".
std::string FormatBytes(uint64_t bytes) {
  const double mib = bytes / (1024.0 * 1024.0);
  char text[32];
  if (mib < 1024) {
    snprintf(text, sizeof(text), "%.0fM", mib);
  } else {
    snprintf(text, sizeof(text), "%.1fG", mib / 1024);
  }
  return text;
}

// Falls back to the first 8 characters of the install key; substr accepts a shorter key and
// returns it whole.
std::string Release(const ServerRecord& record) {
  if (!record.release.empty()) return record.release;
  if (!record.install_key.empty()) return record.install_key.substr(0, 8);
  return "?";
}

std::string OrUnknown(const std::string& text) {
  return text.empty() ? "?" : text;
}

}  // namespace

// Smaller units are cut off, not rounded: 11100 gives "3h05m", 187200 gives "2d04h". A negative
// count would print as negative seconds, so FormatServerColumns tests for an unknown uptime first.
std::string FormatDuration(int64_t secs) {
  char text[32];
  if (secs < 60) {
    snprintf(text, sizeof(text), "%llds", static_cast<long long>(secs));
  } else if (secs < 3600) {
    snprintf(text, sizeof(text), "%lldm", static_cast<long long>(secs / 60));
  } else if (secs < 86400) {
    snprintf(text, sizeof(text), "%lldh%02lldm",
             static_cast<long long>(secs / 3600),
             static_cast<long long>(secs % 3600 / 60));
  } else {
    snprintf(text, sizeof(text), "%lldd%02lldh",
             static_cast<long long>(secs / 86400),
             static_cast<long long>(secs % 86400 / 3600));
  }
  return text;
}

std::string FormatServerColumns(const std::vector<ListedServer>& servers,
                                int64_t now_ms) {
  std::vector<std::vector<std::string>> rows = {{"PID", "IDLE", "PING", "RSS",
                                                 "UPTIME", "RELEASE", "REASON",
                                                 "WORKSPACE", "OUTPUT BASE"}};
  for (const ListedServer& server : servers) {
    const ServerRecord& r = server.record;
    std::string idle = r.activity.state == STATE_IDLE
                           ? FormatDuration(IdleSecs(r.activity, now_ms))
                       : r.activity.state == STATE_BUSY ? "busy"
                                                        : "?";
    // Cells must match the header in order and number, because widths is sized from the header
    // row. Text is escaped before it is measured, so a line end in a value cannot split the row.
    rows.push_back({
        ToString(r.pid),
        idle,
        server.answers ? "yes" : "no",
        FormatBytes(r.rss_bytes),
        r.uptime_secs < 0 ? "?" : FormatDuration(r.uptime_secs),
        EscapeControlCharacters(Release(r)),
        OrUnknown(EscapeControlCharacters(r.restart_reason)),
        OrUnknown(EscapeControlCharacters(r.workspace)),
        EscapeControlCharacters(r.output_base),
    });
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last column gets no padding, which avoids trailing blanks. Elsewhere the gap is two
      // spaces past the widest cell: "PID" above a five-digit pid gets 5 - 3 + 2 = 4.
      if (i + 1 < row.size()) {
        line += std::string(widths[i] - row[i].size() + 2, ' ');
      }
    }
    text += line + "\n";
  }
  return text;
}

std::string FormatServerFields(const std::vector<ListedServer>& servers,
                               int64_t now_ms) {
  std::string text =
      "pid\tstate\tidle_secs\tanswers\trss_bytes\tuptime_secs\trelease\t"
      "install_key\trestart_reason\tworkspace\toutput_base\n";
  for (const ListedServer& server : servers) {
    const ServerRecord& r = server.record;
    // The order must follow the header text above. The release stays empty here when unset, as the
    // install key has its own field.
    const std::string fields[] = {
        ToString(r.pid),
        StateName(r.activity.state),
        r.activity.state == STATE_IDLE ? ToString(IdleSecs(r.activity, now_ms))
                                       : "",
        server.answers ? "yes" : "no",
        ToString(r.rss_bytes),
        r.uptime_secs < 0 ? "" : ToString(r.uptime_secs),
        r.release,
        r.install_key,
        r.restart_reason,
        r.workspace,
        r.output_base,
    };
    // Escaping comes before joining, so the tabs left in the line are separators alone.
    std::vector<std::string> escaped;
    for (const std::string& field : fields) {
      escaped.push_back(EscapeControlCharacters(field));
    }
    std::string line;
    tamso_util::JoinStrings(escaped, '\t', &line);
    text += line + "\n";
  }
  return text;
}

}  // namespace tamso
