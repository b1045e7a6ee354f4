// Every server of the user in view and under control: the list, the stop of
// all, of the idle ones and of other releases, and the cap on live servers.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/main/cpp/util/strings.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/terminal.h"
#include "src/test/e2e/driver_e2e.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using tamso_test::Slurp;
using ::testing::HasSubstr;
using ::testing::Not;

// One line of the list's fields, by field name.
using Fields = std::map<std::string, std::string>;

// Drives --list_servers, --stop_servers and --max_servers against live test servers, and checks
// the text printed, the processes left alive and the records the servers wrote. The fixture gives
// a test several workspaces, hence several servers at once, and turns the tab-separated list into
// maps keyed by workspace. A test starts its servers, notes their pids while they run, acts, then
// checks those pids. A server that must be busy is held by a waitfile step and has to be seen as
// busy through State before the command under test runs.
class ServerControlTest : public E2eTest {
 protected:
  // A workspace of its own under the test's directory.
  std::string NewWorkspace(const std::string& name) {
    // The path is also the key under which List files this workspace's server, so it must equal
    // the list's workspace column byte for byte.
    const std::string ws = TmpDir() + "/" + name;
    MakeDirs(ws);
    WriteFile(ws + "/WORKSPACE", "");
    return ws;
  }

  LaunchOptions In(const std::string& ws, const std::string& launcher = "") {
    LaunchOptions options;
    options.cwd = ws;
    options.launcher = launcher;
    return options;
  }

  // Runs a command in `ws` and expects it to succeed.
  void Build(const std::string& ws, const std::string& launcher = "") {
    // A failure is recorded with the launcher's stderr but does not end the test, so later checks
    // may fail in its wake.
    ChildResult r = Run({"build"}, In(ws, launcher));
    EXPECT_EQ(0, r.exit_code) << r.err;
  }

  // The servers the list shows to a script, by workspace.
  std::map<std::string, Fields> List(const std::vector<std::string>& flags,
                                     const LaunchOptions& options = {}) {
    std::vector<std::string> args = flags;
    args.insert(args.begin(), "--list_servers");
    ChildResult r = Run(args, options);
    EXPECT_EQ(0, r.exit_code) << r.err;
    // An empty line left at the end would be filed as one more server with an empty workspace and
    // upset the counts the tests make.
    std::vector<std::string> lines = tamso_util::Split(r.out, '\n');
    std::map<std::string, Fields> servers;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is added by
    // hand and an empty map returned before lines[0] is touched.
    if (lines.empty()) {
      ADD_FAILURE() << "no header";
      return servers;
    }
    // The header names the fields of each row, so tests look them up by name and not by position.
    std::vector<std::string> names = SplitTabs(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string> values = SplitTabs(lines[i]);
      EXPECT_EQ(names.size(), values.size()) << lines[i];
      Fields fields;
      // Bounded by both lengths: a row that is too short has already been reported above and must
      // not be read past its end.
      for (size_t j = 0; j < names.size() && j < values.size(); ++j) {
        fields[names[j]] = values[j];
      }
      // Two rows with the same workspace would leave only the later one, so a size check on the
      // map counts workspaces and not rows.
      servers[fields["workspace"]] = fields;
    }
    return servers;
  }

  // What the server directory's activity file says first: idle or busy.
  std::string State(const std::string& ws) {
    // "idle" and "busy" are both four letters long, so the first four tell them apart whatever
    // follows. An empty text gives an empty state, which lets a WaitFor simply ask again.
    return Slurp(ServerDir(ws) + "/activity").substr(0, 4);
  }

 private:
  static std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      // At the last field `tab` is npos, and npos - start is more than what is left, so substr
      // takes the rest of the line. Empty fields are kept: "a", two tabs and "b" give "a", "" and
      // "b", which keeps values lined up with their names.
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) return fields;
      start = tab + 1;
    }
  }
};

// Lists first with no server, where only the header may appear, then with three servers of two
// releases.
TEST_F(ServerControlTest, ListShowsEveryServerAndStartsAndExtractsNothing) {
  // Nothing there yet: the list makes nothing either.
  ChildResult empty = Run({"--list_servers"});
  EXPECT_EQ(0, empty.exit_code) << empty.err;
  // The whole output is compared, so a renamed, moved or added column fails here.
  EXPECT_EQ(
      "pid\tstate\tidle_secs\tanswers\trss_bytes\tuptime_secs\trelease\t"
      "install_key\trestart_reason\tworkspace\toutput_base\n",
      empty.out);
  EXPECT_EQ("", empty.err);
  // The user's output root lies under .cache in the home directory, so its absence shows that the
  // list created nothing there.
  EXPECT_FALSE(Exists(Home() + "/.cache"));

  const std::string other = NewWorkspace("other");
  const std::string old_release = NewWorkspace("old");
  Build(Workspace());
  Build(other);
  Build(old_release, OtherReleaseLauncherPath());
  // Counted after the three builds, so that pings and starts of the builds themselves are not
  // taken for the list's.
  const size_t servers_started = Records("server").size();
  const size_t pings = Records("ping").size();

  std::map<std::string, Fields> listed = List({});
  // Must end the test on failure: a missing workspace would give an empty entry below, and `at`
  // throws on a missing field.
  ASSERT_EQ(3u, listed.size());
  for (const std::string& ws : {Workspace(), other, old_release}) {
    SCOPED_TRACE(ws);
    const Fields& f = listed[ws];
    EXPECT_EQ(std::to_string(ServerPid(ws)), f.at("pid"));
    EXPECT_EQ(OutputBase(ws), f.at("output_base"));
    EXPECT_EQ("idle", f.at("state"));
    EXPECT_EQ("yes", f.at("answers"));
    // Each server was started by the first build in its workspace, when none ran there before.
    EXPECT_EQ("no_daemon", f.at("restart_reason"));
    EXPECT_GT(std::stoll(f.at("rss_bytes")), 0);
    EXPECT_EQ(32u, f.at("install_key").size());
  }
  // The key follows the release and not the workspace: the same launcher gives equal keys in two
  // workspaces, the other release's launcher a different one.
  EXPECT_EQ(listed[Workspace()]["install_key"], listed[other]["install_key"]);
  EXPECT_NE(listed[Workspace()]["install_key"],
            listed[old_release]["install_key"]);
  // Every server was asked, and none was started for the list.
  EXPECT_EQ(pings + 3, Records("ping").size());
  EXPECT_EQ(servers_started, Records("server").size());

  // "Other" is relative to the launcher that asks: this one sees one such server, and the other
  // release's launcher below sees two.
  std::map<std::string, Fields> others = List({"--only_other_releases"});
  ASSERT_EQ(1u, others.size());
  EXPECT_EQ(1u, others.count(old_release));
  // From the other release, the other two are of another release.
  EXPECT_EQ(2u, List({"--only_other_releases"},
                     In(Workspace(), OtherReleaseLauncherPath()))
                    .size());
}

// On a terminal the list is padded into columns with short upper-case headings, so List, which
// splits at tabs, cannot read it.
TEST_F(ServerControlTest, ListOnATerminalHasColumns) {
  Build(Workspace());
  int master = -1;
  const int terminal = tamso_test::OpenTerminal(200, &master);
  ASSERT_GE(terminal, 0);
  LaunchOptions options;
  // Makes the terminal the launcher's standard output. _exit ends the child without running exit
  // handlers or flushing buffers inherited from the test.
  options.in_child = [terminal] {
    if (dup2(terminal, 1) != 1) _exit(120);
  };
  ChildResult r = Run({"--list_servers"}, options);
  close(terminal);
  EXPECT_EQ(0, r.exit_code) << r.err;
  // The launcher has ended, so its output is already waiting. Without O_NONBLOCK the read below
  // could hang if another process still held the terminal open.
  ASSERT_EQ(0, fcntl(master, F_SETFL, O_NONBLOCK));
  std::string out;
  char buf[4096];
  // Stops at -1 as well as at 0: a drained master reports an error, not an end of file, while the
  // other end is open.
  for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;) out.append(buf, n);
  close(master);
  // The terminal turns each "\n" into "\r\n", and the stray "\r" would spoil the comparisons.
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  std::vector<std::string> lines = tamso_util::Split(out, '\n');
  ASSERT_EQ(2u, lines.size()) << out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("PID "));
  EXPECT_THAT(lines[0], HasSubstr("  IDLE  PING  RSS  UPTIME  RELEASE  "));
  // The heading's offset is used to cut the row, which proves that the two line up. The extra
  // space shows that the path was not run into the next column.
  const size_t workspace = lines[0].find("WORKSPACE");
  EXPECT_EQ(Workspace() + " ",
            lines[1].substr(workspace, Workspace().size() + 1));
  EXPECT_THAT(lines[1], ::testing::StartsWith(std::to_string(ServerPid())));
}

// Three servers, one for each outcome: the first stop takes the other release's, the second the
// idle one, and the third kills the busy one. Each call relies on those before it having left the
// right servers alive.
TEST_F(ServerControlTest, StopsAllOnlyIdleOnesOrOnlyOtherReleases) {
  const std::string busy = NewWorkspace("busy");
  const std::string old_release = NewWorkspace("old");
  Build(Workspace());
  Build(old_release, OtherReleaseLauncherPath());
  const std::string go = TmpDir() + "/go";
  // The command waits until `go` is written, which keeps this server busy through the stops that
  // must spare it.
  std::unique_ptr<Launcher> running =
      Start({"build", "--test_step=id:c", "--test_step=waitfile:" + go,
             "--test_step=exit:0"},
            In(busy));
  // Start returns while the command is only getting under way. Without this wait the pid might not
  // be there yet, or the server might still count as idle.
  ASSERT_TRUE(WaitFor([&] { return State(busy) == "busy"; }));
  // The pids are noted now because the checks need them after the servers have gone.
  const int idle_pid = ServerPid();
  const int busy_pid = ServerPid(busy);
  const int old_pid = ServerPid(old_release);

  ChildResult r = Run({"--stop_servers", "--only_other_releases"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  // The full output is compared, so the two servers of this release must not be mentioned at all.
  EXPECT_EQ("Stopped the server of " + old_release + " (pid " +
                std::to_string(old_pid) + ").\n",
            r.out);
  EXPECT_TRUE(WaitFor([&] { return !ProcessExists(old_pid); }));
  EXPECT_TRUE(ProcessExists(idle_pid));
  EXPECT_TRUE(ProcessExists(busy_pid));
  // Over its own connection, as a launcher's shutdown.
  std::vector<Record> runs = Records("run");
  // Record names sort in time order, so the last run is the newest one, and the list must not be
  // empty before back() is called.
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(std::vector<std::string>{"shutdown"}, runs.back().GetAll("arg"));
  EXPECT_THAT(runs.back().Get("client_description"),
              HasSubstr(" (for shutdown)"));

  r = Run({"--stop_servers", "--only_idle_servers"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  // Two lines are expected and their order is left open, hence substrings.
  EXPECT_THAT(r.out, HasSubstr("Left the server of " + busy + " (pid " +
                               std::to_string(busy_pid) +
                               ") running: it is running a command.\n"));
  EXPECT_THAT(r.out, HasSubstr("Stopped the server of " + Workspace() +
                               " (pid " + std::to_string(idle_pid) + ").\n"));
  EXPECT_FALSE(ProcessExists(idle_pid));
  EXPECT_TRUE(ProcessExists(busy_pid));

  // The test server does not end a command that waits when it shuts down:
  // it is killed once its time is up.
  r = Run({"--connect_timeout_secs=1", "--stop_servers"});
  // Having to kill a server still counts as success.
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("Killed the server of " + busy + " (pid " +
                std::to_string(busy_pid) + "): it did not stop when asked.\n",
            r.out);
  EXPECT_FALSE(ProcessExists(busy_pid));
  WriteFile(go, "");
  // The result is not checked, because the server was killed under this command.
  running->Wait();

  r = Run({"--stop_servers"});
  EXPECT_EQ("No server runs under " + OutputUserRoot() + ".\n", r.out);
  // None was started along the way.
  EXPECT_EQ(3u, Records("server").size());
}

TEST_F(ServerControlTest, AServerThatStaysIsKilledAndAReusedPidIsLeftAlone) {
  // The server is told through its environment to ignore a shutdown, so only a kill can end it.
  ChildResult built =
      Run({"build"}, WithEnv({"VELTO_TEST_SERVER_STARTUP=ignore_shutdown"}));
  ASSERT_EQ(0, built.exit_code) << built.err;
  const int pid = ServerPid();

  // A PID file of another workspace that names a process of ours which is
  // not its server: the number was reused.
  tamso_test::StandingChild bystander;
  const std::string reused = NewWorkspace("reused");
  MakeDirs(ServerDir(reused));
  chmod(ServerDir(reused).c_str(), 0700);
  WriteFile(ServerDir(reused) + "/server.pid.txt",
            std::to_string(bystander.pid()));
  std::string start_time;
  ASSERT_TRUE(
      tamso::GetStartTime(std::to_string(bystander.pid()), &start_time));
  // One more digit makes a different number, say 4821 into 48211, so the pid names a live process
  // whose start time does not match the file.
  WriteFile(ServerDir(reused) + "/server.starttime", start_time + "1");

  std::map<std::string, Fields> listed = List({});
  EXPECT_EQ(1u, listed.size());
  EXPECT_EQ(1u, listed.count(Workspace()));

  ChildResult r = Run({"--connect_timeout_secs=1", "--stop_servers"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  // The full output is compared: the bystander must not be reported as stopped, killed or left
  // running.
  EXPECT_EQ("Killed the server of " + Workspace() + " (pid " +
                std::to_string(pid) + "): it did not stop when asked.\n",
            r.out);
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_TRUE(ProcessExists(bystander.pid()));
}

TEST_F(ServerControlTest, ActionsStandAloneAndAreRefusedWithACommand) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--list_servers", "build"},
       "--list_servers stands instead of a command, but the command 'build' "
       "follows it.\n"},
      {{"--list_servers", "--stop_servers"},
       "--list_servers and --stop_servers cannot be given together.\n"},
      {{"--only_idle_servers", "build"},
       "--only_idle_servers and --only_other_releases choose the servers of "
       "--list_servers or --stop_servers.\n"},
  };
  // Bad combinations give exit code 2 and exactly this text on stderr, with nothing before or
  // after it.
  for (const auto& c : cases) {
    ChildResult r = Run(c.args);
    EXPECT_EQ(2, r.exit_code) << r.err;
    EXPECT_EQ(c.message, r.err);
  }
  // A list that could not be written is no success.
  LaunchOptions full;
  // /dev/full can be opened, but writes to it fail for lack of space, so the error shows up only
  // when the list is written out.
  full.in_child = [] {
    const int fd = open("/dev/full", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) != 1) _exit(120);
  };
  ChildResult unwritten = Run({"--list_servers"}, full);
  EXPECT_EQ(36, unwritten.exit_code);
  EXPECT_THAT(unwritten.err, HasSubstr("Cannot write to standard output"));

  // The file stays in the home directory and would affect later runs too, so this case comes last.
  WriteFile(Home() + "/.veltorc", "startup --stop_servers\n");
  ChildResult rc = Run({"build"});
  EXPECT_EQ(2, rc.exit_code);
  EXPECT_THAT(rc.err, HasSubstr("Can't specify --stop_servers in an rc file."));
  // Covers the whole test: none of the refused builds above started a server either.
  EXPECT_TRUE(Records("server").empty());
}

TEST_F(ServerControlTest, AsAUserWhoIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the other tests run unprivileged";
  // The launcher and its servers run as nobody, with a home of nobody's.
  ASSERT_EQ(0, chmod(TmpDir().c_str(), 0755));
  // The servers write their records here as nobody.
  ASSERT_EQ(0, chmod(RecordDir().c_str(), 0777));
  const std::string home = TmpDir() + "/nobody";
  MakeDirs(home);
  ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
  LaunchOptions nobody = WithEnv({"HOME=" + home});
  // Only the child drops its privileges. The test stays root, which it needs for the chown calls
  // further down.
  nobody.in_child = [] {
    if (!tamso_test::DropPrivileges()) _exit(121);
  };
  ChildResult built = Run({"build"}, nobody);
  ASSERT_EQ(0, built.exit_code) << built.err;
  // Spelled out because OutputUserRoot() speaks of the fixture's own home, not of nobody's.
  const std::string root = home + "/.cache/velto/_velto_velto-tester";
  // Cuts the root and its slash off the usual output base: with "/h/u" and "/h/u/k" the offset is
  // 4 + 1 and "k" remains. The same workspace has the same name under either home.
  const std::string pid_file =
      root + "/" + OutputBase().substr(OutputUserRoot().size() + 1) +
      "/server/server.pid.txt";
  const int pid = atoi(Slurp(pid_file).c_str());
  // atoi gives 0 for an empty or unreadable file, which is no pid to go on with.
  ASSERT_GT(pid, 0);

  // A process of root's, with its true start time, in a PID file of
  // nobody's: not nobody's server, and never killed by nobody's stop.
  tamso_test::StandingChild roots;
  const std::string planted = root + "/0123456789abcdef0123456789abcdef/server";
  MakeDirs(planted);
  std::string start_time;
  // The start time is the true one, unlike in the reused-pid test, so only the owner of the
  // process sets it apart.
  ASSERT_TRUE(tamso::GetStartTime(std::to_string(roots.pid()), &start_time));
  WriteFile(planted + "/server.pid.txt", std::to_string(roots.pid()));
  WriteFile(planted + "/server.starttime", start_time);
  ASSERT_EQ(0, chmod(planted.c_str(), 0700));
  // Root made these, so each is handed over: the files must look like nobody's own, leaving the
  // process as the only thing that is root's.
  for (const std::string& path :
       {root + "/0123456789abcdef0123456789abcdef", planted,
        planted + "/server.pid.txt", planted + "/server.starttime"}) {
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534)) << path;
  }

  std::map<std::string, Fields> listed = List({}, nobody);
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(std::to_string(pid), listed[Workspace()]["pid"]);
  EXPECT_EQ("yes", listed[Workspace()]["answers"]);

  ChildResult r = Run({"--stop_servers"}, nobody);
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("Stopped the server of " + Workspace() + " (pid " +
                std::to_string(pid) + ").\n",
            r.out);
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_TRUE(ProcessExists(roots.pid()));
}

// The order of the builds sets the order of last use, which decides the server that has to go.
TEST_F(ServerControlTest, ACapStopsTheLeastRecentlyUsedIdleServer) {
  const std::string second = NewWorkspace("second");
  const std::string third = NewWorkspace("third");
  Build(Workspace());
  Build(second);
  Build(Workspace());  // The second is now the least recently used.
  const int first_pid = ServerPid();
  const int second_pid = ServerPid(second);

  // Two servers run and a third is to start, so a cap of 2 has room for only one of the old ones.
  ChildResult r = Run({"--max_servers=2", "build"}, In(third));
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO: Stopped the idle server of " + second +
                               " (pid " + std::to_string(second_pid) +
                               ") to keep within --max_servers=2.\n"));
  EXPECT_FALSE(ProcessExists(second_pid));
  EXPECT_TRUE(ProcessExists(first_pid));
  EXPECT_TRUE(ProcessExists(ServerPid(third)));

  // A busy server is never stopped for the cap: the idle one goes, and the
  // new server starts beyond the cap with a warning.
  const std::string go = TmpDir() + "/go";
  std::unique_ptr<Launcher> running = Start(
      {"build", "--test_step=waitfile:" + go, "--test_step=exit:0"}, In(third));
  // Until it is busy this server would be a candidate for stopping too.
  ASSERT_TRUE(WaitFor([&] { return State(third) == "busy"; }));
  // The second workspace lost its server above and needs a new one. Stopping the idle first server
  // still leaves the busy one, which alone fills the cap of 1, hence both messages.
  r = Run({"--max_servers=1", "build"}, In(second));
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("INFO: Stopped the idle server of " + Workspace() +
                        " (pid " + std::to_string(first_pid) + ")"));
  EXPECT_THAT(r.err,
              HasSubstr("WARNING: --max_servers=1 is reached and no other "
                        "server is idle (1 running): starting this one all "
                        "the same.\n"));
  EXPECT_FALSE(ProcessExists(first_pid));
  EXPECT_TRUE(ProcessExists(ServerPid(third)));
  EXPECT_TRUE(ProcessExists(ServerPid(second)));
  WriteFile(go, "");
  // The held command ends normally, which shows that the cap did not disturb it.
  EXPECT_EQ(0, running->Wait().exit_code);

  // Without a cap nothing is stopped.
  r = Run({"build"}, In(Workspace()));
  EXPECT_THAT(r.err, Not(HasSubstr("Stopped")));
  // The first workspace's server had been stopped, so this build started a new one beside the
  // other two.
  EXPECT_EQ(3u, List({}).size());
}

}  // namespace
}  // namespace velto_e2e
