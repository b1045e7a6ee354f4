/*
 * Checks how startup options are parsed and stored and how they become JVM arguments. A word goes
 * through ProcessArg with the word after it and the rc file it came from; an accepted one sets a
 * field and usually records its source in option_sources, where an empty source means the command
 * line. Defaults are computed in the constructor from the environment, so tests set variables
 * first and then build a StartupOptions. The later tests put a JDK and an output base into a
 * temporary directory to check the Java lookup and the logging configuration.
 */
#include "src/main/cpp/startup_options.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/tamso_util.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/test_support/scoped_env.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {
namespace {

using tamso_exit_code::COMMAND_LINE_ERROR;
using tamso_exit_code::SUCCESS;
using tamso_test::Slurp;

using tamso_test::ScopedEnv;
using tamso_test::TempDir;

// A private working directory for the duration of a test.
class ScopedCwd {
 public:
  // The working directory belongs to the whole process, so the old one is kept for the destructor.
  // If it cannot be found out, the empty string marks that there is nothing to return to.
  ScopedCwd() {
    if (getcwd(old_, sizeof(old_)) == nullptr) old_[0] = '\0';
    if (chdir(dir_.path().c_str()) != 0) perror("chdir");
  }
  // The destructor body runs before dir_ is destroyed, so the process has left the temporary
  // directory by the time that object goes away.
  ~ScopedCwd() {
    if (old_[0] != '\0' && chdir(old_) != 0) perror("chdir");
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  // Filled by getcwd, or empty when that failed.
  char old_[PATH_MAX];
  TempDir dir_;
};

class StartupOptionsTest : public testing::Test {
 protected:
  // Members are initialised in the order of their declaration. The three environment guards and
  // layout_ come before options_, because the StartupOptions constructor already reads the
  // environment and takes the layout's address. Moving options_ up would let the machine's own
  // HOME and USER into the defaults.
  StartupOptionsTest()
      : no_test_tmpdir_("TEST_TMPDIR", nullptr),
        user_("USER", "alice"),
        home_("HOME", "/home/u"),
        options_(new StartupOptions(&layout_)) {}

  // Applies `arg` (with no following word) from the command line.
  tamso_exit_code::ExitCode Apply(const std::string& arg,
                                  const std::string& rcfile = "") {
    // The flag telling whether the next word was used is dropped, as there is none here. error_ is
    // cleared so that a message checked afterwards belongs to this call.
    bool is_space_separated = false;
    error_.clear();
    return options_->ProcessArg(arg, "", rcfile, &is_space_separated, &error_);
  }

  // Keeps a TEST_TMPDIR set by the test runner from changing the defaults; one test below sets it
  // on purpose.
  ScopedEnv no_test_tmpdir_;
  ScopedEnv user_;
  ScopedEnv home_;
  WorkspaceLayout layout_;
  std::unique_ptr<StartupOptions> options_;
  std::string error_;
};

TEST_F(StartupOptionsTest, Defaults) {
  const StartupOptions& o = *options_;
  EXPECT_EQ("Velto", o.product_name);
  EXPECT_EQ("velto", o.GetLowercaseProductName());
  EXPECT_EQ("", o.output_base);
  EXPECT_EQ("", o.install_base);
  // Built from the HOME and USER of the fixture: the root lies under /home/u, and the user's own
  // directory in it ends in _velto_alice.
  EXPECT_EQ("/home/u/.cache/velto", o.output_root);
  EXPECT_EQ("/home/u/.cache/velto/_velto_alice", o.output_user_root);
  EXPECT_EQ(10800, o.max_idle_secs);
  EXPECT_EQ(10, o.connect_timeout_secs);
  EXPECT_EQ(0, o.command_port);
  EXPECT_EQ(-1, o.io_nice_level);
  EXPECT_EQ(100, o.experimental_oom_more_eagerly_threshold);
  EXPECT_TRUE(o.deep_execroot);
  EXPECT_TRUE(o.block_for_lock);
  EXPECT_TRUE(o.write_command_log);
  EXPECT_FALSE(o.host_jvm_debug || o.batch || o.batch_cpu_scheduling ||
               o.experimental_oom_more_eagerly || o.watchfs ||
               o.allow_configurable_attributes ||
               o.fatal_event_bus_exceptions || o.client_debug);
  EXPECT_FALSE(o.invocation_policy.has_value());
  EXPECT_TRUE(o.option_sources.empty());
  EXPECT_TRUE(o.host_jvm_args.empty());
  EXPECT_EQ("", o.host_javabase);
  EXPECT_EQ("com.strovan.devtools.build.lib.util.SingleLineFormatter",
            o.java_logging_formatter);
  EXPECT_FALSE(o.list_servers || o.stop_servers || o.only_idle_servers ||
               o.only_other_releases);
  EXPECT_EQ(0, o.max_servers);
  EXPECT_EQ(10, o.low_memory_percent);
  // These counts go up with a newly registered option, which is the reminder to add it to the
  // tests of names and defaults as well.
  EXPECT_EQ(18u, o.nullary_options.size());
  EXPECT_EQ(16u, o.unary_options.size());
}

// The variable is read when the object is built, hence a new StartupOptions after the environment
// is changed. The relative "t" is made absolute against the working directory, and the idle time
// falls from 10800 to 15 seconds.
TEST_F(StartupOptionsTest, TestTmpdirMovesOutputAndShortensIdleTime) {
  ScopedCwd cwd;
  ASSERT_FALSE(cwd.dir().empty());
  ScopedEnv tmpdir("TEST_TMPDIR", "t");
  StartupOptions options(&layout_);
  EXPECT_EQ(cwd.dir() + "/t", options.output_root);
  EXPECT_EQ(cwd.dir() + "/t/_velto_alice", options.output_user_root);
  EXPECT_EQ(15, options.max_idle_secs);

  // An empty TEST_TMPDIR counts as none, so the normal defaults return.
  ScopedEnv empty_tmpdir("TEST_TMPDIR", "");
  StartupOptions unaffected(&layout_);
  EXPECT_EQ("/home/u/.cache/velto", unaffected.output_root);
  EXPECT_EQ(10800, unaffected.max_idle_secs);
}

TEST_F(StartupOptionsTest, IntegerValidation) {
  // The pointer to member lets one loop check different integer fields. In a refused row the
  // expected value is unused; the loop compares with the value before the call instead.
  struct Case {
    const char* arg;
    int StartupOptions::*field;
    int expected;         // when accepted
    const char* message;  // null when accepted
  };
  const char* kNice = "Must not exceed 7.";
  const char* kTimeout = "\nMust be an integer between 1 and 120.\n";
  const char* kPort = "\nMust be a valid port number or 0.\n";
  const char* kPercent = "\nMust be an integer between 0 and 99.\n";
  // Rows sit on both sides of the limits, such as 65535 and 65536 for a port. Leading space is
  // accepted but trailing space is not, hexadecimal is refused, and 2147483648 is one more than a
  // 32-bit int can hold.
  const Case cases[] = {
      {"--io_nice_level=7", &StartupOptions::io_nice_level, 7, nullptr},
      {"--io_nice_level=-3", &StartupOptions::io_nice_level, -3, nullptr},
      {"--io_nice_level=8", &StartupOptions::io_nice_level, 0, kNice},
      {"--io_nice_level=x", &StartupOptions::io_nice_level, 0, kNice},
      {"--max_idle_secs=0", &StartupOptions::max_idle_secs, 0, nullptr},
      {"--max_idle_secs= 42", &StartupOptions::max_idle_secs, 42, nullptr},
      {"--max_idle_secs=abc", &StartupOptions::max_idle_secs, 0, ""},
      {"--max_idle_secs=-1", &StartupOptions::max_idle_secs, 0, ""},
      {"--max_idle_secs=5 ", &StartupOptions::max_idle_secs, 0, ""},
      {"--max_idle_secs=", &StartupOptions::max_idle_secs, 0, ""},
      {"--max_idle_secs=2147483648", &StartupOptions::max_idle_secs, 0, ""},
      {"--experimental_oom_more_eagerly_threshold=0",
       &StartupOptions::experimental_oom_more_eagerly_threshold, 0, nullptr},
      {"--experimental_oom_more_eagerly_threshold=-1",
       &StartupOptions::experimental_oom_more_eagerly_threshold, 0, ""},
      {"--connect_timeout_secs=1", &StartupOptions::connect_timeout_secs, 1,
       nullptr},
      {"--connect_timeout_secs=120", &StartupOptions::connect_timeout_secs, 120,
       nullptr},
      {"--connect_timeout_secs=0", &StartupOptions::connect_timeout_secs, 0,
       kTimeout},
      {"--connect_timeout_secs=121", &StartupOptions::connect_timeout_secs, 0,
       kTimeout},
      {"--command_port=0", &StartupOptions::command_port, 0, nullptr},
      {"--command_port=65535", &StartupOptions::command_port, 65535, nullptr},
      {"--command_port=65536", &StartupOptions::command_port, 0, kPort},
      {"--command_port=-1", &StartupOptions::command_port, 0, kPort},
      {"--command_port=0x10", &StartupOptions::command_port, 0, kPort},
      {"--max_servers=0", &StartupOptions::max_servers, 0, nullptr},
      {"--max_servers=3", &StartupOptions::max_servers, 3, nullptr},
      {"--max_servers=-1", &StartupOptions::max_servers, 0, ""},
      {"--low_memory_percent=0", &StartupOptions::low_memory_percent, 0,
       nullptr},
      {"--low_memory_percent=99", &StartupOptions::low_memory_percent, 99,
       nullptr},
      {"--low_memory_percent=100", &StartupOptions::low_memory_percent, 0,
       kPercent},
      {"--low_memory_percent=-1", &StartupOptions::low_memory_percent, 0,
       kPercent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // A new object for each row, so that neither a value nor a source left by an earlier row can
    // hide a missing change.
    StartupOptions options(&layout_);
    const int before = options.*c.field;
    bool is_space_separated = false;
    std::string error;
    const auto result =
        options.ProcessArg(c.arg, "", "", &is_space_separated, &error);
    const std::string arg = c.arg;
    // "--io_nice_level=-3" is split at the first '=' into the name "--io_nice_level" and the value
    // "-3"; the key is the name without its two dashes.
    const std::string name = arg.substr(0, arg.find('='));
    const std::string value = arg.substr(arg.find('=') + 1);
    const std::string key = name.substr(2);
    if (c.message == nullptr) {
      EXPECT_EQ(SUCCESS, result) << error;
      EXPECT_EQ(c.expected, options.*c.field);
      // The source is recorded even though it is empty: at() would throw if the key were missing.
      EXPECT_EQ("", options.option_sources.at(key));
    } else {
      EXPECT_EQ(COMMAND_LINE_ERROR, result);
      // A message that starts a new line, or is empty, follows the full stop directly. Otherwise
      // one space comes between, as in "Invalid argument to --io_nice_level: '8'. Must not exceed
      // 7."
      const std::string separator =
          *c.message == '\n' || *c.message == '\0' ? "" : " ";
      EXPECT_EQ("Invalid argument to " + name + ": '" + value + "'." +
                    separator + c.message,
                error);
      // A refused value changes neither the field nor the sources.
      EXPECT_EQ(before, options.*c.field);
      EXPECT_EQ(0u, options.option_sources.count(key));
    }
  }
}

TEST_F(StartupOptionsTest, SwitchesAndSources) {
  struct Case {
    const char* arg;
    bool StartupOptions::*field;
    bool expected;
    const char* key;
  };
  // A switch that is on by default is given in its negative form and the others in the positive
  // one, so that a row always moves its field away from the default.
  const Case cases[] = {
      {"--nodeep_execroot", &StartupOptions::deep_execroot, false,
       "deep_execroot"},
      {"--noblock_for_lock", &StartupOptions::block_for_lock, false,
       "block_for_lock"},
      {"--host_jvm_debug", &StartupOptions::host_jvm_debug, true,
       "host_jvm_debug"},
      {"--batch", &StartupOptions::batch, true, "batch"},
      {"--batch_cpu_scheduling", &StartupOptions::batch_cpu_scheduling, true,
       "batch_cpu_scheduling"},
      {"--allow_configurable_attributes",
       &StartupOptions::allow_configurable_attributes, true,
       "allow_configurable_attributes"},
      {"--fatal_event_bus_exceptions",
       &StartupOptions::fatal_event_bus_exceptions, true,
       "fatal_event_bus_exceptions"},
      {"--experimental_oom_more_eagerly",
       &StartupOptions::experimental_oom_more_eagerly, true,
       "experimental_oom_more_eagerly"},
      {"--nowrite_command_log", &StartupOptions::write_command_log, false,
       "write_command_log"},
      {"--watchfs", &StartupOptions::watchfs, true, "watchfs"},
      {"--client_debug", &StartupOptions::client_debug, true, "client_debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    StartupOptions options(&layout_);
    // Starts as true so that the check below proves ProcessArg wrote false, and did not merely
    // leave the variable alone.
    bool is_space_separated = true;
    std::string error;
    // A following word is never taken by a switch.
    ASSERT_EQ(SUCCESS, options.ProcessArg(c.arg, "next", "/rc",
                                          &is_space_separated, &error))
        << error;
    EXPECT_FALSE(is_space_separated);
    EXPECT_EQ(c.expected, options.*c.field);
    // A negative form is recorded under the name without "no": --nodeep_execroot ends up as
    // "deep_execroot".
    EXPECT_EQ("/rc", options.option_sources.at(c.key));
    EXPECT_EQ(1u, options.option_sources.size());
  }
  // The negative forms turn the switches back.
  EXPECT_EQ(SUCCESS, Apply("--batch"));
  // These calls share one object, so the later word has to undo the earlier one.
  EXPECT_EQ(SUCCESS, Apply("--nobatch"));
  EXPECT_FALSE(options_->batch);
  EXPECT_EQ(SUCCESS, Apply("--nodeep_execroot"));
  EXPECT_EQ(SUCCESS, Apply("--deep_execroot"));
  EXPECT_TRUE(options_->deep_execroot);
  EXPECT_EQ(SUCCESS, Apply("--watchfs"));
  EXPECT_EQ(SUCCESS, Apply("--nowatchfs"));
  EXPECT_FALSE(options_->watchfs);
}

TEST_F(StartupOptionsTest, PathsAreMadeAbsoluteAgainstTheCwd) {
  // Must stay alive for the whole test, as the relative values below are resolved at the moment
  // they are applied.
  ScopedCwd cwd;
  ASSERT_FALSE(cwd.dir().empty());
  EXPECT_EQ(SUCCESS, Apply("--output_base=rel"));
  EXPECT_EQ(cwd.dir() + "/rel", options_->output_base);
  // Also for values from an rc file: relative to where the launcher runs.
  EXPECT_EQ(SUCCESS, Apply("--install_base=i", "/some/dir/rc"));
  EXPECT_EQ(cwd.dir() + "/i", options_->install_base);
  EXPECT_EQ(SUCCESS, Apply("--output_user_root=/abs"));
  EXPECT_EQ("/abs", options_->output_user_root);
  // host_javabase is a path and is made absolute; host_jvm_profile below is not treated as one and
  // keeps the text "rel".
  EXPECT_EQ(SUCCESS, Apply("--host_javabase=jdk"));
  EXPECT_EQ(cwd.dir() + "/jdk", options_->host_javabase);
  EXPECT_EQ(SUCCESS, Apply("--host_jvm_profile=rel"));
  EXPECT_EQ("rel", options_->host_jvm_profile);
  // An empty value leaves the default to be computed later.
  EXPECT_EQ(SUCCESS, Apply("--output_base="));
  // The empty value must not become the working directory itself. The option still counts as
  // given, so its source is recorded.
  EXPECT_EQ("", options_->output_base);
  EXPECT_EQ("", options_->option_sources.at("output_base"));
}

TEST_F(StartupOptionsTest, NextWordConsumption) {
  bool is_space_separated = false;
  EXPECT_EQ(SUCCESS, options_->ProcessArg("--output_base", "/o", "",
                                          &is_space_separated, &error_));
  // True tells the caller that "/o" was used as the value and must be skipped.
  EXPECT_TRUE(is_space_separated);
  EXPECT_EQ("/o", options_->output_base);

  // Preset to true, because the '=' form has to write false: the following "/o" is then left for
  // the caller to parse as a word of its own.
  is_space_separated = true;
  EXPECT_EQ(SUCCESS, options_->ProcessArg("--output_base=/p", "/o", "",
                                          &is_space_separated, &error_));
  EXPECT_FALSE(is_space_separated);
  EXPECT_EQ("/p", options_->output_base);

  // A value that begins with a dash is still a value.
  EXPECT_EQ(SUCCESS, options_->ProcessArg("--host_jvm_args", "-Xmx1g", "",
                                          &is_space_separated, &error_));
  EXPECT_TRUE(is_space_separated);
  EXPECT_EQ(std::vector<std::string>{"-Xmx1g"}, options_->host_jvm_args);

  // Without a following word the bare key matches no row.
  EXPECT_EQ(COMMAND_LINE_ERROR,
            options_->ProcessArg("--output_base", "", "", &is_space_separated,
                                 &error_));
  // An empty next word stands for none, so the option is reported as unknown and not as one
  // lacking its value.
  EXPECT_EQ(
      "Unknown startup option: '--output_base'.\n"
      "  For more info, run 'velto help startup_options'.",
      error_);
}

TEST_F(StartupOptionsTest, UnknownOptions) {
  // A switch with one form knows nothing of the other, also with a value:
  // that is an unknown option, not a switch given a value.
  for (const char* arg :
       {"--block_for_lock", "--nohost_jvm_debug", "--block_for_lock=1",
        "--nohost_jvm_debug=x", "--foo", "foo", "--output_base_dir=/x", "-"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(COMMAND_LINE_ERROR, Apply(arg));
    EXPECT_EQ(std::string("Unknown startup option: '") + arg +
                  "'.\n  For more info, run 'velto help startup_options'.",
              error_);
  }
  // None of the refused words may leave a source behind.
  EXPECT_TRUE(options_->option_sources.empty());
  // The forms that do exist are accepted, so the refusals above concern the form and not the name.
  EXPECT_EQ(SUCCESS, Apply("--noblock_for_lock"));
  EXPECT_EQ(SUCCESS, Apply("--host_jvm_debug"));

  // The product name is a constructor argument; the hint shows it in lower case, here "xyz" for
  // "Xyz".
  StartupOptions other("Xyz", &layout_);
  bool is_space_separated;
  EXPECT_EQ(COMMAND_LINE_ERROR,
            other.ProcessArg("--foo", "", "", &is_space_separated, &error_));
  EXPECT_NE(std::string::npos, error_.find("'xyz help startup_options'"));
}

// They act at once, instead of a command: an rc file that said so would act
// on every run.
TEST_F(StartupOptionsTest, ServerActionsAreCommandLineSwitchesOnly) {
  const struct {
    const char* name;
    bool StartupOptions::*field;
  } cases[] = {
      {"list_servers", &StartupOptions::list_servers},
      {"stop_servers", &StartupOptions::stop_servers},
      {"only_idle_servers", &StartupOptions::only_idle_servers},
      {"only_other_releases", &StartupOptions::only_other_releases},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string word = std::string("--") + c.name;
    StartupOptions options(&layout_);
    bool is_space_separated = false;
    std::string error;
    // A source that is not empty means the word came from an rc file, and that alone makes it an
    // error.
    EXPECT_EQ(
        COMMAND_LINE_ERROR,
        options.ProcessArg(word, "", "/w/rc", &is_space_separated, &error));
    EXPECT_EQ("Can't specify " + word + " in an rc file.", error);
    EXPECT_FALSE(options.*c.field);
    // The same object accepts the same word from the command line, so the earlier refusal left no
    // trace in it.
    EXPECT_EQ(SUCCESS,
              options.ProcessArg(word, "", "", &is_space_separated, &error));
    EXPECT_TRUE(options.*c.field);
    // These switches leave no source even when accepted, unlike the ordinary ones.
    EXPECT_TRUE(options.option_sources.empty());
    // There is no negative form: --nolist_servers is unknown even on the command line.
    EXPECT_EQ(COMMAND_LINE_ERROR,
              options.ProcessArg("--no" + std::string(c.name), "", "",
                                 &is_space_separated, &error));
    EXPECT_NE(std::string::npos, error.find("Unknown startup option"));
  }
}

TEST_F(StartupOptionsTest, OptionsUsedUpBeforeParsingOnlyOnTheCommandLine) {
  // rc_message is the full error for a word read from an rc file. The source key is null for the
  // words that record nothing when given on the command line.
  struct Case {
    const char* arg;
    const char* rc_message;
    const char* source;  // the option_sources key it records, if any
  };
  const Case cases[] = {
      {"--veltorc=x", "Can't specify --veltorc in the .veltorc file.",
       nullptr},
      {"--tamsorc=x", "Can't specify --tamsorc in the .tamsorc file.",
       nullptr},
      {"--master_tamsorc",
       "Can't specify --[no]master_tamsorc in .tamsorc file.", "tamsorc"},
      {"--nomaster_tamsorc",
       "Can't specify --[no]master_tamsorc in .tamsorc file.", "tamsorc"},
      {"--master_veltorc",
       "Can't specify --[no]master_veltorc in .veltorc file.", "tamsorc"},
      {"--nomaster_veltorc",
       "Can't specify --[no]master_veltorc in .veltorc file.", "tamsorc"},
      // A server's recorded options must not differ because of it.
      {"--version", "Can't specify --version in an rc file.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    StartupOptions options(&layout_);
    bool is_space_separated = false;
    std::string error;
    EXPECT_EQ(
        COMMAND_LINE_ERROR,
        options.ProcessArg(c.arg, "", "/w/rc", &is_space_separated, &error));
    EXPECT_EQ(c.rc_message, error);
    // Refused words are not recorded, so the comparison of the whole map further down sees the
    // accepted call alone.
    EXPECT_TRUE(options.option_sources.empty());

    EXPECT_EQ(SUCCESS,
              options.ProcessArg(c.arg, "", "", &is_space_separated, &error));
    // All four master switches are recorded under "tamsorc", not under their own names. Comparing
    // the whole map also shows that no second key was added.
    if (c.source != nullptr) {
      EXPECT_EQ((std::map<std::string, std::string>{{c.source, ""}}),
                options.option_sources);
    } else {
      EXPECT_TRUE(options.option_sources.empty());
    }
  }
  // The rc file name takes the next word on the command line.
  bool is_space_separated = false;
  EXPECT_EQ(SUCCESS, options_->ProcessArg("--veltorc", "/x", "",
                                          &is_space_separated, &error_));
  // Although the rc file name is not stored in option_sources, its word must be reported as used,
  // or the caller would take "/x" for the next argument.
  EXPECT_TRUE(is_space_separated);
}

TEST_F(StartupOptionsTest, InvocationPolicyIsSetOnce) {
  // The field is an optional so that a policy never given can be told from one given as an empty
  // text. A check for an empty string could not do that.
  EXPECT_FALSE(options_->invocation_policy.has_value());
  EXPECT_EQ(SUCCESS, Apply("--invocation_policy=", "/rc"));
  ASSERT_TRUE(options_->invocation_policy.has_value());
  EXPECT_EQ("", *options_->invocation_policy);
  EXPECT_EQ("/rc", options_->option_sources.at("invocation_policy"));
  // The first, empty value already counts.
  EXPECT_EQ(COMMAND_LINE_ERROR, Apply("--invocation_policy=x"));
  EXPECT_EQ(
      "The startup flag --invocation_policy cannot be specified multiple "
      "times.",
      error_);
  // The refused second value has not replaced the first.
  EXPECT_EQ("", *options_->invocation_policy);

  StartupOptions options(&layout_);
  bool is_space_separated = false;
  {
    // The value outlives the word it was read from.
    std::string arg = "--invocation_policy=abc";
    EXPECT_EQ(SUCCESS,
              options.ProcessArg(arg, "", "", &is_space_separated, &error_));
    // Overwrites the word in place. Had the option kept a pointer into it rather than a copy, the
    // check below would read "zzz" or worse.
    arg.assign(arg.size(), 'z');
  }
  EXPECT_EQ("abc", options.invocation_policy.value_or("unset"));
}

TEST_F(StartupOptionsTest, LaterOccurrencesWinTheirSource) {
  // This option collects its values in order, while --max_idle_secs further down replaces them.
  // The source map has one entry per name in both cases, so the last occurrence decides it.
  EXPECT_EQ(SUCCESS, Apply("--host_jvm_args=-Da", "/w/tools/velto.rc"));
  EXPECT_EQ(SUCCESS, Apply("--host_jvm_args=-Db", "/home/u/.veltorc"));
  EXPECT_EQ("/home/u/.veltorc", options_->option_sources.at("host_jvm_args"));
  EXPECT_EQ(SUCCESS, Apply("--host_jvm_args=-Dc"));
  EXPECT_EQ((std::vector<std::string>{"-Da", "-Db", "-Dc"}),
            options_->host_jvm_args);
  // The last occurrence was on the command line, which turns the recorded source back into the
  // empty string.
  EXPECT_EQ("", options_->option_sources.at("host_jvm_args"));

  EXPECT_EQ(SUCCESS, Apply("--max_idle_secs=5", "/w/tools/velto.rc"));
  EXPECT_EQ(SUCCESS, Apply("--max_idle_secs=7"));
  EXPECT_EQ(7, options_->max_idle_secs);
  EXPECT_EQ("", options_->option_sources.at("max_idle_secs"));

  // A failed application leaves value and source alone.
  EXPECT_EQ(COMMAND_LINE_ERROR, Apply("--max_idle_secs=x", "/other"));
  EXPECT_EQ(7, options_->max_idle_secs);
  EXPECT_EQ("", options_->option_sources.at("max_idle_secs"));
}

TEST_F(StartupOptionsTest, SyntaxRegistry) {
  // The syntax check knows both forms of a switch, even where only one can be applied:
  // --block_for_lock passes here but ProcessArg refuses it.
  for (const char* arg : {"--batch", "--nobatch", "--nomaster_veltorc",
                          "--block_for_lock", "--nohost_jvm_debug"}) {
    EXPECT_TRUE(options_->IsNullary(arg)) << arg;
  }
  // Names must match as a whole. "--batch_cpu" is just the beginning of a registered name, and
  // "batch" lacks its dashes.
  for (const char* arg :
       {"--batch_cpu", "--nonbatch", "--output_base", "batch", "--no"}) {
    EXPECT_FALSE(options_->IsNullary(arg)) << arg;
  }
  // A unary option is recognised with or without '=', and an empty value after it is fine.
  for (const char* arg : {"--output_base", "--output_base=", "--output_base=/x",
                          "--invocation_policy", "--connect_timeout_secs=3"}) {
    EXPECT_TRUE(options_->IsUnary(arg)) << arg;
  }
  // "--output_base_dir" begins with a registered name but does not end there, and a unary option
  // has no "no" form.
  for (const char* arg :
       {"--output_base_dir", "--batch", "--nooutput_base", "-output_base"}) {
    EXPECT_FALSE(options_->IsUnary(arg)) << arg;
  }
}

// The syntax check, the completion word list and ProcessArg must agree: every
// registered name is applied in the forms it has, and only in those.
TEST_F(StartupOptionsTest, RegisteredNamesAreTheAppliedOptions) {
  // The lists are compared as vectors, so the order of registration is fixed here along with the
  // names.
  EXPECT_EQ(
      (std::vector<std::string>{
          "deep_execroot", "block_for_lock", "host_jvm_debug", "master_tamsorc",
          "master_veltorc", "batch", "batch_cpu_scheduling",
          "allow_configurable_attributes", "fatal_event_bus_exceptions",
          "experimental_oom_more_eagerly", "write_command_log", "watchfs",
          "client_debug", "version", "list_servers", "stop_servers",
          "only_idle_servers", "only_other_releases"}),
      options_->nullary_options);
  EXPECT_EQ((std::vector<std::string>{
                "output_base", "install_base", "output_user_root",
                "host_jvm_profile", "host_javabase", "host_jvm_args", "veltorc",
                "tamsorc", "io_nice_level", "max_idle_secs",
                "experimental_oom_more_eagerly_threshold", "command_port",
                "invocation_policy", "connect_timeout_secs", "max_servers",
                "low_memory_percent"}),
            options_->unary_options);

  // The switches that can be applied in one form only, with that form. A switch not listed must
  // accept both.
  const std::map<std::string, std::string> one_form = {
      {"block_for_lock", "--noblock_for_lock"},
      {"host_jvm_debug", "--host_jvm_debug"},
      {"version", "--version"},
      {"list_servers", "--list_servers"},
      {"stop_servers", "--stop_servers"},
      {"only_idle_servers", "--only_idle_servers"},
      {"only_other_releases", "--only_other_releases"}};
  for (const std::string& name : options_->nullary_options) {
    // Builds both words from the name, such as --batch and --nobatch. The syntax check accepts the
    // two alike; the difference shows only when they are applied.
    for (const std::string& word : {"--" + name, "--no" + name}) {
      SCOPED_TRACE(word);
      EXPECT_TRUE(options_->IsNullary(word));
      EXPECT_FALSE(options_->IsUnary(word));
      const auto only = one_form.find(name);
      // For "version" this is true for --version and false for --noversion. For "batch", which is
      // not in the map, it is true for both.
      const bool applied = only == one_form.end() || only->second == word;
      EXPECT_EQ(applied ? SUCCESS : COMMAND_LINE_ERROR, Apply(word)) << error_;
    }
  }
  for (const std::string& name : options_->unary_options) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(options_->IsUnary("--" + name));
    EXPECT_FALSE(options_->IsNullary("--" + name));
    // A new object per name, because --invocation_policy is refused a second time and the others
    // should not depend on what came before.
    StartupOptions options(&layout_);
    bool is_space_separated = false;
    std::string error;
    // "1" fits all the unary options: it lies within the integer ranges, and it also passes as a
    // path or plain text. The value is given as the next word, so it must be reported as used.
    EXPECT_EQ(SUCCESS, options.ProcessArg("--" + name, "1", "",
                                          &is_space_separated, &error))
        << error;
    EXPECT_TRUE(is_space_separated);
  }
}

TEST_F(StartupOptionsTest, SwitchWithValueIsFatal) {
  // The question itself ends the process with code 2, so callers of IsNullary get no answer for
  // such a word. EXPECT_EXIT runs it in a child, and the anchors make sure nothing else is
  // printed.
  EXPECT_EXIT(options_->IsNullary("--batch=1"), testing::ExitedWithCode(2),
              "^In argument '--batch=1': option '--batch' does not take a "
              "value\\.\n$");
  // The same exit is reached through ProcessArg, so here too no error code comes back. A form that
  // does not exist, like --nohost_jvm_debug=x, is reported as unknown instead.
  EXPECT_EXIT(Apply("--nowatchfs=0"), testing::ExitedWithCode(2),
              "option '--nowatchfs' does not take a value");
}

// Knows one more option, --extra=V or --extra V.
class ExtendedOptions : public StartupOptions {
 public:
  using StartupOptions::StartupOptions;
  // Reports through is_processed whether the word was its own, and passes the value out through
  // value. Returning SUCCESS with is_processed false means "not mine" and lets ProcessArg refuse
  // the word as unknown.
  tamso_exit_code::ExitCode ProcessArgExtra(
      const char* arg, const char* next_arg, const std::string& rcfile,
      const char** value, bool* is_processed, std::string* error) override {
    *value = GetUnaryOption(arg, next_arg, "--extra");
    *is_processed = *value != nullptr;
    // is_processed is tested first because value is null when the word did not match, and a string
    // must not be built from null.
    if (*is_processed && std::string(*value) == "bad") {
      *error = "bad extra";
      return tamso_exit_code::ENVIRONMENT_ERROR;
    }
    if (*is_processed) {
      // The text is copied into a string of the object's own. The hook also records the source
      // itself, under a key without dashes.
      extra = *value;
      option_sources["extra"] = rcfile;
    }
    return SUCCESS;
  }
  std::string extra;
};

TEST_F(StartupOptionsTest, DerivedClassHandlesItsOwnOptions) {
  ExtendedOptions options(&layout_);
  bool is_space_separated = false;
  std::string error;
  EXPECT_EQ(SUCCESS, options.ProcessArg("--extra", "v", "/rc",
                                        &is_space_separated, &error));
  // The hook has no parameter for this flag; ProcessArg works it out for an added option just as
  // for a built-in one.
  EXPECT_TRUE(is_space_separated);
  EXPECT_EQ("v", options.extra);
  EXPECT_EQ(SUCCESS, options.ProcessArg("--extra=w", "v", "",
                                        &is_space_separated, &error));
  EXPECT_FALSE(is_space_separated);
  EXPECT_EQ("w", options.extra);
  // The hook's own failure code and message come through unchanged.
  EXPECT_EQ(
      tamso_exit_code::ENVIRONMENT_ERROR,
      options.ProcessArg("--extra=bad", "", "", &is_space_separated, &error));
  EXPECT_EQ("bad extra", error);
  // A word the hook does not claim still ends as a usage error.
  EXPECT_EQ(COMMAND_LINE_ERROR,
            options.ProcessArg("--other", "", "", &is_space_separated, &error));
}

// Adds a directory in which tests build an install base, a JDK or an output base. The environment
// set up by the base fixture applies here as well.
class JavaOptionsTest : public StartupOptionsTest {
 protected:
  // Creates dir_/rel (and its directories); an empty `content` with
  // `is_dir` makes a directory.
  void Make(const std::string& rel, mode_t mode, bool is_dir = false) {
    const std::string path = tmp_.Path(rel);
    if (is_dir) {
      const size_t slash = rel.rfind('/');
      // mkdir makes the last level only, so the directories above it have to exist first.
      if (slash != std::string::npos) tmp_.MakeDirs(rel.substr(0, slash));
      ASSERT_EQ(0, mkdir(path.c_str(), mode));
    } else {
      tmp_.WriteFile(rel, "x");
      // The mode is set after writing, so the umask has no say in whether the file is executable.
      ASSERT_EQ(0, chmod(path.c_str(), mode));
    }
  }
  TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared before it.
  const std::string dir_ = tmp_.path();
};

// Three sources, from weakest to strongest: the platform's default, here JAVA_HOME, then a JDK
// bundled in the install base, then --host_javabase.
TEST_F(JavaOptionsTest, JavabasePrecedence) {
  ScopedEnv java_home("JAVA_HOME", "/usr/lib/jvm/system");
  options_->install_base = dir_ + "/install";
  // Nothing bundled: the platform default.
  EXPECT_EQ("/usr/lib/jvm/system", options_->GetHostJavabase());

  // A separate object does the lookup once the bundled JDK is in place, so the answer found
  // without it cannot carry over.
  StartupOptions bundled(&layout_);
  bundled.install_base = dir_ + "/install";
  Make("install/_embedded_binaries/embedded_tools/jdk/bin/java", 0755);
  EXPECT_EQ(dir_ + "/install/_embedded_binaries/embedded_tools/jdk",
            bundled.GetHostJavabase());
  // The explicit value is what the user asked for. It stays empty while a default is in use, even
  // though GetHostJavabase has an answer.
  EXPECT_EQ("", bundled.GetExplicitHostJavabase());

  bool is_space_separated;
  ASSERT_EQ(SUCCESS, bundled.ProcessArg("--host_javabase=/opt/jdk", "", "",
                                        &is_space_separated, &error_));
  EXPECT_EQ("/opt/jdk", bundled.GetHostJavabase());
  EXPECT_EQ("/opt/jdk", bundled.GetExplicitHostJavabase());
}

TEST_F(JavaOptionsTest, GetJvmChecksTheInstallation) {
  options_->host_javabase = dir_ + "/jdk";
  // A failed check ends the process with code 1, so it runs in a child and the test goes on to add
  // the missing piece. First java is missing, then rt.jar, and then the path is returned.
  EXPECT_EXIT(options_->GetJvm(), testing::ExitedWithCode(1),
              "^Couldn't find java at '" + dir_ + "/jdk/bin/java'\\.\n$");
  Make("jdk/bin/java", 0755);
  EXPECT_EXIT(options_->GetJvm(), testing::ExitedWithCode(1),
              "^Problem with java installation: couldn't find/access rt.jar "
              "in " +
                  dir_ + "/jdk\n$");
  Make("jdk/lib/rt.jar", 0644);
  EXPECT_EQ(dir_ + "/jdk/bin/java", options_->GetJvm());
  // The JVM path comes back as it was given; the jar name does not change which program is run.
  EXPECT_EQ(dir_ + "/jdk/bin/java",
            options_->GetExe(dir_ + "/jdk/bin/java", "A-server.jar"));

  options_->host_javabase = dir_ + "/jdk2";
  // A directory with mode 0755 has its execute bits set, so a permission test alone would take it
  // for a program. It must still be refused as not executable.
  Make("jdk2/bin/java", 0755, /*is_dir=*/true);
  EXPECT_EXIT(options_->GetJvm(), testing::ExitedWithCode(1),
              "^Java at '" + dir_ +
                  "/jdk2/bin/java' exists but is not "
                  "executable: ");
}

TEST_F(JavaOptionsTest, JvmArgumentsAndLoggingConfiguration) {
  options_->output_base = dir_;
  std::vector<std::string> args;
  // The prefix step adds nothing, so the list starts out empty for the logging flag below.
  options_->AddJVMArgumentPrefix("/jdk", &args);
  EXPECT_TRUE(args.empty());
  ASSERT_EQ(SUCCESS,
            options_->AddJVMArguments("/jdk", &args, {"-Dx"}, &error_));
  // The single argument is the logging flag. The "-Dx" handed in is not added to the list by this
  // call.
  EXPECT_EQ((std::vector<std::string>{"-Djava.util.logging.config.file=" +
                                      dir_ + "/javalog.properties"}),
            args);
  EXPECT_EQ(
      "handlers=java.util.logging.FileHandler\n"
      ".level=INFO\n"
      "java.util.logging.FileHandler.level=INFO\n"
      "java.util.logging.FileHandler.pattern=" +
          dir_ +
          "/java.log\n"
          "java.util.logging.FileHandler.limit=1024000\n"
          "java.util.logging.FileHandler.count=1\n"
          "java.util.logging.FileHandler.formatter="
          "com.strovan.devtools.build.lib.util.SingleLineFormatter\n",
      Slurp(dir_ + "/javalog.properties"));

  args.clear();
  // The suffix is the -jar pair, with the jar's name joined to the directory given.
  options_->AddJVMArgumentSuffix("/i/_embedded_binaries", "A-server.jar",
                                 &args);
  EXPECT_EQ(
      (std::vector<std::string>{"-jar", "/i/_embedded_binaries/A-server.jar"}),
      args);

  // An output base that cannot take the file: reported, and no flag.
  options_->output_base = dir_ + "/missing";
  args.clear();
  testing::internal::CaptureStderr();
  // A logging file that cannot be written costs the log settings but not the start: the result is
  // still SUCCESS, and the flag is left out because it would name a file that is not there.
  EXPECT_EQ(SUCCESS, options_->AddJVMArguments("/jdk", &args, {}, &error_));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(args.empty());
  // find() returning 0 means the message begins with this text; the system's reason after it is
  // not compared.
  EXPECT_EQ(0u, err.find("Couldn't write logging file " + dir_ +
                         "/missing/javalog.properties: "))
      << err;
}

// Every run computes the logging configuration; a file that already holds
// it is left alone, anything else gets it written whole.
TEST_F(JavaOptionsTest, LoggingConfigurationIsRewrittenOnlyWhenItDiffers) {
  options_->output_base = dir_;
  const std::string path = dir_ + "/javalog.properties";
  std::vector<std::string> args;
  ASSERT_EQ(SUCCESS, options_->AddJVMArguments("/jdk", &args, {}, &error_));
  std::string written;
  // The complete text as first written, against which the later states of the file are compared.
  ASSERT_TRUE(tamso_util::ReadFile(path, &written));

  // Held open: a rewrite would leave this one without a name.
  const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  args.clear();
  ASSERT_EQ(SUCCESS, options_->AddJVMArguments("/jdk", &args, {}, &error_));
  struct stat st;
  ASSERT_EQ(0, fstat(held, &st));
  close(held);
  // The count is taken through the open descriptor, so it belongs to the original file. It would
  // be 0 if another file had been renamed over that name.
  EXPECT_EQ(1u, st.st_nlink);
  // The flag is passed even when the file did not have to be written.
  EXPECT_EQ(1u, args.size());

  // Cut short, as by a full disk: written whole again.
  ASSERT_TRUE(tamso_util::WriteFile(written.substr(0, 10), path, 0755));
  ASSERT_EQ(SUCCESS, options_->AddJVMArguments("/jdk", &args, {}, &error_));
  std::string again;
  ASSERT_TRUE(tamso_util::ReadFile(path, &again));
  EXPECT_EQ(written, again);

  // A link in its place, even to the right text, is replaced by a file.
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_TRUE(tamso_util::WriteFile(written, elsewhere, 0644));
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
  ASSERT_EQ(SUCCESS, options_->AddJVMArguments("/jdk", &args, {}, &error_));
  // lstat looks at the name itself. stat would follow a link and report the regular file behind
  // it, hiding a link that was left in place.
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(tamso_util::ReadFile(path, &again));
  EXPECT_EQ(written, again);
}

}  // namespace
}  // namespace tamso
