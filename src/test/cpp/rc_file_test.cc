/*
 * Checks how rc files are parsed, found, numbered and turned into options. The tests lay rc files
 * in a private tree and then go one of two ways: ParseOne parses a single file with its imports,
 * while Process runs a whole option processor and reads the outcome back from the command
 * arguments it produces. Both leave their results in fixture fields that the next call replaces,
 * so a test has to check them before it parses again. Relative names work because the base fixture
 * makes the tree the working directory.
 */
#include "src/main/cpp/rc_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/option_test_env.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/scoped_env.h"

namespace tamso {
namespace {

using tamso_exit_code::COMMAND_LINE_ERROR;
using tamso_exit_code::ExitCode;
using tamso_exit_code::INTERNAL_ERROR;
using tamso_exit_code::SUCCESS;
using RcOptionMap = std::map<std::string, std::vector<std::string>>;
using Strings = std::vector<std::string>;

using tamso_test::ScopedEnv;

// A workspace and a bin directory beside the home directory.
class RcFileTest : public OptionTest {
 protected:
  // The base has to go first: it enters the tree and points HOME into it before these directories
  // are added.
  void SetUp() override {
    OptionTest::SetUp();
    MakeDirs("w/tools");
    MakeDirs("bin");
  }

  // Parses one file (index 0) and its imports, as discovery would.
  ExitCode ParseOne(const std::string& filename, const std::string& workspace) {
    // The list starts with the file itself at index 0 and Parse appends the imports to it, so a
    // file's index matches its position here. List and options are locals, so what the tests
    // compare is copied into the fixture's fields below.
    std::vector<std::unique_ptr<OptionProcessor::RcFile>> files;
    files.push_back(std::make_unique<OptionProcessor::RcFile>(filename, 0));
    std::map<std::string, std::vector<OptionProcessor::RcOption>> options;
    error_.clear();
    testing::internal::CaptureStderr();
    const ExitCode result =
        files[0]->Parse(workspace, &layout_, &files, &options, &error_);
    stderr_ = testing::internal::GetCapturedStderr();
    options_.clear();
    indices_.clear();
    // Splits each option into its text and the index of the file it came from, under the same key
    // and position in two maps, so that a test can compare either one with a plain literal.
    for (const auto& entry : options) {
      for (const auto& option : entry.second) {
        options_[entry.first].push_back(option.option());
        indices_[entry.first].push_back(option.rcfile_index());
      }
    }
    files_.clear();
    for (const auto& file : files) {
      files_.push_back(file->Filename() + "#" + std::to_string(file->Index()));
    }
    return result;
  }

  // Runs the whole option processor and returns the rc sources and the
  // rc-file overrides it would send for `args` + "build".
  ExitCode Process(Strings args, const std::string& workspace) {
    // The command goes last, after the startup options a test passes. A new processor is made for
    // each call so that nothing parsed by an earlier call in the same test carries over.
    args.push_back("build");
    processor_ = NewProcessor();
    const ExitCode result = ParseQuietly(args, workspace);
    sources_.clear();
    overrides_.clear();
    Strings command_args;
    processor_->GetCommandArguments(&command_args);
    for (const std::string& arg : command_args) {
      // Source 0 is "client", the command line itself, and is left out here just as overrides
      // starting with "0:" are below. What remains is numbered from 1, so sources_[0] is the file
      // that overrides call "1:". The offsets 12 and 19 are the lengths of "--rc_source=" and
      // "--default_override=".
      if (arg.rfind("--rc_source=", 0) == 0 && arg != "--rc_source=client") {
        sources_.push_back(arg.substr(12));
      } else if (arg.rfind("--default_override=", 0) == 0 &&
                 arg.rfind("--default_override=0:", 0) != 0) {
        overrides_.push_back(arg.substr(19));
      }
    }
    return result;
  }

  // What /etc contributes on this machine (normally nothing).
  Strings SystemRc() const {
    // An empty name means there is no such file and must add no entry. Tests append this list to
    // their expected sources, so they hold on machines with and without a system-wide file.
    const std::string rc = FindSystemWideTamsorc();
    return rc.empty() ? Strings{} : Strings{rc};
  }

  // Option texts by command. Looking up an absent command with [] gives an empty list, so a
  // missing command shows up as a failed comparison.
  RcOptionMap options_;
  // Parallel to options_: indices_[c][i] is the index of the file that options_[c][i] came from.
  std::map<std::string, std::vector<int>> indices_;
  // Files in the order they were read, as "name#index", with the top file first.
  Strings files_;
  // The rc files in forwarding order, without "client".
  Strings sources_;
  // Overrides in the form "number:command=option", where the number is the file's place in
  // sources_ counted from 1.
  Strings overrides_;
};

// Whole maps are compared, so a stray command or word fails a case as surely as a lost one.
TEST_F(RcFileTest, LineFormat) {
  struct Case {
    const char* content;
    RcOptionMap expected;
  };
  // An unquoted # starts a comment even inside a word: "build x#y z" gives just "x", while 'x#y'
  // in quotes stays whole. An empty "" yields no word, and a command with no words gets no entry
  // at all. Command names are case-sensitive, and an unclosed quote runs to the end of the line.
  const Case cases[] = {
      {"build --a \\\n--b\n", {{"build", {"--a", "--b"}}}},
      {"build --a \\\r\n--b\r\n", {{"build", {"--a", "--b"}}}},
      {"build --a\r\ntest --b\r\n", {{"build", {"--a"}}, {"test", {"--b"}}}},
      // The continuation joins with nothing in between.
      {"build --a\\\nb\n", {{"build", {"--ab"}}}},
      {"build --opt='a b' # comment\n", {{"build", {"--opt=a b"}}}},
      {"build 'x#y'\n", {{"build", {"x#y"}}}},
      {"build x#y z\n", {{"build", {"x"}}}},
      {"build \"it's\" 'say \"hi\"'\n", {{"build", {"it's", "say \"hi\""}}}},
      {"build a\\ b \"\" c\n", {{"build", {"a b", "c"}}}},
      {"build 'unclosed rest\n", {{"build", {"unclosed rest"}}}},
      {"# only a comment\n   \t \n\nbuild\n", {}},
      {"  build   --x  \t--y  \n", {{"build", {"--x", "--y"}}}},
      {"build --a\nbuild --b\nBuild --c\n",
       {{"build", {"--a", "--b"}}, {"Build", {"--c"}}}},
      // Values are data: nothing is expanded or run.
      {"build --x=$(touch /tmp/velto_never) `id` ~ *\n",
       {{"build", {"--x=$(touch", "/tmp/velto_never)", "`id`", "~", "*"}}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the line breaks and carriage returns, so a failure shows exactly which
    // input was parsed.
    SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
    Write("w/tools/velto.rc", c.content);
    ASSERT_EQ(SUCCESS, ParseOne(Path("w/tools/velto.rc"), Path("w"))) << error_;
    EXPECT_EQ(c.expected, options_);
    EXPECT_EQ("", stderr_);
  }
}

// The words of both startup lines come out in one message for the file, even though a build line
// stands between them. The build words are not announced.
TEST_F(RcFileTest, StartupWordsAreAnnounced) {
  Write("w/tools/velto.rc",
        "startup --batch --output_base /o\nbuild --x\nstartup --watchfs\n");
  ASSERT_EQ(SUCCESS, ParseOne(Path("w/tools/velto.rc"), Path("w")));
  EXPECT_EQ((Strings{"--batch", "--output_base", "/o", "--watchfs"}),
            options_["startup"]);
  EXPECT_EQ("INFO: Reading 'startup' options from " + Path("w/tools/velto.rc") +
                ": --batch --output_base /o --watchfs\n",
            stderr_);
}

TEST_F(RcFileTest, ImportsRelativeToTheWorkspace) {
  Write("w/tools/velto.rc",
        "startup --batch\nimport %workspace%/tools/other.rc\nbuild --after\n");
  Write("w/tools/other.rc", "startup --watchfs\nbuild --imported\n");
  ASSERT_EQ(SUCCESS, ParseOne(Path("w/tools/velto.rc"), Path("w"))) << error_;
  EXPECT_EQ((Strings{Path("w/tools/velto.rc") + "#0",
                     Path("w/tools/other.rc") + "#1"}),
            files_);
  // The imported file's words land where the import line stands, ahead of --after, although the
  // file has the higher index. That is why the indices run 1, 0.
  EXPECT_EQ((Strings{"--imported", "--after"}), options_["build"]);
  EXPECT_EQ((std::vector<int>{1, 0}), indices_["build"]);
  // The import is read completely where it occurs, so it speaks first.
  EXPECT_EQ("INFO: Reading 'startup' options from " + Path("w/tools/other.rc") +
                ": --watchfs\n"
                "INFO: Reading 'startup' options from " +
                Path("w/tools/velto.rc") + ": --batch\n",
            stderr_);

  // Outside a workspace the path is relative to the working directory.
  Write("tools/other.rc", "build --cwd\n");
  // With an empty workspace, "%workspace%/tools/other.rc" becomes "tools/other.rc" without a
  // leading slash, which would have made it an absolute path.
  Write("main.rc", "import %workspace%/tools/other.rc\n");
  ASSERT_EQ(SUCCESS, ParseOne(Path("main.rc"), "")) << error_;
  EXPECT_EQ((Strings{Path("main.rc") + "#0", "tools/other.rc#1"}), files_);
  EXPECT_EQ((Strings{"--cwd"}), options_["build"]);
}

// Log readers find each file's parse at the position it has always had.
TEST_F(RcFileTest, EachParseIsLoggedAtItsFixedPosition) {
  // Keeps each message as "LEVEL file:line text" in a vector owned by the test, because the
  // handler itself is handed over to the logging code.
  class Recorder : public tamso_util::LogHandler {
   public:
    explicit Recorder(Strings* lines) : lines_(lines) {}
    void WriteLogMessage(tamso_util::LogLevel level,
                         const std::string& filename, int line,
                         const std::string& message) override {
      lines_->push_back(std::string(tamso_util::LogLevelName(level)) + " " +
                        filename + ":" + std::to_string(line) + " " + message);
    }
    void SetLogDirectory(const std::string&) override {}

   private:
    Strings* lines_;
  };
  Write("a.rc", "import " + Path("b.rc") + "\n");
  Write("b.rc", "build --b\n");
  Strings lines;
  tamso_util::SetLogHandler(std::make_unique<Recorder>(&lines));
  const ExitCode result = ParseOne(Path("a.rc"), "");
  // The handler is removed before the first assertion: a failing ASSERT returns from the test, and
  // a handler left in place would point to the destroyed `lines`.
  tamso_util::SetLogHandler(nullptr);
  ASSERT_EQ(SUCCESS, result) << error_;
  // The file name and line number are part of the expected text, so the position must stay the
  // same when the parsing code moves.
  const std::string at = "INFO src/main/cpp/option_processor:77 ";
  // The importing file is logged before its import, since this message is written when a parse
  // starts. The startup message has the opposite order because it is written when a parse ends.
  EXPECT_EQ((Strings{at + "Parsing the RcFile " + Path("a.rc"),
                     at + "Parsing the RcFile " + Path("b.rc")}),
            lines);
}

// Reading the same file twice is not a loop when neither reading is nested in the other. Each
// import gets its own entry and index, and --b counts twice.
TEST_F(RcFileTest, SiblingImportsOfOneFileAreReadTwice) {
  Write("a.rc", "import " + Path("b.rc") + "\nimport " + Path("b.rc") + "\n");
  Write("b.rc", "build --b\n");
  ASSERT_EQ(SUCCESS, ParseOne(Path("a.rc"), "")) << error_;
  EXPECT_EQ(
      (Strings{Path("a.rc") + "#0", Path("b.rc") + "#1", Path("b.rc") + "#2"}),
      files_);
  EXPECT_EQ((std::vector<int>{1, 2}), indices_["build"]);
}

TEST_F(RcFileTest, ImportErrors) {
  struct Case {
    const char* line;
    ExitCode code;
    std::string message;
  };
  // Used by the two-file loop at the end; the table cases do not import it.
  Write("b.rc", "import " + Path("a.rc") + "\n");
  const std::string a = Path("a.rc");
  const std::string b = Path("b.rc");
  // A wrong number of words is a command line error that quotes the line without its outer blanks.
  // A file that cannot be read is an internal error that gives the path as written. "w" is the
  // workspace directory from SetUp, so it exists but cannot be read as a file.
  const Case cases[] = {
      {"import a.rc b.rc", COMMAND_LINE_ERROR,
       "Invalid import declaration in .tamsorc file '" + a +
           "': 'import a.rc b.rc' (are you in your source "
           "checkout/WORKSPACE?)"},
      {"  import  ", COMMAND_LINE_ERROR,
       "Invalid import declaration in .tamsorc file '" + a +
           "': 'import' (are you in your source checkout/WORKSPACE?)"},
      {"import missing.rc", INTERNAL_ERROR,
       "Unexpected error reading .tamsorc file 'missing.rc'"},
      {"import w", INTERNAL_ERROR,
       "Unexpected error reading .tamsorc file 'w'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The faulty line stands between two good ones, so the parse has to stop with its error
    // although valid lines surround it.
    Write("a.rc", std::string("build --x\n") + c.line + "\nbuild --y\n");
    EXPECT_EQ(c.code, ParseOne(a, ""));
    EXPECT_EQ(c.message, error_);
  }

  // A file that imports itself, directly or through another.
  Write("a.rc", "import " + a + "\n");
  EXPECT_EQ(COMMAND_LINE_ERROR, ParseOne(a, ""));
  EXPECT_EQ("Import loop detected:\n  " + a + "\n", error_);

  Write("a.rc", "import " + b + "\n");
  EXPECT_EQ(COMMAND_LINE_ERROR, ParseOne(a, ""));
  // The message lists the chain of open files from the outermost inwards and does not repeat the
  // file that closes the loop.
  EXPECT_EQ("Import loop detected:\n  " + a + "\n  " + b + "\n", error_);
}

// Files are compared by identity, not by name or content. The link, the absolute name and the
// relative "real.rc" are one file, so the first name, link.rc, stays. other.rc is kept although it
// is just as empty as real.rc. Empty names and missing files are dropped.
TEST_F(RcFileTest, DedupeKeepsTheFirstNameOfEachFile) {
  Write("real.rc", "");
  Write("other.rc", "");
  ASSERT_EQ(0, symlink(Path("real.rc").c_str(), Path("link.rc").c_str()));
  EXPECT_EQ((Strings{Path("link.rc"), Path("other.rc")}),
            internal::DedupeTamsorcPaths({"", Path("link.rc"), Path("missing"),
                                          Path("real.rc"), "real.rc", "",
                                          Path("other.rc")}));
}

TEST_F(RcFileTest, DiscoveryOrderAndIndices) {
  Write("w/tools/velto.rc",
        "build --ws\nimport %workspace%/tools/imported.rc\n");
  Write("w/tools/imported.rc", "build --imported\n");
  Write("bin/velto", "");
  Write("bin/velto.veltorc", "build --beside\n");
  Write("home/.veltorc", "build --home\n");

  ASSERT_EQ(SUCCESS, Process({Path("bin/velto")}, Path("w"))) << error_;
  // Imports are numbered directly after the file that names them, so imported.rc is 2 and pushes
  // the file beside the binary to 3.
  Strings expected = {Path("w/tools/velto.rc"), Path("w/tools/imported.rc"),
                      Path("bin/velto.veltorc")};
  for (const std::string& rc : SystemRc()) expected.push_back(rc);
  expected.push_back(Path("home/.veltorc"));
  EXPECT_EQ(expected, sources_);
  // The user file comes last, so its number is the size of the list: 4 without a system-wide file,
  // 5 with one.
  const std::string user_number = std::to_string(expected.size());
  EXPECT_EQ((Strings{"1:build=--ws", "2:build=--imported", "3:build=--beside",
                     user_number + ":build=--home"}),
            overrides_);

  // Without master files only the user file is read.
  ASSERT_EQ(SUCCESS,
            Process({Path("bin/velto"), "--nomaster_veltorc"}, Path("w")));
  EXPECT_EQ((Strings{Path("home/.veltorc")}), sources_);
  EXPECT_EQ((Strings{"1:build=--home"}), overrides_);
  ASSERT_EQ(SUCCESS, Process({Path("bin/velto"), "--nomaster_tamsorc",
                              "--tamsorc=/dev/null"},
                             Path("w")));
  // /dev/null takes the place of the home file: it is still listed as a source but contributes no
  // options.
  EXPECT_EQ((Strings{"/dev/null"}), sources_);
  EXPECT_TRUE(overrides_.empty());
  // The positive form changes nothing.
  ASSERT_EQ(SUCCESS,
            Process({Path("bin/velto"), "--master_veltorc"}, Path("w")));
  EXPECT_EQ(expected, sources_);
}

TEST_F(RcFileTest, DuplicateMasterFilesAreReadOnce) {
  Write("bin/velto", "");
  Write("bin/velto.veltorc", "build --shared\n");
  // The workspace file is a link to the file beside the binary, so two of the searched places lead
  // to one file. The workspace name is the one kept, because that place is searched first.
  ASSERT_EQ(0, symlink(Path("bin/velto.veltorc").c_str(),
                       Path("w/tools/velto.rc").c_str()));
  ASSERT_EQ(SUCCESS,
            Process({Path("bin/velto"), "--veltorc=/dev/null"}, Path("w")));
  Strings expected = {Path("w/tools/velto.rc")};
  for (const std::string& rc : SystemRc()) expected.push_back(rc);
  expected.push_back("/dev/null");
  EXPECT_EQ(expected, sources_);

  // The user file is not deduplicated against the master files.
  ASSERT_EQ(SUCCESS,
            Process({Path("bin/velto"), "--tamsorc", Path("bin/velto.veltorc")},
                    Path("w")));
  EXPECT_EQ(Path("bin/velto.veltorc"), sources_.back());
  EXPECT_EQ("1:build=--shared", overrides_.front());
  // The same content appears twice, once as the first master file and once as the user file. The
  // user file is last, so its number equals the count of sources.
  EXPECT_EQ(std::to_string(sources_.size()) + ":build=--shared",
            overrides_.back());
}

TEST_F(RcFileTest, UserRcFileChoice) {
  Write("w/.veltorc", "build --ws_user\n");
  Write("home/.veltorc", "build --home\n");
  Write("a.rc", "build --a\n");
  Write("b.rc", "build --b\n");
  // Without master files, sources_ holds the user file or nothing, so each check below sees the
  // choice alone.
  const Strings no_master = {"velto", "--nomaster_veltorc"};
  auto with = [&](std::initializer_list<std::string> more) {
    Strings args = no_master;
    args.insert(args.end(), more);
    return args;
  };

  ASSERT_EQ(SUCCESS, Process(no_master, Path("w")));
  EXPECT_EQ((Strings{Path("w/.veltorc")}), sources_);
  // This workspace has no .veltorc, so the search falls back to the one in HOME.
  ASSERT_EQ(SUCCESS, Process(no_master, Path("home/none")));
  EXPECT_EQ((Strings{Path("home/.veltorc")}), sources_);
  // --tamsorc wins over --veltorc; a relative name is made absolute.
  ASSERT_EQ(SUCCESS,
            Process(with({"--veltorc=b.rc", "--tamsorc=a.rc"}), Path("w")));
  EXPECT_EQ((Strings{Path("a.rc")}), sources_);
  ASSERT_EQ(SUCCESS, Process(with({"--veltorc", "b.rc"}), Path("w")));
  EXPECT_EQ((Strings{Path("b.rc")}), sources_);

  {
    // With HOME unset, or empty as in the next block, there is no user file and the run still
    // succeeds. A missing file is an error when it was named on the command line, not when it was
    // merely searched for.
    ScopedEnv no_home("HOME", nullptr);
    ASSERT_EQ(SUCCESS, Process(no_master, Path("home/none")));
    EXPECT_TRUE(sources_.empty());
  }
  {
    ScopedEnv empty_home("HOME", "");
    ASSERT_EQ(SUCCESS, Process(no_master, Path("home/none")));
    EXPECT_TRUE(sources_.empty());
  }
}

// With no workspace, the working directory stands in for it, and the names stay relative in the
// sources. The .veltorc found there is chosen over the one in HOME.
TEST_F(RcFileTest, OutsideAWorkspaceLooksInTheWorkingDirectory) {
  Write("tools/velto.rc", "build --cwd_ws\n");
  Write(".veltorc", "build --cwd_user\n");
  Write("home/.veltorc", "build --home\n");
  ASSERT_EQ(SUCCESS, Process({Path("bin/velto")}, ""));
  Strings expected = {"tools/velto.rc"};
  for (const std::string& rc : SystemRc()) expected.push_back(rc);
  expected.push_back(".veltorc");
  EXPECT_EQ(expected, sources_);
}

TEST_F(RcFileTest, UnreadableExplicitRcFile) {
  // Parsing this line would announce --batch on stderr, which is what gives the empty stderr_
  // check below its meaning.
  Write("w/tools/velto.rc", "startup --batch\n");
  ASSERT_EQ(COMMAND_LINE_ERROR,
            Process({"velto", "--veltorc=nope.rc"}, Path("w")));
  EXPECT_EQ("Error: Unable to read .veltorc file '" + Path("nope.rc") + "'.",
            error_);
  // An empty value still counts as naming a file: it fails and does not fall back to the search.
  // The message says .veltorc whichever of the two options was used.
  ASSERT_EQ(COMMAND_LINE_ERROR, Process({"velto", "--tamsorc="}, Path("w")));
  EXPECT_EQ("Error: Unable to read .veltorc file ''.", error_);
  // Nothing was read before the failure was reported.
  EXPECT_EQ("", stderr_);
  // A directory exists but cannot be read as an rc file, so it is refused like a missing one.
  MakeDirs("dir.rc");
  ASSERT_EQ(COMMAND_LINE_ERROR, Process({"velto", "--veltorc=dir.rc"}, ""));
  EXPECT_EQ("Error: Unable to read .veltorc file '" + Path("dir.rc") + "'.",
            error_);
}

TEST_F(RcFileTest, ExplicitRcFileWithoutReadPermission) {
  Write("secret.rc", "build --x\n");
  // Write permission alone: the file is there, but even its owner cannot read it unless
  // privileged.
  ASSERT_EQ(0, chmod(Path("secret.rc").c_str(), 0200));
  // Lets another user pass through the root directory, so that the refusal comes from the file's
  // own mode.
  ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  // Root may read anything, so the check runs as nobody.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, since a gtest failure recorded here would not reach
  // the parent: 0 for the expected error, 1 for any other outcome, 100 when privileges could not
  // be dropped. _exit keeps it from returning into the parent's TearDown or running exit handlers.
  if (pid == 0) {
    if (getuid() == 0 && !tamso_test::DropPrivileges()) _exit(100);
    WorkspaceLayout layout;
    OptionProcessor processor(&layout,
                              std::make_unique<StartupOptions>(&layout));
    std::string error;
    const ExitCode code =
        processor.ParseOptions({"velto", "--nomaster_veltorc",
                                "--veltorc=" + Path("secret.rc"), "build"},
                               "", root_, &error);
    const bool ok = code == COMMAND_LINE_ERROR &&
                    error == "Error: Unable to read .veltorc file '" +
                                 Path("secret.rc") + "'.";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  pid_t waited = 0;
  // Polls up to 3000 times with 10 ms between, about 30 seconds, so a hung child cannot block the
  // test run. waitpid returns 0 while the child is still running.
  for (int i = 0; i < 3000 && waited == 0; ++i) {
    waited = waitpid(pid, &status, WNOHANG);
    if (waited == 0) usleep(10 * 1000);
  }
  if (waited == 0) {
    kill(pid, SIGKILL);
    // After the kill, a blocking wait collects the child so that no zombie is left behind.
    waitpid(pid, &status, 0);
    FAIL() << "the unprivileged check did not finish in time";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(RcFileTest, RcFileReadErrorsStopTheSequence) {
  Write("w/tools/velto.rc", "import %workspace%/missing.rc\n");
  Write("home/.veltorc", "startup --batch\n");
  EXPECT_EQ(INTERNAL_ERROR, Process({"velto"}, Path("w")));
  EXPECT_EQ(
      "Unexpected error reading .tamsorc file '" + Path("w/missing.rc") + "'",
      error_);
  // The home file would have announced its startup words, so silence shows that it was not parsed
  // after the workspace file failed.
  EXPECT_EQ("", stderr_);
}

// The startup words of the files are joined into one sequence before they are interpreted, while
// the announcements stay separate for each file.
TEST_F(RcFileTest, StartupOptionsAcrossRcFiles) {
  Write("w/tools/velto.rc", "startup --max_idle_secs=5 --output_base\n");
  Write("home/.veltorc", "startup /o --batch\n");
  ASSERT_EQ(SUCCESS, Process({"velto", "--max_idle_secs=7"}, Path("w")))
      << error_;
  // The value of the first file's last option is the next file's first word.
  EXPECT_EQ("/o", startup()->output_base);
  // The source recorded is the file where the option's name stood, not the later file that
  // supplied its value.
  EXPECT_EQ(Path("w/tools/velto.rc"),
            startup()->option_sources.at("output_base"));
  EXPECT_TRUE(startup()->batch);
  EXPECT_EQ(Path("home/.veltorc"), startup()->option_sources.at("batch"));
  // The command line is applied last.
  EXPECT_EQ(7, startup()->max_idle_secs);
  // An empty source stands for the command line, whose 7 replaced the 5 from the workspace file.
  EXPECT_EQ("", startup()->option_sources.at("max_idle_secs"));
  EXPECT_EQ("INFO: Reading 'startup' options from " + Path("w/tools/velto.rc") +
                ": --max_idle_secs=5 --output_base\n"
                "INFO: Reading 'startup' options from " +
                Path("home/.veltorc") + ": /o --batch\n",
            stderr_);
  // Startup words are never forwarded as overrides.
  EXPECT_TRUE(overrides_.empty());
}

// Position matters for a stray word: after --batch it is let through, but as the first startup
// word it is an error.
TEST_F(RcFileTest, StartupWordsThatAreNotOptions) {
  Write("home/.veltorc", "startup --batch foo\n");
  ASSERT_EQ(SUCCESS, Process({"velto"}, Path("w"))) << error_;
  EXPECT_TRUE(startup()->batch);

  Write("home/.veltorc", "startup foo --batch\n");
  ASSERT_EQ(COMMAND_LINE_ERROR, Process({"velto"}, Path("w")));
  EXPECT_EQ(
      "Unknown startup option: 'foo'.\n"
      "  For more info, run 'velto help startup_options'.",
      error_);

  // The choice of user file cannot be changed from inside that file; by the time its words are
  // read, it has already been chosen.
  Write("home/.veltorc", "startup --veltorc=/x\n");
  ASSERT_EQ(COMMAND_LINE_ERROR, Process({"velto"}, Path("w")));
  EXPECT_EQ("Can't specify --veltorc in the .veltorc file.", error_);

  // A trailing unary option without a value is unknown as a bare key.
  Write("home/.veltorc", "startup --output_base\n");
  ASSERT_EQ(COMMAND_LINE_ERROR, Process({"velto"}, Path("w")));
  // Here no later rc file supplies the value, and the "build" that Process appends is not taken
  // for it. Position 0 checks just the start of the message.
  EXPECT_EQ(0u, error_.find("Unknown startup option: '--output_base'."));
}

}  // namespace
}  // namespace tamso
