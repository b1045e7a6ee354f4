// The server's command line and the Run request, as the server receives them.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/e2e/driver_e2e.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using tamso_test::Slurp;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string Escape(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '_') {
      out += "_U";
    } else if (c == ':') {
      out += "_C";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Basename(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

class CommandLineE2eTest : public E2eTest {
 protected:
  std::string InstallBase() {
    for (const std::string& name : ListDir(OutputUserRoot() + "/install")) {
      if (name.find(".tmp.") == std::string::npos) {
        return OutputUserRoot() + "/install/" + name;
      }
    }
    return "";
  }
};

TEST_F(CommandLineE2eTest, ServerCommandLineWithRcFileAndCommandLineOptions) {
  const std::string rc = Workspace() + "/tools/velto.rc";
  MakeDirs(Workspace() + "/tools");
  WriteFile(rc, "startup --nodeep_execroot --host_jvm_args=-Dfrom.rc=1\n");
  std::unique_ptr<Launcher> launcher =
      Start({"--host_jvm_args=-Dfrom.cli=2", "--max_idle_secs=77",
             "--invocation_policy=policy", "build", "//x"});
  const std::string launcher_pid = std::to_string(launcher->pid());
  ChildResult r = launcher->Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string ob = OutputBase();
  const std::string ib = InstallBase();
  ASSERT_FALSE(ib.empty());
  std::vector<Record> servers = Records("server");
  ASSERT_EQ(servers.size(), 1u);
  std::vector<std::string> args = servers[0].GetAll("arg");
  ASSERT_EQ(args.size(), 28u) << ::testing::PrintToString(args);
  // The native library path and the jar depend on the packaged entries.
  EXPECT_THAT(args[7], ::testing::StartsWith("-Djava.library.path="));
  EXPECT_THAT(args[12], ::testing::StartsWith(ib + "/_embedded_binaries/"));
  args[7] = args[12] = "";
  const std::vector<std::string> expected = {
      "velto(" + Basename(TmpDir()) + ")",
      "-XX:+HeapDumpOnOutOfMemoryError",
      "-XX:HeapDumpPath=" + ob,
      "-XX:+UnlockDiagnosticVMOptions",
      "-XX:-BytecodeVerificationRemote",
      "-XX:ErrorFile=" + ob + "/server/hs_err_pid%p.log",
      "-Djava.util.logging.config.file=" + ob + "/javalog.properties",
      "",
      "-Dfile.encoding=ISO-8859-1",
      "-Dfrom.rc=1",
      "-Dfrom.cli=2",
      "-jar",
      "",
      "--max_idle_secs=77",
      "--connect_timeout_secs=10",
      "--install_base=" + ib,
      "--install_md5=" + Basename(ib),
      "--output_base=" + ob,
      "--workspace_directory=" + Workspace(),
      "--nodeep_execroot",
      "--experimental_oom_more_eagerly_threshold=100",
      "--nofatal_event_bus_exceptions",
      "--client_debug=false",
      "--host_jvm_args=-Dfrom.rc=1",
      "--host_jvm_args=-Dfrom.cli=2",
      "--low_memory_percent=10",
      "--product_name=Velto",
      // Command-line occurrences have an empty source.
      "--option_sources=deep_Uexecroot:" + Escape(rc) +
          ":host_Ujvm_Uargs::invocation_Upolicy::max_Uidle_Usecs:",
  };
  EXPECT_THAT(args, ElementsAreArray(expected));
  EXPECT_EQ(Basename(ib).size(), 32u);
  EXPECT_EQ(servers[0].Get("cwd"), Workspace());

  // "cmdline" records exactly what the server was started with.
  std::string joined;
  for (const std::string& a : servers[0].GetAll("arg")) {
    if (!joined.empty()) joined += '\0';
    joined += a;
  }
  EXPECT_EQ(Slurp(ServerDir() + "/cmdline"), joined);

  std::vector<Record> runs = Records("run");
  ASSERT_EQ(runs.size(), 1u);
  const Record& run = runs[0];
  EXPECT_EQ(run.Get("cookie"), Slurp(ServerDir() + "/request_cookie"));
  EXPECT_EQ(run.Get("client_description"), "pid=" + launcher_pid);
  EXPECT_EQ(run.Get("block_for_lock"), "true");
  EXPECT_EQ(run.Get("invocation_policy"), "policy");
  std::vector<std::string> run_args = run.GetAll("arg");
  ASSERT_GE(run_args.size(), 5u);
  EXPECT_EQ(run_args[0], "build");
  EXPECT_THAT(run_args[1], ::testing::StartsWith("--startup_time="));
  // The bookkeeping arguments end with the launcher's own path.
  size_t binary = 2;
  while (binary < run_args.size() &&
         run_args[binary].rfind("--binary_path=", 0) != 0) {
    EXPECT_THAT(
        run_args[binary],
        ::testing::ContainsRegex(
            "^--(command_wait_time|extract_data_time|restart_reason)="));
    ++binary;
  }
  ASSERT_LT(binary, run_args.size());
  EXPECT_EQ(run_args[binary], "--binary_path=" + LauncherPath());
  EXPECT_TRUE(Contains(run_args, "--restart_reason=no_daemon"));
  EXPECT_EQ(run_args.back(), "//x");
}

TEST_F(CommandLineE2eTest, NoBlockForLockTravelsInTheRequest) {
  ASSERT_EQ(Run({"--noblock_for_lock", "build"}).exit_code, 0);
  ASSERT_EQ(Records("run").size(), 1u);
  EXPECT_EQ(Records("run")[0].Get("block_for_lock"), "false");
  EXPECT_EQ(Records("run")[0].Get("invocation_policy"), "");
}

// The running server is the right one for it: --version is recorded among
// none of the options a server is compared by.
TEST_F(CommandLineE2eTest, VersionOptionRunsTheVersionCommandOnTheSameServer) {
  ASSERT_EQ(Run({"build"}).exit_code, 0);
  ChildResult r = Run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Record> runs = Records("run");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].GetAll("arg")[0], "version");
  EXPECT_EQ(Records("server").size(), 1u);
}

TEST_F(CommandLineE2eTest, UnknownStartupOptionCreatesNothing) {
  ChildResult r = Run({"--nosuch_option", "build"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "Unknown startup option: '--nosuch_option'.\n"
            "  For more info, run 'velto help startup_options'.\n");
  EXPECT_FALSE(Exists(Home() + "/.cache"));
  EXPECT_TRUE(Records("server").empty());
}

TEST_F(CommandLineE2eTest, EnvironmentIsScrubbedForTheServer) {
  ChildResult r =
      Run({"build"}, WithEnv({"LD_PRELOAD=", "http_proxy=http://p:1",
                              "_JAVA_OPTIONS=-Xmx1m", "LANG=C.UTF-8"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("WARNING: ignoring http_proxy in environment.\n"));
  EXPECT_THAT(r.err,
              HasSubstr("WARNING: ignoring _JAVA_OPTIONS in environment.\n"));
  // Set but empty: left alone, no warning.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("LD_PRELOAD")));
  std::vector<std::string> env = Records("server")[0].GetAll("env");
  EXPECT_FALSE(AnyStartsWith(env, "http_proxy="));
  EXPECT_FALSE(AnyStartsWith(env, "_JAVA_OPTIONS="));
  EXPECT_TRUE(Contains(env, "LD_PRELOAD="));
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE"}) {
    EXPECT_TRUE(Contains(env, std::string(name) + "=en_US.ISO-8859-1")) << name;
  }
}

TEST_F(CommandLineE2eTest, ClientDebugLinesOnlyWhenAsked) {
  ChildResult quiet = Run({"build"});
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("CLIENT: ")));
  ChildResult debug = Run({"--client_debug", "build"});
  EXPECT_EQ(debug.exit_code, 0) << debug.err;
  size_t first = debug.err.find("CLIENT: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(first, debug.err.find("CLIENT: Debug logging active\n"));
}


// Started through PATH, the launcher's first word is a bare name. Its rc file
// is the one beside the executable that runs, never one of that name in the
// working directory: anyone who can write a directory the user enters could
// otherwise choose the program that velto runs as that user. Also as an
// unprivileged user, in a directory root controls; the planted file names a
// Java home that does not exist, so nothing root wrote is ever run.
TEST_F(CommandLineE2eTest, StartedThroughPathTheRcFileBesideTheExecutableIsRead) {
  const uid_t nobody = 65534;
  // Searchable by the unprivileged user, like everything below.
  ASSERT_EQ(chmod(TmpDir().c_str(), 0755), 0);
  // Copies: the build tree need not be open to that user.
  const std::string bin = TmpDir() + "/bin";
  const std::string launcher = bin + "/velto-test";
  const std::string java = TmpDir() + "/own_java";
  MakeDirs(bin);
  MakeDirs(java + "/bin");
  MakeDirs(java + "/lib");
  WriteFile(java + "/lib/modules", "");
  for (const auto& [from, to] :
       {std::pair(LauncherPath(), launcher),
        std::pair(std::string(VELTO_TEST_SERVER_PATH), java + "/bin/java")}) {
    WriteFile(to, Slurp(from));
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
  }
  const std::string beside = launcher + ".velto-testrc";
  WriteFile(beside, "build --from_beside_the_launcher\n");
  const std::string shared = TmpDir() + "/shared";
  MakeDirs(shared);
  const std::string planted = shared + "/velto-test.velto-testrc";
  WriteFile(planted, "startup --host_javabase=" + shared + "/their_java\n");

  struct Case {
    const char* who;
    bool unprivileged;
  } cases[] = {{"root", false}, {"nobody", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string home = TmpDir() + "/home_" + c.who;
    MakeDirs(home);
    if (c.unprivileged) {
      ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
      ASSERT_EQ(chown(RecordDir().c_str(), nobody, nobody), 0);
    }
    LaunchOptions options;
    options.cwd = shared;  // outside any workspace: batch mode
    options.env = {"HOME=" + home, "JAVA_HOME=" + java,
                   "PATH=" + bin + ":/usr/bin:/bin"};
    options.exec_prefix = {"/bin/sh", "-c", "exec velto-test \"$@\"", "sh"};
    if (c.unprivileged) {
      options.in_child = [] {
        if (!tamso_test::DropPrivileges()) _exit(125);
      };
    }
    const size_t before = Records("batch").size();
    ChildResult r = Run({"info"}, options);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr(planted)));
    std::vector<Record> batch = Records("batch");
    ASSERT_EQ(batch.size(), before + 1) << r.err;
    std::vector<std::string> args = batch.back().GetAll("arg");
    EXPECT_TRUE(Contains(args, "--rc_source=" + beside))
        << ::testing::PrintToString(args);
    EXPECT_TRUE(
        Contains(args, "--default_override=1:build=--from_beside_the_launcher"));
    EXPECT_FALSE(AnyStartsWith(args, "--rc_source=" + shared));
    // What "version" shows: the launcher that runs, not <cwd>/velto-test.
    EXPECT_TRUE(Contains(args, "--binary_path=" + launcher));
  }
}


// No path buffer holds such a working directory: the environment's limit,
// said as such, and nothing is written anywhere.
TEST_F(CommandLineE2eTest, AWorkingDirectoryTooLongForAPathIsAnEnvironmentError) {
  tamso_test::DeepDir deep(TmpDir(), 4200);
  LaunchOptions options;
  const int fd = deep.fd();
  options.in_child = [fd] {
    if (fchdir(fd) != 0) _exit(126);
  };
  ChildResult r = Run({"info"}, options);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 36) << r.err;
  EXPECT_THAT(r.err, HasSubstr("working directory is too long"));
  EXPECT_FALSE(Exists(Home() + "/.cache"));
}

}  // namespace
}  // namespace velto_e2e
