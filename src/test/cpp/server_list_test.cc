// The list of servers: the fields a script reads stay one field of one line
// whatever a path holds, and the columns line up.

#include "src/main/cpp/server_list.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/util/strings.h"

namespace tamso {
namespace {

// A fixed present in milliseconds, passed to the formatters so that idle times do not depend on
// the clock.
const int64_t kNow = 1700000100000;

// Builds a server that has been in its state for 90.5 seconds and uses 3 << 20 = 3145728 bytes.
// Release, uptime and restart reason stay unset, to show how missing values are printed.
ListedServer Server(int pid, ServerState state, const std::string& workspace) {
  ListedServer server;
  server.record.pid = pid;
  server.record.activity.state = state;
  server.record.activity.since_ms = kNow - 90500;
  server.record.workspace = workspace;
  server.record.output_base = "/root/" + std::to_string(pid);
  server.record.install_key = "0123456789abcdef";
  server.record.rss_bytes = 3 << 20;
  return server;
}

TEST(ServerListTest, FieldsAreOneLineEachWithEveryValueEscaped) {
  ListedServer idle = Server(7, STATE_IDLE, "/w/a\tb\nc\\d");
  idle.answers = true;
  idle.record.release = "1.0 (x)";
  idle.record.restart_reason = "new_options";
  idle.record.uptime_secs = 3600;
  const std::string text = FormatServerFields(
      {idle, Server(8, STATE_BUSY, "/w/e"), Server(9, STATE_UNKNOWN, "")},
      kNow);
  // 90500 ms print as 90 whole seconds, and only for the idle server; the other two leave the
  // field empty. The tabs between fields stay in place for empty values, so the field count holds.
  // Tab, line end and backslash within the path become two characters.
  EXPECT_EQ(
      "pid\tstate\tidle_secs\tanswers\trss_bytes\tuptime_secs\trelease\t"
      "install_key\trestart_reason\tworkspace\toutput_base\n"
      "7\tidle\t90\tyes\t3145728\t3600\t1.0 (x)\t0123456789abcdef\t"
      "new_options\t/w/a\\tb\\nc\\\\d\t/root/7\n"
      "8\tbusy\t\tno\t3145728\t\t\t0123456789abcdef\t\t/w/e\t/root/8\n"
      "9\tunknown\t\tno\t3145728\t\t\t0123456789abcdef\t\t\t/root/9\n",
      text);
}

TEST(ServerListTest, ColumnsLineUpUnderTheirHeaders) {
  ListedServer idle = Server(12345, STATE_IDLE, "/w/long/workspace");
  idle.answers = true;
  const std::string text = FormatServerColumns(
      {idle, Server(8, STATE_BUSY, "/w/e"), Server(9, STATE_UNKNOWN, "")},
      kNow);
  std::vector<std::string> lines = tamso_util::Split(text, '\n');
  ASSERT_EQ(4u, lines.size()) << text;
  // Column positions are taken from the header line, so the checks hold whatever widths the values
  // lead to.
  const size_t idle_column = lines[0].find("IDLE");
  const size_t workspace_column = lines[0].find("WORKSPACE");
  // The 90 seconds of idle time show as "1m". A server that is not idle has its state in this
  // column, or "?" when that is unknown.
  EXPECT_EQ("1m", lines[1].substr(idle_column, 2));
  EXPECT_EQ("busy", lines[2].substr(idle_column, 4));
  EXPECT_EQ("?", lines[3].substr(idle_column, 1));
  EXPECT_EQ("/w/long/workspace", lines[1].substr(workspace_column, 17));
  EXPECT_EQ("/w/e ", lines[2].substr(workspace_column, 5));
  // Without a label the release is told by the start of the install key.
  EXPECT_NE(std::string::npos, lines[2].find(" 01234567 "));
}

// At most the two largest units are shown and the rest is cut, not rounded: 3600 * 5 + 65 is 5 h 1
// min 5 s and gives "5h01m". The second unit is padded to two digits.
TEST(ServerListTest, DurationsAreShortAndExact) {
  const struct {
    int64_t secs;
    const char* text;
  } cases[] = {
      {0, "0s"},         {59, "59s"},      {60, "1m"},
      {3599, "59m"},     {3600, "1h00m"},  {3600 * 5 + 65, "5h01m"},
      {86399, "23h59m"}, {86400, "1d00h"}, {86400 * 3 + 7200, "3d02h"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, FormatDuration(c.secs)) << c.secs;
  }
}

}  // namespace
}  // namespace tamso
