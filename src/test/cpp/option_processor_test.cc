/*
 * Checks how a command line and the rc files become startup options, a command and the server's
 * arguments. SplitCommandLine is tried by itself first; later tests parse with root_ as the
 * workspace, then read the command, the startup options and the argument list. A processor parses
 * only once, so loops that parse make a new one for each row. What depends on the environment or
 * the terminal is tested in a child process, which builds its own processor and sends its result
 * back as text.
 */
#include "src/main/cpp/option_processor.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/option_test_env.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/terminal.h"

namespace tamso {
namespace {

using tamso_exit_code::COMMAND_LINE_ERROR;
using tamso_exit_code::SUCCESS;
using Strings = std::vector<std::string>;

using tamso_test::ChildResult;
using tamso_test::OpenTerminal;
using tamso_test::RunInChild;

class OptionProcessorTest : public OptionTest {
 protected:
  void SetUp() override {
    OptionTest::SetUp();
    ASSERT_EQ(0, mkdir(Path("tools").c_str(), 0755));
  }

  // Parses the workspace root_; *arguments receives the argument list after
  // the command.
  tamso_exit_code::ExitCode Parse(const Strings& args, Strings* arguments) {
    const auto result = ParseQuietly(args, root_);
    processor_->GetCommandArguments(arguments);
    return result;
  }
};

TEST_F(OptionProcessorTest, SplitCommandLine) {
  struct Case {
    Strings args;
    Strings startup_args;
    std::string command;
    Strings command_args;
  };
  // A unary option given as two words is rejoined with "=", so "--output_base /tmp/o" becomes
  // "--output_base=/tmp/o". The first word that is neither an option nor its value becomes the
  // command, as do the help words, and everything after it is left as it stands: --nobatch after
  // build is no startup option.
  const Case cases[] = {
      {{"velto"}, {}, "", {}},
      {{"/bin/velto", "--batch", "build", "//a:b", "--nobatch"},
       {"--batch"},
       "build",
       {"//a:b", "--nobatch"}},
      {{"velto", "--output_base", "/tmp/o", "build"},
       {"--output_base=/tmp/o"},
       "build",
       {}},
      {{"velto", "--output_base=/tmp/o", "build"},
       {"--output_base=/tmp/o"},
       "build",
       {}},
      {{"velto", "--host_jvm_args", "-Xmx1g", "build"},
       {"--host_jvm_args=-Xmx1g"},
       "build",
       {}},
      {{"velto", "--output_base=", "build"}, {"--output_base="}, "build", {}},
      {{"velto", "--help"}, {}, "--help", {}},
      {{"velto", "-help", "x"}, {}, "-help", {"x"}},
      {{"velto", "-h"}, {}, "-h", {}},
      {{"velto", "--batch", "--help"}, {"--batch"}, "--help", {}},
      {{"velto", "--nomaster_veltorc", "--tamsorc", "a", "--batch"},
       {"--nomaster_veltorc", "--tamsorc=a", "--batch"},
       "",
       {}},
      // The unary value may itself look like the command.
      {{"velto", "--output_base", "build"}, {"--output_base=build"}, "", {}},
      {{"velto", "build", "--output_base", ""},
       {},
       "build",
       {"--output_base", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string error;
    std::unique_ptr<CommandLine> line =
        processor_->SplitCommandLine(c.args, &error);
    ASSERT_NE(nullptr, line) << error;
    EXPECT_EQ(c.args[0], line->launcher_path);
    EXPECT_EQ(c.startup_args, line->startup_args);
    EXPECT_EQ(c.command, line->command);
    EXPECT_EQ(c.command_args, line->command_args);
  }
}

TEST_F(OptionProcessorTest, SplitCommandLineErrors) {
  const std::string more_info =
      "\n  For more info, run 'velto help startup_options'.";
  struct Case {
    Strings args;
    std::string error;
  };
  // A known name must match as a whole, so --output_base_dir is unknown although it begins with
  // --output_base. A unary option as the last word has nothing to take as its value.
  const Case cases[] = {
      {{}, "Unable to split command line, args is empty"},
      {{"velto", "--foo", "build"},
       "Unknown startup option: '--foo'." + more_info},
      {{"velto", "-", "build"}, "Unknown startup option: '-'." + more_info},
      {{"velto", "--batch", "--", "build"},
       "Unknown startup option: '--'." + more_info},
      {{"velto", "--output_base_dir=/x"},
       "Unknown startup option: '--output_base_dir=/x'." + more_info},
      {{"velto", "--output_base"},
       "Startup option '--output_base' expects a value.\n"
       "Usage: '--output_base=somevalue' or '--output_base somevalue'." +
           more_info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string error;
    EXPECT_EQ(nullptr, processor_->SplitCommandLine(c.args, &error));
    EXPECT_EQ(c.error, error);

    // ParseOptions reports the same text with COMMAND_LINE_ERROR.
    auto processor = NewProcessor();
    std::string parse_error;
    // ParseOptions asserts that it runs only once, hence the new processor in each row.
    EXPECT_EQ(COMMAND_LINE_ERROR,
              processor->ParseOptions(c.args, root_, root_, &parse_error));
    EXPECT_EQ(c.error, parse_error);
  }
}

TEST_F(OptionProcessorTest, SwitchWithValueEndsTheProcessWhileSplitting) {
  std::string error;
  // The message goes to standard error and the process exits with 2, instead of returning nullptr
  // and filling error. The anchors make the pattern cover everything that is printed.
  EXPECT_EXIT(
      processor_->SplitCommandLine({"velto", "--batch=yes", "build"}, &error),
      testing::ExitedWithCode(2),
      "^In argument '--batch=yes': option '--batch' does not take a "
      "value\\.\n$");
  EXPECT_EXIT(
      processor_->SplitCommandLine({"velto", "--nobatch=1", "build"}, &error),
      testing::ExitedWithCode(2),
      "^In argument '--nobatch=1': option '--nobatch' does not take a "
      "value\\.\n$");
}

TEST_F(OptionProcessorTest, NoCommandMeansNoPreamble) {
  // Without a command the argument list stays empty, so the build line of the rc file is read and
  // leaves no trace in it.
  Write("tools/velto.rc", "startup --batch\nbuild --jobs=4\n");
  Strings arguments;
  ASSERT_EQ(SUCCESS, Parse({"velto", "--watchfs"}, &arguments)) << error_;
  EXPECT_EQ("", processor_->GetCommand());
  EXPECT_TRUE(arguments.empty());
  // The rc files were still read and applied.
  EXPECT_TRUE(startup()->batch);
  EXPECT_TRUE(startup()->watchfs);
}

TEST_F(OptionProcessorTest, CommandAndItsArguments) {
  Strings arguments = {"kept"};
  ASSERT_EQ(SUCCESS, Parse({"velto", "--output_base", "/o", "build", "x",
                            "--batch", "--output_base=/p"},
                           &arguments))
      << error_;
  EXPECT_EQ("build", processor_->GetCommand());
  EXPECT_EQ("/o", startup()->output_base);
  // Words after the command are the server's, never startup options.
  EXPECT_FALSE(startup()->batch);
  ASSERT_GE(arguments.size(), 4u);
  EXPECT_EQ("kept", arguments[0]);
  EXPECT_EQ("--rc_source=client", arguments[1]);
  EXPECT_EQ((Strings{"x", "--batch", "--output_base=/p"}),
            Strings(arguments.end() - 3, arguments.end()));
  // --client_cwd ends the preamble, directly before the three words of the user.
  EXPECT_EQ("--client_cwd=" + root_, arguments[arguments.size() - 4]);

  // A second call appends again.
  processor_->GetCommandArguments(&arguments);
  // With n words added by each call the list holds 1 + 2n, and (1 + 2n + 1) / 2 = n + 1 is where
  // the second batch starts. For n = 10 that is index 11 of 21 words.
  EXPECT_EQ("--rc_source=client", arguments[(arguments.size() + 1) / 2]);
}

TEST_F(OptionProcessorTest, HelpWordIsTheCommand) {
  Strings arguments;
  // -h takes the place of the command, so --nobatch after it goes to the server and batch stays
  // on.
  ASSERT_EQ(SUCCESS,
            Parse({"velto", "--batch", "-h", "--nobatch"}, &arguments));
  EXPECT_EQ("-h", processor_->GetCommand());
  EXPECT_TRUE(startup()->batch);
  EXPECT_EQ("--nobatch", arguments.back());
}

TEST_F(OptionProcessorTest, VersionOptionStandsForTheVersionCommand) {
  for (const Strings& args :
       {Strings{"velto", "--version"},
        Strings{"velto", "--batch", "--version", "--client_debug"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    processor_ = NewProcessor();
    Strings arguments;
    ASSERT_EQ(SUCCESS, Parse(args, &arguments)) << error_;
    EXPECT_EQ("version", processor_->GetCommand());
    // As for the command itself: the preamble, and nothing after it.
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ("--rc_source=client", arguments[0]);
    EXPECT_EQ("--client_cwd=" + root_, arguments.back());
  }
  // Looks at the last row: startup options before and after --version both take effect.
  EXPECT_TRUE(startup()->batch && startup()->client_debug);

  // No command may follow, not even an empty word.
  for (const std::string command : {"info", ""}) {
    // A command word after --version is refused even when it is empty, in which case the message
    // quotes it as ''. After the refusal no command is set.
    processor_ = NewProcessor();
    Strings arguments;
    EXPECT_EQ(COMMAND_LINE_ERROR,
              Parse({"velto", "--version", command, "x"}, &arguments));
    EXPECT_EQ(
        "Startup option '--version' stands for the command 'version' and "
        "cannot be followed by a command, here '" +
            command +
            "'.\n  For more info, run 'velto help startup_options'.",
        error_);
    EXPECT_EQ("", processor_->GetCommand());
  }
}

TEST_F(OptionProcessorTest, OptionErrorsComeBackWithTheirCode) {
  Strings arguments;
  EXPECT_EQ(COMMAND_LINE_ERROR,
            Parse({"velto", "--max_idle_secs=-5", "build"}, &arguments));
  EXPECT_EQ("Invalid argument to --max_idle_secs: '-5'.", error_);
  EXPECT_EQ("", processor_->GetCommand());
}

TEST_F(OptionProcessorTest, OverridesInCommandOrderAndReadingOrder) {
  // Sources are numbered in reading order: 0 is the client, 1 tools/velto.rc, 2 .veltorc.
  // Overrides are grouped by command in byte order, which puts Build before build, and keep the
  // reading order within a command: --b1, --b2, then --b3 from the second file. Options for other
  // commands are sent too, while the startup line gives no override.
  Write("tools/velto.rc",
        "test --t1\nbuild --b1\nstartup --batch\nBuild --B1\nbuild --b2\n");
  Write(".veltorc", "build --b3\ncommon --c\n");
  Strings arguments;
  ASSERT_EQ(SUCCESS, Parse({"velto", "build"}, &arguments)) << error_;
  Strings overrides;
  Strings sources;
  for (const std::string& arg : arguments) {
    if (arg.rfind("--default_override=", 0) == 0) overrides.push_back(arg);
    if (arg.rfind("--rc_source=", 0) == 0) sources.push_back(arg);
  }
  EXPECT_EQ(
      (Strings{"--rc_source=client", "--rc_source=" + root_ + "/tools/velto.rc",
               "--rc_source=" + root_ + "/.veltorc"}),
      sources);
  // Two come from the client and six from the rc files. A wrong count has to stop the test here,
  // because the lines below index into the list.
  ASSERT_EQ(8u, overrides.size());
  // The values depend on where the test runs, so only the beginning is compared.
  EXPECT_EQ(0u, overrides[0].find("--default_override=0:common=--isatty="));
  EXPECT_EQ(
      0u, overrides[1].find("--default_override=0:common=--terminal_columns="));
  EXPECT_EQ(
      (Strings{
          "--default_override=1:Build=--B1", "--default_override=1:build=--b1",
          "--default_override=1:build=--b2", "--default_override=2:build=--b3",
          "--default_override=2:common=--c", "--default_override=1:test=--t1"}),
      Strings(overrides.begin() + 2, overrides.end()));
}

TEST_F(OptionProcessorTest, ArgvForm) {
  const char* argv[] = {"velto", "--batch", "info", "x"};
  std::string error;
  ASSERT_EQ(SUCCESS, processor_->ParseOptions(4, argv, root_, root_, &error));
  EXPECT_EQ("info", processor_->GetCommand());
  EXPECT_TRUE(startup()->batch);
}

TEST_F(OptionProcessorTest, ParsingTwiceIsAProgrammingError) {
  Strings arguments;
  ASSERT_EQ(SUCCESS, Parse({"velto"}, &arguments));
  std::string error;
  // Runs in a child, which must abort in an assertion, so this holds only where assert is compiled
  // in.
  EXPECT_DEATH(processor_->ParseOptions({"velto"}, root_, root_, &error),
               "src/main/cpp/option_processor:326: .*Assertion "
               "`!initialized_' failed");
}

// Runs `body` in a child with exactly `env` as its environment and a
// terminal of 100 columns on standard output and standard error; returns
// what the child reported, or "" on failure.
std::string RunOnTerminal(const Strings& env,
                          const std::function<std::string()>& body) {
  const ChildResult child = RunInChild([&]() -> std::string {
    const int terminal = OpenTerminal(100);
    if (terminal < 0 || dup2(terminal, 1) < 0 || dup2(terminal, 2) < 0) {
      _exit(1);
    }
    clearenv();
    for (const std::string& entry : env) {
      // Splits at the first "=", so "X==;rm -rf /" sets X to "=;rm -rf /". Each entry must contain
      // one.
      const size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    return body();
  });
  return child.Exited(0) ? child.value : "";
}

// The command and its argument list, one per line.
std::string ParseAndDescribe(const std::string& workspace,
                             const Strings& args) {
  // Builds its own layout and processor, so that they are created under the environment set up by
  // RunOnTerminal and not under the fixture's.
  WorkspaceLayout layout;
  OptionProcessor processor(&layout, std::make_unique<StartupOptions>(&layout));
  std::string error;
  if (processor.ParseOptions(args, workspace, workspace, &error) != SUCCESS) {
    return "error: " + error;
  }
  std::string text = processor.GetCommand() + "\n";
  Strings arguments;
  processor.GetCommandArguments(&arguments);
  for (const std::string& arg : arguments) text += arg + "\n";
  return text;
}

TEST_F(OptionProcessorTest, PreambleOnATerminalAndInsideEmacs) {
  // Such a file would add its own --rc_source and overrides and shift the numbers of the ones
  // expected below.
  ASSERT_EQ("", FindSystemWideTamsorc())
      << "a system-wide rc file is in the way";
  Write("tools/velto.rc", "build --jobs=4\n");
  // The terminal is the same in both rows. EMACS=t alone turns isatty to 0 and adds --emacs before
  // the user's arguments, while the 100 columns are still reported.
  struct Case {
    const char* where;
    Strings env;
    const char* isatty;
    std::string emacs_env;   // forwarded with the rest of the environment
    std::string emacs_flag;  // before the arguments
  } cases[] = {
      {"on a terminal", {"TERM=xterm", "HOME=/h"}, "1", "", ""},
      {"inside Emacs",
       {"TERM=xterm", "HOME=/h", "EMACS=t"},
       "0",
       "--client_env=EMACS=t\n",
       "--emacs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // The whole text is compared, so order counts: client values, then the rc file with its
    // override, the environment in its own order, the working directory and last the user's words.
    const std::string preamble =
        "build\n"
        "--rc_source=client\n"
        "--default_override=0:common=--isatty=" +
        std::string(c.isatty) +
        "\n"
        "--default_override=0:common=--terminal_columns=100\n"
        "--rc_source=" +
        root_ +
        "/tools/velto.rc\n"
        "--default_override=1:build=--jobs=4\n"
        "--client_env=TERM=xterm\n"
        "--client_env=HOME=/h\n" +
        c.emacs_env + "--client_cwd=" + root_ + "\n" + c.emacs_flag + "//a\n";
    EXPECT_EQ(preamble, RunOnTerminal(c.env, [&] {
                return ParseAndDescribe(root_, {"velto", "build", "//a"});
              }));
  }
}

TEST_F(OptionProcessorTest, EnvironmentIsForwardedWhateverItHolds) {
  const std::string empty_env = RunOnTerminal({}, [&] {
    return ParseAndDescribe(root_, {"velto", "--nomaster_veltorc", "build"});
  });
  // Needed because a failed child gives an empty string, in which no --client_env= would be found
  // either.
  ASSERT_NE("", empty_env);
  EXPECT_EQ(std::string::npos, empty_env.find("--client_env="));

  const std::string odd_env =
      RunOnTerminal({"A B=x y", "X==;rm -rf /", "LD_X=1"}, [&] {
        return ParseAndDescribe(root_,
                                {"velto", "--nomaster_veltorc", "build"});
      });
  // The newlines on both sides make sure that a whole word matches, not a part of one.
  EXPECT_NE(std::string::npos, odd_env.find("\n--client_env=A B=x y\n"));
  EXPECT_NE(std::string::npos, odd_env.find("\n--client_env=X==;rm -rf /\n"));
  EXPECT_NE(std::string::npos, odd_env.find("\n--client_env=LD_X=1\n"));
}

}  // namespace
}  // namespace tamso
