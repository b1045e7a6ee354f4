/*
 * Checks when a running server is killed and which restart reason is recorded, using a fake
 * connection that counts kills. The first two tests pass command lines straight to the comparison
 * and to the function that describes their differences. The fixture tests lay out an output base
 * and an install base on disk, set options_ and vars_, and call the lifecycle functions with a
 * FakeServer. The outcome is read from its kill count, from vars_->restart_reason and from
 * captured stderr. The first restart reason set is the one that stays, so a test that needs a
 * fresh verdict must reset it.
 */
#include "src/main/cpp/server_lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/jvm_command_line.h"
#include "src/main/cpp/tamso_server.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/driver_test_env.h"

namespace tamso {
namespace {

using ::testing::HasSubstr;

// The two lists are compared position by position. A difference is excused only where both sides
// hold the same volatile option, so --max_idle_secs=5 against 9 keeps the server, while the same
// flags in another order do not.
TEST(ServerNeedsToBeKilledTest, OnlyVolatileArgumentsMayDiffer) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* what;
    Args recorded;
    Args current;
    bool kill;
  } cases[] = {
      {"identical",
       {"velto(src)", "-jar", "x"},
       {"velto(src)", "-jar", "x"},
       false},
      {"volatile values",
       {"v()", "--max_idle_secs=5", "--connect_timeout_secs=1",
        "--client_debug=false", "--option_sources=a:b"},
       {"v()", "--max_idle_secs=9", "--connect_timeout_secs=2",
        "--client_debug=true", "--option_sources="},
       false},
      {"other value",
       {"v()", "--nodeep_execroot"},
       {"v()", "--deep_execroot"},
       true},
      {"process name", {"velto(a)", "x"}, {"velto(b)", "x"}, true},
      {"extra argument", {"v()", "-Xmx1g"}, {"v()", "-Xmx1g", "-Xmx2g"}, true},
      {"order", {"v()", "a", "b"}, {"v()", "b", "a"}, true},
      // A volatile prefix on one side only does not excuse the position.
      {"prefix on one side",
       {"v()", "--max_idle_secs=5"},
       {"v()", "--connect_timeout_secs=5"},
       true},
      {"nothing recorded", {}, {"v()"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerNeedsToBeKilled(c.recorded, c.current), c.kill) << c.what;
  }
}

TEST(DescribeStartupDifferencesTest, OneLinePerOptionWithItsOldAndNewValue) {
  using Args = std::vector<std::string>;
  // The parts of a command line that surround the user's JVM flags: the first two words come
  // before them, -jar and the jar path after.
  const Args jvm = {"velto(w)", "-Xverify:none", "-jar", "/i/s.jar"};
  // A command line with the JVM part above, then `server` and the sources.
  const auto line = [&jvm](const Args& flags, const Args& server) {
    // line({"-Xmx1g"}, {"--a=1"}) gives velto(w) -Xverify:none -Xmx1g -jar /i/s.jar --a=1
    // --option_sources=.
    Args args = {jvm[0], jvm[1]};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {jvm[2], jvm[3]});
    args.insert(args.end(), server.begin(), server.end());
    args.push_back("--option_sources=");
    return args;
  };
  // The usual recorded side: no JVM flags of the user's and deep_execroot on.
  const Args plain = line({}, {"--max_idle_secs=5", "--deep_execroot"});
  struct Case {
    const char* what;
    Args recorded;
    Args current;
    std::vector<std::string> lines;
  } cases[] = {
      {"a JVM flag given",
       plain,
       line({"-Xmx1g"},
            {"--max_idle_secs=5", "--deep_execroot", "--host_jvm_args=-Xmx1g"}),
       {"  --host_jvm_args: (not set) -> '-Xmx1g'"}},
      {"a JVM flag changed, and a volatile option",
       line({"-Dx=1", "-Dy"}, {"--max_idle_secs=5", "--host_jvm_args=-Dx=1",
                               "--host_jvm_args=-Dy"}),
       line({"-Dx=2", "-Dy"}, {"--max_idle_secs=9", "--host_jvm_args=-Dx=2",
                               "--host_jvm_args=-Dy"}),
       {"  --host_jvm_args: '-Dx=1' '-Dy' -> '-Dx=2' '-Dy'"}},
      {"a switch turned off",
       plain,
       line({}, {"--max_idle_secs=5", "--nodeep_execroot"}),
       {"  --deep_execroot: 'true' -> 'false'"}},
      {"two options",
       line({}, {"--command_port=1", "--watchfs"}),
       line({}, {"--command_port=2"}),
       {"  --command_port: '1' -> '2'", "  --watchfs: 'true' -> (not set)"}},
      {"a JVM flag no option gives",
       plain,
       {"velto(w)", "-Xverify:remote", "-jar", "/i/s.jar", "--max_idle_secs=5",
        "--deep_execroot", "--option_sources="},
       {"  JVM arguments: '-Xverify:none' -> '-Xverify:remote'"}},
      {"a line end in a value",
       line({"-Dx"}, {"--host_jvm_args=-Dx"}),
       line({"-Dx\nb"}, {"--host_jvm_args=-Dx\nb"}),
       {"  --host_jvm_args: '-Dx' -> '-Dx\\nb'"}},
      {"the same options in another order",
       line({}, {"--a=1", "--b=2"}),
       line({}, {"--b=2", "--a=1"}),
       {"  arguments: '--a=1' '--b=2' -> '--b=2' '--a=1'"}},
      {"nothing recorded",
       {},
       plain,
       {"  (the running server's command line could not be read)"}},
  };
  for (const Case& c : cases) {
    // The last argument names the switches. With it --nodeep_execroot is matched to
    // --deep_execroot and shown as 'true' -> 'false', instead of as two unrelated options.
    EXPECT_EQ(c.lines, DescribeStartupDifferences(c.recorded, c.current,
                                                  {"deep_execroot", "watchfs"}))
        << c.what;
  }
}

// Stands in for the gRPC connection: records what the lifecycle asks of it.
class FakeServer : public TamsoServer {
 public:
  // Starts connected or not, as the test asks. The lifecycle takes this as the sign that a server
  // is running.
  explicit FakeServer(bool connected) { connected_ = connected; }
  bool Connect() override { return false; }
  void Disconnect() override { connected_ = false; }
  unsigned int Communicate() override { return 0; }
  // Drops the connection as well as counting, so that after a kill the fake no longer passes for a
  // running server.
  void KillRunningServer() override {
    ++kills;
    connected_ = false;
  }
  void Cancel() override {}
  int kills = 0;
};

class ServerLifecycleTest : public DriverTest {
 protected:
  // The base class setup must run first, as options_ and vars_ are filled in here. Writing the two
  // files also creates the directories that the output base and install base point to.
  void SetUp() override {
    DriverTest::SetUp();
    Write("out/server/.keep", "");
    Write("install/key/_embedded_binaries/server.jar", "");
    options_->output_base = Path("out");
    options_->install_base = Path("install/key");
    // Java is given by fixed paths, so the computed command line does not depend on a JDK
    // installed on the machine.
    options_->host_javabase = "/opt/jdk";
    vars_->jvm_path = "/opt/jdk/bin/java";
    vars_->workspace = "/w/p";
    vars_->extracted_binaries = {"server.jar"};
  }
  // The file from which the running server's recorded command line is read; a test writes it to
  // play a server started earlier.
  std::string Cmdline() const { return Path("out/server/cmdline"); }
};

TEST_F(ServerLifecycleTest,
       InstallLinkIsCreatedAndAServerOfAnotherVersionKilled) {
  const std::string link = Path("out/install");
  FakeServer server(true);
  // The link names another install base than options_->install_base, which is how a server of
  // another version is recognised.
  ASSERT_TRUE(SymlinkDirectories(Path("install/old"), link));
  EnsureCorrectRunningVersion(&server);
  std::string target;
  // The link has been moved to the current install base, so the next call finds nothing to change.
  ASSERT_TRUE(tamso_util::ReadDirectorySymlink(link, &target));
  EXPECT_EQ(target, Path("install/key"));
  EXPECT_EQ(server.kills, 1);
  EXPECT_EQ(vars_->restart_reason, NEW_VERSION);

  // Pointing at the current install base: nothing happens.
  FakeServer same(true);
  vars_->restart_reason = NO_RESTART;
  EnsureCorrectRunningVersion(&same);
  EXPECT_EQ(same.kills, 0);
  EXPECT_EQ(vars_->restart_reason, NO_RESTART);
}

// The link is created here too, but with no server connected there is nothing to restart and so no
// reason to record.
TEST_F(ServerLifecycleTest, MissingLinkWithoutServerRecordsNoReason) {
  FakeServer server(false);
  EnsureCorrectRunningVersion(&server);
  EXPECT_EQ(vars_->restart_reason, NO_RESTART);
  std::string target;
  EXPECT_TRUE(tamso_util::ReadDirectorySymlink(Path("out/install"), &target));
}

TEST_F(ServerLifecycleTest, ServerWithOtherStartupOptionsIsKilled) {
  // Records the command line exactly as the current options produce it, before any option is
  // changed. Later differences then stem from the assignments below.
  ASSERT_TRUE(tamso_util::WriteFile(GetArgumentString(GetArgumentArray()),
                                    Cmdline(), 0755));
  // Only a volatile option changed: the server stays.
  options_->max_idle_secs = 5;
  FakeServer kept(true);
  KillRunningServerIfDifferentStartupOptions(&kept);
  EXPECT_EQ(kept.kills, 0);
  EXPECT_EQ(vars_->restart_reason, NO_RESTART);

  // This flag is not volatile, unlike the idle time, so it forces the restart.
  options_->host_jvm_args = {"-Xmx1g"};
  FakeServer killed(true);
  testing::internal::CaptureStderr();
  KillRunningServerIfDifferentStartupOptions(&killed);
  // The whole message is compared. The changed idle time is still in effect but must not be
  // listed, since it is not why the server is killed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Running Velto server needs to be killed, because the "
            "startup options are different.\n"
            "  --host_jvm_args: (not set) -> '-Xmx1g'\n");
  EXPECT_EQ(killed.kills, 1);
  EXPECT_EQ(vars_->restart_reason, NEW_OPTIONS);
}

TEST_F(ServerLifecycleTest, EmptyJvmArgumentDoesNotRestartAnUnchangedServer) {
  // Empty strings at both ends of the list must not make the command line read back from the file
  // differ from the one computed now.
  options_->host_jvm_args = {"", "-Xmx1g", ""};
  ASSERT_TRUE(tamso_util::WriteFile(GetArgumentString(GetArgumentArray()),
                                    Cmdline(), 0755));
  FakeServer kept(true);
  KillRunningServerIfDifferentStartupOptions(&kept);
  EXPECT_EQ(kept.kills, 0);
  EXPECT_EQ(vars_->restart_reason, NO_RESTART);
}

TEST_F(ServerLifecycleTest, UnreadableCmdlineRestartsAConnectedServerOnly) {
  // No cmdline file was written in this test. Without a connection that means no server; with one,
  // the options cannot be compared and the server is killed.
  FakeServer absent(false);
  KillRunningServerIfDifferentStartupOptions(&absent);
  EXPECT_EQ(absent.kills, 0);

  FakeServer connected(true);
  // Captured only to keep the warning out of the test's output; its text is checked elsewhere.
  testing::internal::CaptureStderr();
  KillRunningServerIfDifferentStartupOptions(&connected);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(connected.kills, 1);
}

// A later reason is often a consequence of the first, so the second call must leave the recorded
// one alone.
TEST_F(ServerLifecycleTest, OnlyTheFirstRestartReasonCounts) {
  SetRestartReasonIfNotSet(PID_FILE_BUT_NO_SERVER);
  SetRestartReasonIfNotSet(NO_DAEMON);
  EXPECT_EQ(vars_->restart_reason, PID_FILE_BUT_NO_SERVER);
}

TEST_F(ServerLifecycleTest, WriteFileToStderrCopiesTheWholeFile) {
  std::string content;
  // Ten lines of 7 bytes and ninety of 8 make 790 bytes, all of which must come out unchanged.
  for (int i = 0; i < 100; ++i) content += "line " + std::to_string(i) + "\n";
  Write("jvm.out", content);
  testing::internal::CaptureStderr();
  WriteFileToStderrOrDie(Path("jvm.out").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), content);
  // The call ends the process, so it runs in a child of the test. The text after "failed: " is
  // left out of the match because it comes from the system.
  EXPECT_EXIT(WriteFileToStderrOrDie(Path("none").c_str()),
              ::testing::ExitedWithCode(36),
              HasSubstr("Error: opening " + Path("none") + " failed: "));
}

}  // namespace
}  // namespace tamso
