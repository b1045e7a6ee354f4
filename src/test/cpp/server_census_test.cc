// The user's servers are found across output bases, and only the ones the
// server-identity rules vouch for: the traps a list or a stop of every server
// could fall into are laid beside one real server.

#include "src/main/cpp/server_census.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {
namespace {

using tamso_test::RunInChild;
using tamso_test::StandingChild;
using tamso_test::StartTimeOf;
using tamso_test::TempDir;

const uid_t kNobody = 65534;

bool Write(const std::string& path, const std::string& content) {
  return tamso_util::MakeDirectories(tamso_util::Dirname(path), 0755) &&
         tamso_test::WriteFile(path, content);
}

// An output base `name` under `root` whose server directory names `pid`
// with `start_time` (none when empty), as a launcher leaves it.
bool PlantServer(const std::string& root, const std::string& name, pid_t pid,
                 const std::string& start_time) {
  const std::string dir = root + "/" + name + "/server";
  bool ok = tamso_util::MakeDirectories(dir, 0700) &&
            chmod(dir.c_str(), 0700) == 0 &&
            Write(dir + "/server.pid.txt", std::to_string(pid)) &&
            Write(dir + "/cmdline", std::string("velto(w)\0-jar\0j\0", 16) +
                                        "--workspace_directory=/w/" + name);
  if (ok && !start_time.empty()) {
    ok = Write(dir + "/server.starttime", start_time);
  }
  return ok;
}

// The workspaces of the servers FindServers finds under `root`, or the
// error.
std::string Found(const std::string& root) {
  std::vector<ServerRecord> servers;
  std::string error;
  if (!FindServers(root, &servers, &error)) return "error: " + error;
  std::vector<std::string> names;
  for (const ServerRecord& server : servers) names.push_back(server.workspace);
  std::string joined;
  tamso_util::JoinStrings(names, ' ', &joined);
  return joined;
}

// One real server among every trap of a PID file: its number reused, no
// start time, a dead process, links at each level, a directory others may
// write, a process of another user with its true start time. `other` is a
// live process of another user (0 for none); `as_root` adds the traps of
// files another user owns, which only root can lay.
std::string LayTrapsAndFind(const std::string& root, pid_t other,
                            bool as_root) {
  StandingChild server;
  StandingChild dead;
  const pid_t dead_pid = dead.pid();
  const std::string dead_start = StartTimeOf(dead_pid);
  if (dead_pid <= 0 || kill(dead_pid, SIGKILL) != 0) return "no dead process";
  dead.Reap();
  const std::string start = StartTimeOf(server.pid());
  if (server.pid() <= 0 || start.empty()) return "no server process";

  bool ok = tamso_util::MakeDirectories(root, 0755) &&
            PlantServer(root, "good", server.pid(), start) &&
            PlantServer(root, "reused", server.pid(), start + "0") &&
            PlantServer(root, "unrecorded", server.pid(), "") &&
            PlantServer(root, "dead", dead_pid, dead_start) &&
            PlantServer(root, "pid_link", server.pid(), start) &&
            PlantServer(root, "open_dir", server.pid(), start) &&
            PlantServer(root, "install", server.pid(), start);
  const std::string pid_file = root + "/pid_link/server/server.pid.txt";
  ok = ok && unlink(pid_file.c_str()) == 0 &&
       symlink((root + "/good/server/server.pid.txt").c_str(),
               pid_file.c_str()) == 0 &&
       chmod((root + "/open_dir/server").c_str(), 0770) == 0 &&
       // A server directory, and a whole output base, that are links.
       tamso_util::MakeDirectories(root + "/dir_link", 0755) &&
       symlink((root + "/good/server").c_str(),
               (root + "/dir_link/server").c_str()) == 0 &&
       symlink((root + "/good").c_str(), (root + "/base_link").c_str()) == 0;
  if (other > 0) {
    ok = ok && PlantServer(root, "other_user", other, StartTimeOf(other));
  }
  if (as_root) {
    ok = ok && PlantServer(root, "foreign_pid_file", server.pid(), start) &&
         chown((root + "/foreign_pid_file/server/server.pid.txt").c_str(),
               kNobody, kNobody) == 0 &&
         PlantServer(root, "foreign_base", server.pid(), start) &&
         chown((root + "/foreign_base").c_str(), kNobody, kNobody) == 0;
  }
  if (!ok) return "cannot lay the traps";
  return Found(root);
}

class ServerCensusTest : public ::testing::Test {
 protected:
  // What the standing children fork is ours to reap, also as another user.
  void SetUp() override { ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  TempDir tmp_;
};

TEST_F(ServerCensusTest, FindsOnlyTheServersTheIdentityRulesVouchFor) {
  if (geteuid() != 0) {
    EXPECT_EQ("/w/good", LayTrapsAndFind(tmp_.Path("mine"), 0, false));
    return;
  }
  // Root may signal anyone: a process of another user with its true start
  // time, in a PID file of root's, must not pass.
  StandingChild nobodys([] {
    return std::string(tamso_test::DropPrivileges() ? "dropped" : "no");
  });
  ASSERT_EQ("dropped", nobodys.said());
  EXPECT_EQ("/w/good", LayTrapsAndFind(tmp_.Path("mine"), nobodys.pid(), true));

  // As a user who is not root, whose root a process of root's is planted
  // in, with its true start time.
  StandingChild roots;
  const pid_t other = roots.pid();
  const std::string home = tmp_.Path("nobody");
  ASSERT_TRUE(tamso_util::MakeDirectories(home, 0755));
  ASSERT_EQ(0, chown(home.c_str(), kNobody, kNobody));
  tamso_test::ChildResult child = RunInChild([&] {
    if (!tamso_test::DropPrivileges()) return std::string("cannot drop");
    return LayTrapsAndFind(home + "/root", other, false);
  });
  EXPECT_TRUE(child.Exited(0)) << child.err;
  EXPECT_EQ("/w/good", child.value);
}

TEST_F(ServerCensusTest, ARootOthersMayChangeIsRefusedAndAMissingOneIsEmpty) {
  EXPECT_EQ("", Found(tmp_.Path("none")));
  tmp_.MakeDirs("open");
  ASSERT_EQ(0, chmod(tmp_.Path("open").c_str(), 0777));
  EXPECT_EQ("error: the output user root '" + tmp_.Path("open") +
                "' is not a directory of yours that only you may change",
            Found(tmp_.Path("open")));
  tmp_.MakeDirs("real");
  ASSERT_EQ(0, symlink(tmp_.Path("real").c_str(), tmp_.Path("link").c_str()));
  EXPECT_NE(std::string::npos, Found(tmp_.Path("link")).find("error: "));
}

TEST_F(ServerCensusTest, DescribesAServerFromWhatItAndItsLauncherWrote) {
  StandingChild server;
  const std::string root = tmp_.Path("root");
  const std::string pid = std::to_string(server.pid());
  ASSERT_TRUE(PlantServer(root, "ws", server.pid(), StartTimeOf(server.pid())));
  const std::string dir = root + "/ws/server";
  const std::string install = tmp_.Path("install/key");
  ASSERT_TRUE(Write(dir + "/cmdline",
                    std::string("velto(w)\0--install_base=", 24) + install +
                        std::string("\0--install_md5=key\0", 19) +
                        "--workspace_directory=/w/ws"));
  ASSERT_TRUE(
      Write(install + "/_embedded_binaries/build-label.txt", "1.2 (abc)\n"));
  ASSERT_TRUE(Write(dir + "/activity", "busy 1700000000123 " + pid));
  ASSERT_TRUE(Write(dir + "/restart_reason", "new_options " + pid));

  std::vector<ServerRecord> servers;
  std::string error;
  ASSERT_TRUE(FindServers(root, &servers, &error)) << error;
  ASSERT_EQ(1u, servers.size());
  const ServerRecord& r = servers[0];
  EXPECT_EQ(server.pid(), r.pid);
  EXPECT_EQ(root + "/ws", r.output_base);
  EXPECT_EQ("/w/ws", r.workspace);
  EXPECT_EQ(install, r.install_base);
  EXPECT_EQ("key", r.install_key);
  EXPECT_EQ("1.2 (abc)", r.release);
  EXPECT_EQ(STATE_BUSY, r.activity.state);
  EXPECT_EQ(1700000000123, r.activity.since_ms);
  EXPECT_EQ("new_options", r.restart_reason);
  EXPECT_GT(r.rss_bytes, 0u);
  EXPECT_GE(r.uptime_secs, 0);

  // What an earlier server of the output base left says nothing of this one.
  ASSERT_TRUE(Write(dir + "/activity", "idle 1700000000123 1"));
  ASSERT_TRUE(Write(dir + "/restart_reason", "new_options 1"));
  ASSERT_TRUE(FindServers(root, &servers, &error)) << error;
  ASSERT_EQ(1u, servers.size());
  EXPECT_EQ(STATE_UNKNOWN, servers[0].activity.state);
  EXPECT_EQ("", servers[0].restart_reason);
}

TEST(ParseServerActivityTest, TakesOnlyTheFileOfThatServer) {
  const struct {
    const char* content;
    bool ok;
    ServerState state;
  } cases[] = {
      {"idle 1700000000123 42", true, STATE_IDLE},
      {"busy 0001700000000 42", true, STATE_BUSY},
      {"idle 1700000000123 43", false, STATE_UNKNOWN},
      {"idle 1700000000123 42\n", false, STATE_UNKNOWN},
      {"idle -1 42", false, STATE_UNKNOWN},
      {"idle  1700000000123 42", false, STATE_UNKNOWN},
      {"idly 1700000000123 42", false, STATE_UNKNOWN},
      {"idle 1700000000123", false, STATE_UNKNOWN},
      {"", false, STATE_UNKNOWN},
  };
  for (const auto& c : cases) {
    ServerActivity activity;
    EXPECT_EQ(c.ok, ParseServerActivity(c.content, 42, &activity)) << c.content;
    EXPECT_EQ(c.state, activity.state) << c.content;
  }
}

}  // namespace
}  // namespace tamso
