/*
 * Checks the argument list that starts the server's JVM, and the checks on the Java home it runs
 * from. The first group fills in options_ and vars_, calls GetArgumentArray and examines the
 * resulting list, including the logging file that the call writes into the output base. One test
 * walks the option table to tie it to that list. The later group builds fake Java homes from
 * scripts and empty files, then watches which ones VerifyJavaVersionAndSetJvm accepts, how it
 * exits otherwise and when it runs java again.
 */
#include "src/main/cpp/jvm_command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/server_files.h"
#include "src/main/cpp/startup_option_table.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/driver_test_env.h"

namespace tamso {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(EscapeForOptionSourceTest, EscapesUnderscoreThenColon) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"max_idle_secs", "max_Uidle_Usecs"},
      {"/a:b", "/a_Cb"},
      // "_" first, so the "_" of "_C" is not escaped again.
      {"_:", "_U_C"},
      {"_C", "_UC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeForOptionSource(c.in), c.out) << c.in;
  }
}

class JvmCommandLineTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // GetArgumentArray writes javalog.properties here; without the directory the write fails and
    // the logging flag is missing from the list.
    ASSERT_TRUE(tamso_util::MakeDirectories(Path("out"), 0755));
    options_->output_base = Path("out");
    options_->install_base = Path("install/key");
    // The first argument names the parent of the workspace: /home/u/src/p gives "velto(src)".
    vars_->workspace = "/home/u/src/p";
    vars_->jvm_path = "/opt/jdk/bin/java";
    vars_->install_md5 = "0123456789abcdef0123456789abcdef";
    // Each name ending in .so adds its directory to java.library.path, repeats included: the two
    // files in a/ give "/a" twice and libz.so gives "/". x.so.1 does not end in .so and adds
    // nothing.
    vars_->extracted_binaries = {"server.jar", "install_base_key", "a/libx.so",
                                 "a/liby.so",  "libz.so",          "x.so.1"};
  }
};

TEST_F(JvmCommandLineTest, ServerModeArgumentArray) {
  options_->host_javabase = "/opt/jdk";
  // Each of these appears twice: bare before -jar, where the JVM reads it, and as --host_jvm_args=
  // after the jar, where the server does. The space in "-Dx=a b" does not split it.
  options_->host_jvm_args = {"-Xmx1g", "-Dx=a b"};
  // The expected value sorts these by option name and joins names and sources with colons. Names
  // are escaped, so host_jvm_args becomes host_Ujvm_Uargs, and the empty source of max_idle_secs
  // leaves the colon at the end.
  options_->option_sources = {{"max_idle_secs", ""},
                              {"batch", "/home/u/.veltorc"},
                              {"host_jvm_args", "/w/tools/velto.rc"}};
  const std::string out = Path("out");
  const std::string bins = Path("install/key/_embedded_binaries");
  const std::vector<std::string> expected = {
      "velto(src)",
      "-XX:+HeapDumpOnOutOfMemoryError",
      "-XX:HeapDumpPath=" + out,
      "-XX:+UnlockDiagnosticVMOptions",
      "-XX:-BytecodeVerificationRemote",
      "-XX:ErrorFile=" + out + "/server/hs_err_pid%p.log",
      "-Djava.util.logging.config.file=" + out + "/javalog.properties",
      "-Djava.library.path=" + bins + "/a:" + bins + "/a:" + bins + "/",
      "-Dfile.encoding=ISO-8859-1",
      "-Xmx1g",
      "-Dx=a b",
      "-jar",
      bins + "/server.jar",
      "--max_idle_secs=10800",
      "--connect_timeout_secs=10",
      "--install_base=" + Path("install/key"),
      "--install_md5=0123456789abcdef0123456789abcdef",
      "--output_base=" + out,
      "--workspace_directory=/home/u/src/p",
      "--deep_execroot",
      "--experimental_oom_more_eagerly_threshold=100",
      "--nofatal_event_bus_exceptions",
      "--client_debug=false",
      "--host_javabase=/opt/jdk",
      "--host_jvm_args=-Xmx1g",
      "--host_jvm_args=-Dx=a b",
      "--low_memory_percent=10",
      "--product_name=Velto",
      "--option_sources=batch:/home/u/.veltorc:host_Ujvm_Uargs:/w/tools/"
      "velto.rc:max_Uidle_Usecs:",
  };
  // Order is compared too, and it matters: what precedes -jar configures the JVM, what follows the
  // jar is passed to the server.
  EXPECT_THAT(GetArgumentArray(), ElementsAreArray(expected));

  std::string properties;
  ASSERT_TRUE(
      tamso_util::ReadFile(out + "/javalog.properties", &properties, 0));
  EXPECT_EQ(properties,
            "handlers=java.util.logging.FileHandler\n"
            ".level=INFO\n"
            "java.util.logging.FileHandler.level=INFO\n"
            "java.util.logging.FileHandler.pattern=" +
                out +
                "/java.log\n"
                "java.util.logging.FileHandler.limit=1024000\n"
                "java.util.logging.FileHandler.count=1\n"
                "java.util.logging.FileHandler.formatter="
                "com.strovan.devtools.build.lib.util.SingleLineFormatter\n");
}

TEST_F(JvmCommandLineTest, BatchModeWithEverySwitchAndTheEmbeddedJdk) {
  Write("install/key/_embedded_binaries/embedded_tools/jdk/bin/java", "", 0755);
  vars_->workspace = "";
  vars_->extracted_binaries = {"server.jar"};
  options_->batch = true;
  // This switch shows on both sides of -jar: the two debugger flags for the JVM and
  // --host_jvm_debug for the server.
  options_->host_jvm_debug = true;
  options_->host_jvm_profile = "prof";
  options_->command_port = 1234;
  options_->allow_configurable_attributes = true;
  options_->deep_execroot = false;
  options_->experimental_oom_more_eagerly = true;
  options_->experimental_oom_more_eagerly_threshold = 90;
  options_->write_command_log = false;
  options_->watchfs = true;
  options_->fatal_event_bus_exceptions = true;
  options_->client_debug = true;
  options_->invocation_policy = "policy";
  const std::string out = Path("out");
  const std::string bins = Path("install/key/_embedded_binaries");
  const std::vector<std::string> expected = {
      "velto()",
      "-XX:+HeapDumpOnOutOfMemoryError",
      "-XX:HeapDumpPath=" + out,
      "-XX:+UnlockDiagnosticVMOptions",
      "-XX:-BytecodeVerificationRemote",
      // No server directory in batch mode.
      "-XX:ErrorFile=" + out + "/hs_err_pid%p.log",
      // For the embedded runtime only; it has no archive of its own here.
      "-XX:G1PeriodicGCInterval=15000",
      "-Djava.util.logging.config.file=" + out + "/javalog.properties",
      "-Djava.library.path=",
      "-Dfile.encoding=ISO-8859-1",
      "-Xdebug",
      "-Xrunjdwp:transport=dt_socket,server=y,address=127.0.0.1:5005",
      "-jar",
      bins + "/server.jar",
      "--batch",
      "--command_port=1234",
      "--connect_timeout_secs=10",
      "--install_base=" + Path("install/key"),
      "--install_md5=0123456789abcdef0123456789abcdef",
      "--output_base=" + out,
      "--workspace_directory=",
      "--allow_configurable_attributes",
      "--nodeep_execroot",
      "--experimental_oom_more_eagerly",
      "--experimental_oom_more_eagerly_threshold=90",
      "--nowrite_command_log",
      "--watchfs",
      "--fatal_event_bus_exceptions",
      "--client_debug=true",
      "--host_jvm_debug",
      "--host_jvm_profile=prof",
      "--low_memory_percent=10",
      "--invocation_policy=policy",
      "--product_name=Velto",
      "--option_sources=",
  };
  testing::internal::CaptureStderr();
  std::vector<std::string> args = GetArgumentArray();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Running host JVM under debugger (listening on TCP port 5005).\n");
  EXPECT_THAT(args, ElementsAreArray(expected));
  // No --host_javabase: the runtime inside the install base was chosen.
  EXPECT_EQ(options_->GetHostJavabase(), bins + "/embedded_tools/jdk");
}

// The JVM expands percent sequences in ErrorFile, so a percent sign from the path is doubled:
// 100%p is sent as 100%%p. The %p in the file name stays single, for the JVM to replace with its
// process id.
TEST_F(JvmCommandLineTest, CrashLogNameKeepsAPercentSign) {
  options_->host_javabase = "/opt/jdk";
  options_->output_base = Path("100%p");
  ASSERT_TRUE(tamso_util::MakeDirectories(options_->output_base, 0755));
  std::vector<std::string> args = GetArgumentArray();
  EXPECT_THAT(args, ::testing::Contains("-XX:ErrorFile=" + Path("100%%p") +
                                        "/server/hs_err_pid%p.log"));
}

TEST_F(JvmCommandLineTest, InvocationPolicyOnlyOnABatchCommandLine) {
  options_->host_javabase = "/opt/jdk";
  for (bool batch : {false, true}) {
    // Of the four combinations only batch with "p" sends the option. For the empty policy the
    // search looks for a bare "--invocation_policy=", so an empty value being sent would be
    // noticed.
    for (const char* policy : {"", "p"}) {
      options_->batch = batch;
      options_->invocation_policy = policy;
      std::vector<std::string> args = GetArgumentArray();
      bool sent =
          std::find(args.begin(), args.end(),
                    std::string("--invocation_policy=") + policy) != args.end();
      EXPECT_EQ(sent, batch && *policy != '\0') << batch << policy;
    }
  }
}

// The words that give one row's option values other than its default.
std::vector<std::string> SampleWords(const option_table::Row& row) {
  using option_table::TypeOf;
  const std::string name = row.name;
  // Both forms of a switch are tried, save one that the table forbids. One of them may only
  // restate the default; the caller needs just one word that changes the list.
  if (row.kind == option_table::NULLARY) {
    std::vector<std::string> words;
    if (!(row.flags.bits & option_table::ONLY_NEGATIVE)) {
      words.push_back("--" + name);
    }
    if (!(row.flags.bits & option_table::ONLY_POSITIVE)) {
      words.push_back("--no" + name);
    }
    return words;
  }
  // Both ends of the range are tried, so that a default equal to one end still differs from the
  // other. An open end uses -3 or 12345.
  if (TypeOf(row) == option_table::INT) {
    const int low = row.flags.min == INT_MIN ? -3 : row.flags.min;
    const int high = row.flags.max == INT_MAX ? 12345 : row.flags.max;
    return {"--" + name + "=" + std::to_string(low),
            "--" + name + "=" + std::to_string(high)};
  }
  return {"--" + name + "=/x"};
}

// What the table says of the server, the server's command line does: an
// option it is told of changes it (in server or in batch mode), any other
// leaves it alone, so that it never restarts a server.
TEST_F(JvmCommandLineTest, ExactlyTheOptionsSentToTheServerReachIt) {
  Write("install/key/_embedded_binaries/embedded_tools/jdk/bin/java", "", 0755);
  auto args_with = [&](bool batch, const std::string& word) {
    StartupOptions options(layout_.get());
    options.output_base = options_->output_base;
    options.install_base = options_->install_base;
    options.batch = batch;
    bool is_space_separated = false;
    std::string error;
    if (!word.empty()) {
      EXPECT_EQ(options.ProcessArg(word, "", "", &is_space_separated, &error),
                tamso_exit_code::SUCCESS)
          << word << ": " << error;
    }
    // A recorded source would appear in --option_sources and make the word look as if it reached
    // the server, whatever the table says.
    options.option_sources.clear();
    vars_->options = &options;
    testing::internal::CaptureStderr();  // the debugger's notice
    std::vector<std::string> args = GetArgumentArray();
    testing::internal::GetCapturedStderr();
    // Must be put back before options goes out of scope, or vars_ would keep a dangling pointer.
    vars_->options = options_.get();
    return args;
  };
  const std::vector<std::string> server_mode = args_with(false, "");
  const std::vector<std::string> batch_mode = args_with(true, "");
  for (const option_table::Row& row : option_table::kOptionTable) {
    bool reaches = false;
    for (const std::string& word : SampleWords(row)) {
      // Either mode is enough, as some words show in just one: --max_idle_secs in server mode,
      // --invocation_policy in batch mode. Each list is compared with the one of its own mode,
      // since the two differ anyway.
      reaches = reaches || args_with(false, word) != server_mode ||
                args_with(true, word) != batch_mode;
    }
    // Equality checks both directions: an option marked as sent must change the list, and a
    // NOT_SENT one must not.
    EXPECT_EQ(reaches, row.server.form != option_table::NOT_SENT) << row.name;
  }
}

TEST_F(JvmCommandLineTest, UnwritableLoggingConfigIsReportedAndLeftOut) {
  options_->host_javabase = "/opt/jdk";
  options_->output_base = Path("missing");
  testing::internal::CaptureStderr();
  std::vector<std::string> args = GetArgumentArray();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Couldn't write logging file " + Path("missing") +
                             "/javalog.properties: "));
  for (const std::string& arg : args) {
    EXPECT_THAT(arg, ::testing::Not(HasSubstr("logging.config.file")));
  }
}

TEST_F(JvmCommandLineTest, AddLoggingArgs) {
  vars_->binary_path = "/bin/velto";
  // The words already present stay in front. With nothing measured, --startup_time is still sent
  // as 0, while the other times and the restart reason are left out.
  std::vector<std::string> args = {"build"};
  AddLoggingArgs(&args);
  EXPECT_THAT(args, ElementsAreArray({"build", "--startup_time=0",
                                      "--binary_path=/bin/velto"}));

  vars_->startup_time = 12;
  vars_->command_wait_time = 34;
  vars_->extract_data_time = 56;
  vars_->restart_reason = NEW_OPTIONS;
  args.clear();
  AddLoggingArgs(&args);
  EXPECT_THAT(args,
              ElementsAreArray({"--startup_time=12", "--command_wait_time=34",
                                "--extract_data_time=56",
                                "--restart_reason=new_options",
                                "--binary_path=/bin/velto"}));
}

// The Java home checks end the process, so the failures run as death tests.
class JavaHomeTest : public DriverTest {};

// These are the places where a Java runtime keeps its classes: rt.jar below jre/lib or lib up to
// Java 8, lib/modules from Java 9 on. Each home gets just one of them, so none can stand in for
// another.
TEST_F(JavaHomeTest, AcceptsEveryKnownRuntimeLayout) {
  const char* runtimes[] = {"jre/lib/rt.jar", "lib/rt.jar", "lib/modules"};
  for (int i = 0; i < 3; ++i) {
    std::string home = "jdk" + std::to_string(i);
    Write(home + "/bin/java", "", 0755);
    Write(home + "/" + runtimes[i], "");
    options_->host_javabase = Path(home);
    VerifyJavaVersionAndSetJvm();
    EXPECT_EQ(vars_->jvm_path, Path(home + "/bin/java")) << runtimes[i];
  }
}

// Each home fails one check only: nojava does not exist, noexec has a runtime but lacks the
// execute bit, and noruntime has an executable java but an unrelated jar.
TEST_F(JavaHomeTest, UnusableJavaHomesExitWithOne) {
  Write("noexec/bin/java", "", 0644);
  Write("noexec/lib/modules", "");
  Write("noruntime/bin/java", "", 0755);
  Write("noruntime/lib/other.jar", "");
  struct Case {
    const char* home;
    std::string message;
  } cases[] = {
      {"nojava", "Couldn't find java at '" + Path("nojava/bin/java") + "'.\n"},
      {"noexec", "Java at '" + Path("noexec/bin/java") +
                     "' exists but is not executable: "},
      {"noruntime",
       "Problem with java installation: couldn't find/access rt.jar in " +
           Path("noruntime") + "\n"},
  };
  for (const Case& c : cases) {
    options_->host_javabase = Path(c.home);
    EXPECT_EXIT(VerifyJavaVersionAndSetJvm(), ::testing::ExitedWithCode(1),
                HasSubstr(c.message))
        << c.home;
  }
}

class VerifyJavaVersionTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // The verdict a passing check keeps goes below the output base.
    options_->output_base = Path("output_base");
    options_->install_base = Path("install");
    options_->host_javabase = Path("jdk");
    Write("jdk/lib/modules", "");
  }
  // Prints the line on standard error. The line sits inside single quotes in the script, so it
  // must not contain one itself.
  void FakeJava(const std::string& version_line) {
    Write("jdk/bin/java",
          "#!/bin/sh\necho '" + version_line + "' >&2\nexit 0\n", 0755);
  }
  void MinimumVersion(const std::string& text) {
    Write("install/_embedded_binaries/java.version", text);
  }
};

TEST_F(VerifyJavaVersionTest, RecentEnoughJavaIsChosen) {
  FakeJava("openjdk version \"1.8.0_121\"");
  MinimumVersion("1.8\n");
  VerifyJavaVersionAndSetJvm();
  EXPECT_EQ(vars_->jvm_path, Path("jdk/bin/java"));
}

TEST_F(VerifyJavaVersionTest, NoMinimumMeansNoCheck) {
  FakeJava("garbage");
  VerifyJavaVersionAndSetJvm();
  EXPECT_EQ(vars_->jvm_path, Path("jdk/bin/java"));
}

TEST_F(VerifyJavaVersionTest, TooOldOrUnknownVersionIsAnEnvironmentError) {
  FakeJava("openjdk version \"1.8.0_121\"");
  // The blanks around the 9 are trimmed, as the message shows. 1.8.0_121 is too old because its
  // first component, 1, is below 9.
  MinimumVersion(" 9 \n");
  EXPECT_EXIT(VerifyJavaVersionAndSetJvm(), ::testing::ExitedWithCode(36),
              HasSubstr("Java version is 1.8.0_121 while at least 9 is "
                        "needed.\nPlease set JAVA_HOME.\n"));
  // The earlier call ran in a child but used the same files, so this also shows that its failure
  // was not kept as an answer for the changed java.
  FakeJava("no version here");
  EXPECT_EXIT(VerifyJavaVersionAndSetJvm(), ::testing::ExitedWithCode(36),
              HasSubstr("Java version not detected while at least 9 is "
                        "needed.\nPlease set JAVA_HOME.\n"));
}

// The release file of the embedded runtime can spare a run of java, but only with a recorded
// version that meets the minimum. In the other rows java is asked; it answers 17.0.1, which
// passes, so the rows differ just in whether the script ran.
TEST_F(VerifyJavaVersionTest, TheShippedRuntimeIsNotAskedWhatItsBuildRecorded) {
  const std::string jdk = "install/_embedded_binaries/embedded_tools/jdk";
  Write(jdk + "/bin/java",
        "#!/bin/sh\necho run >> '" + Path("probes") +
            "'\necho 'openjdk version \"17.0.1\"' >&2\n",
        0755);
  Write(jdk + "/lib/modules", "");
  MinimumVersion("11\n");
  struct Case {
    const char* what;
    const char* release;  // null: no release file
    bool named_by_user;
    bool asked;
  } cases[] = {
      {"recorded version recent enough", "JAVA_VERSION=\"17.0.15\"\n", false,
       false},
      {"no release file", nullptr, false, true},
      {"recorded version too old", "JAVA_VERSION=\"1.8.0_121\"\n", false, true},
      {"no version recorded", "MODULES=\"java.base\"\n", false, true},
      {"the same runtime named by --host_javabase",
       "JAVA_VERSION=\"17.0.15\"\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left by the row before would decide this one: a kept verdict, for one, could answer in
    // place of the script.
    tamso_util::UnlinkPath(Path(jdk + "/release"));
    if (c.release != nullptr) Write(jdk + "/release", c.release);
    tamso_util::UnlinkPath(Path("probes"));
    tamso_util::UnlinkPath(ServerDir(options_->output_base) + "/java.verdict");
    // The same directory named through the option counts as the user's choice, and its release
    // file no longer spares the run.
    options_->host_javabase = c.named_by_user ? Path(jdk) : "";
    options_->default_host_javabase.clear();
    VerifyJavaVersionAndSetJvm();
    EXPECT_EQ(vars_->jvm_path, Path(jdk + "/bin/java"));
    EXPECT_EQ(tamso_util::PathExists(Path("probes")), c.asked);
  }
}

TEST_F(VerifyJavaVersionTest, ARuntimeSwitchedDuringTheCheckIsNotRemembered) {
  // "home" leads to jdk1; its java counts its runs and, while "switch"
  // exists, points "home" at jdk2 before it answers.
  const std::string script = "#!/bin/sh\necho run >> '" + Path("probes") +
                             "'\n[ -e '" + Path("switch") +
                             "' ] && ln -sfn jdk2 '" + Path("home") +
                             "'\necho 'openjdk version \"17.0.1\"' >&2\n";
  for (const char* jdk : {"jdk1", "jdk2"}) {
    Write(std::string(jdk) + "/bin/java", script, 0755);
    Write(std::string(jdk) + "/lib/modules", jdk);
  }
  // A relative target resolves from the directory of the link. The -n in the script makes ln
  // replace this link instead of creating one inside the directory it leads to.
  ASSERT_EQ(symlink("jdk1", Path("home").c_str()), 0);
  ASSERT_TRUE(tamso_util::MakeDirectories(options_->output_base, 0755));
  options_->host_javabase = Path("home");
  MinimumVersion("11\n");
  auto probes = [&] {
    std::string runs;
    tamso_util::ReadFile(Path("probes"), &runs, 0);
    return std::count(runs.begin(), runs.end(), '\n');
  };
  const std::string verdict =
      ServerDir(options_->output_base) + "/java.verdict";

  Write("switch", "");
  // jdk1 is asked, and before it answers the link already leads to jdk2, so the answer belongs to
  // a runtime no longer in place.
  VerifyJavaVersionAndSetJvm();
  EXPECT_EQ(probes(), 1);
  EXPECT_FALSE(tamso_util::PathExists(verdict))
      << "kept a verdict about a runtime that was not the one asked";

  // Unchanged from here on: asked once more, then remembered.
  ASSERT_TRUE(tamso_util::UnlinkPath(Path("switch")));
  // Two checks but one more run, from 1 to 2: the first asks jdk2 and keeps the verdict, the
  // second finds it.
  VerifyJavaVersionAndSetJvm();
  VerifyJavaVersionAndSetJvm();
  EXPECT_EQ(probes(), 2);
  EXPECT_TRUE(tamso_util::PathExists(verdict));
}

}  // namespace
}  // namespace tamso
