/*
 * Drives the logging code through its macros, through LogMessage with LogFinisher, and through
 * debug_log. Tests that inspect records install a handler that appends to vectors held by the
 * fixture, and read those vectors once the log statement has returned. Cases that abort or write
 * to stderr run in a child, whose exit status and stderr text are then compared. The installed
 * handler outlives a single statement, so the fixture's teardown removes it before the next test.
 */
#include "src/main/cpp/util/logging.h"

#include <signal.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/scoped_env.h"

namespace tamso_util {
namespace {

using tamso_test::ChildResult;
using tamso_test::RunInChild;

struct Record {
  LogLevel level;
  // Held by value, since the handler gets references that need not outlive the call.
  std::string filename;
  int line;
  std::string message;
};

// Keeps what it receives in vectors owned by the test, so that the records
// survive the handler.
class RecordingHandler : public LogHandler {
 public:
  // The three pointers are borrowed; their targets must live until the handler is destroyed,
  // because the destructor writes through the last one.
  RecordingHandler(std::vector<Record>* records,
                   std::vector<std::string>* directories, bool* destroyed)
      : records_(records), directories_(directories), destroyed_(destroyed) {}
  ~RecordingHandler() override { *destroyed_ = true; }

  void WriteLogMessage(LogLevel level, const std::string& filename, int line,
                       const std::string& message) override {
    records_->push_back({level, filename, line, message});
  }
  void SetLogDirectory(const std::string& log_directory) override {
    directories_->push_back(log_directory);
  }

 private:
  std::vector<Record>* records_;
  std::vector<std::string>* directories_;
  bool* destroyed_;
};

class LoggingTest : public ::testing::Test {
 protected:
  // Runs while the fixture's members still exist, so the handler's final write to destroyed_
  // reaches a live object.
  void TearDown() override { SetLogHandler(nullptr); }

  void Install() {
    // Ownership moves to the logging code. The fixture keeps no pointer to the handler and sees it
    // through the vectors and the flag alone.
    SetLogHandler(std::unique_ptr<LogHandler>(
        new RecordingHandler(&records_, &directories_, &destroyed_)));
  }

  std::vector<Record> records_;
  std::vector<std::string> directories_;
  bool destroyed_ = false;
};

TEST_F(LoggingTest, WithoutHandlerOnlyFatalPrintsAndAborts) {
  const ChildResult quiet = RunInChild([] {
    TAMSO_LOG(INFO) << "info";
    TAMSO_LOG(WARNING) << "warning";
    TAMSO_LOG(ERROR) << "error";
    // Reaching this line shows that ERROR does not end the process; the exact match on stderr
    // shows that the three messages printed nothing.
    fputs("continued", stderr);
  });
  EXPECT_EQ(0, quiet.exit_code);
  EXPECT_EQ("continued", quiet.err);

  const ChildResult fatal = RunInChild([] {
    const std::string file = "a";
    // The operator << binds tighter than =, so the whole message is built before the finisher
    // receives it. Using the classes directly lets the test choose the file and line, which gives
    // the exact text "a:7".
    internal::LogFinisher() = internal::LogMessage(LOGLEVEL_FATAL, file, 7)
                              << "boom";
    fputs("not reached", stderr);
  });
  EXPECT_TRUE(fatal.signaled);
  EXPECT_EQ(SIGABRT, fatal.signal);
  EXPECT_EQ("a:7 FATAL: boom\n", fatal.err);
}

TEST_F(LoggingTest, HandlerReceivesEveryLevelWithSourceAndLine) {
  Install();
  // Names the line of the next statement, so the two must stay adjacent. The FATAL statement has
  // to follow directly as well, since it is expected at line + 1.
  const int line = __LINE__ + 1;
  TAMSO_LOG(INFO) << "pid " << 42 << ' ' << true << ' ' << -1L << ' ' << 2.5;
  TAMSO_LOG(FATAL) << "handled";  // returns: the handler decides

  ASSERT_EQ(2u, records_.size());
  EXPECT_EQ(LOGLEVEL_INFO, records_[0].level);
  EXPECT_EQ("src/test/cpp/util/logging_test", records_[0].filename);
  EXPECT_EQ(line, records_[0].line);
  EXPECT_EQ("pid 42 1 -1 2.5", records_[0].message);
  EXPECT_EQ(LOGLEVEL_FATAL, records_[1].level);
  EXPECT_EQ(line + 1, records_[1].line);
  EXPECT_EQ("handled", records_[1].message);
}

TEST_F(LoggingTest, StreamsEveryValueKind) {
  Install();
  const std::string file = "f";
  int object = 0;
  void* pointer = &object;
  char pointer_text[32];
  // The address differs from run to run, so the expected text is formatted here with %p.
  snprintf(pointer_text, sizeof(pointer_text), "%p", pointer);
  internal::LogFinisher() = internal::LogMessage(LOGLEVEL_WARNING, file, 1)
                            << std::string("s") << "c" << 'x' << false
                            << static_cast<short>(-3) << 4u << 5UL << -6LL
                            << 7ULL << 0.5f << static_cast<long double>(1.25)
                            << pointer;
  ASSERT_EQ(1u, records_.size());
  // After "scx" come 0 for false, then -3, 4, 5, -6, 7, 0.5 and 1.25, with no separators in
  // between.
  EXPECT_EQ(std::string("scx0-345-670.51.25") + pointer_text,
            records_[0].message);
}

TEST_F(LoggingTest, UnfinishedMessageIsDropped) {
  Install();
  {
    const std::string file = "f";
    // No LogFinisher takes this message, so leaving the block destroys it without a record.
    internal::LogMessage message(LOGLEVEL_ERROR, file, 1);
    message << "never sent";
  }
  EXPECT_TRUE(records_.empty());
}

TEST_F(LoggingTest, HandlerLifecycleAndLogDirectory) {
  // Without a handler the directory goes nowhere, and nothing breaks.
  SetLogfileDirectory("/nowhere");

  Install();
  SetLogfileDirectory("/logs");
  EXPECT_EQ(std::vector<std::string>{"/logs"}, directories_);

  // Replacing or removing the handler destroys the old one.
  EXPECT_FALSE(destroyed_);
  SetLogHandler(nullptr);
  EXPECT_TRUE(destroyed_);
  TAMSO_LOG(INFO) << "after";
  SetLogfileDirectory("/again");
  EXPECT_TRUE(records_.empty());
  // The count stays at 1 from "/logs": "/again" came after the handler was removed.
  EXPECT_EQ(1u, directories_.size());
}

TEST_F(LoggingTest, LogLevelNames) {
  EXPECT_STREQ("INFO", LogLevelName(LOGLEVEL_INFO));
  EXPECT_STREQ("WARNING", LogLevelName(LOGLEVEL_WARNING));
  EXPECT_STREQ("ERROR", LogLevelName(LOGLEVEL_ERROR));
  EXPECT_STREQ("FATAL", LogLevelName(LOGLEVEL_FATAL));

  // The value 4 is the first one past the four levels, and the failed check aborts, hence the
  // child.
  const ChildResult result =
      RunInChild([] { LogLevelName(static_cast<LogLevel>(4)); });
  EXPECT_TRUE(result.signaled);
  EXPECT_EQ(SIGABRT, result.signal);
  // The text includes the line number of the check, 27, so moving that check in the logging source
  // changes this expectation.
  EXPECT_EQ(
      "src/main/cpp/util/logging:27 FATAL: CHECK failed: "
      "static_cast<int>(level) < 4: LogLevelName: level out of range, there "
      "are only 4 levels.\n",
      result.err);
}

TEST_F(LoggingTest, CheckPassesSilentlyAndFailsFatally) {
  Install();
  int evaluated = 0;
  // The increment shows that the macro evaluates its condition once: a second evaluation would
  // leave 2 in the counter.
  TAMSO_CHECK(++evaluated == 1) << "not logged";
  EXPECT_EQ(1, evaluated);
  EXPECT_TRUE(records_.empty());

  const int line = __LINE__ + 1;
  // With a handler installed a failed check returns, so the test can go on and read the record.
  // The streamed text follows the condition's source text after a colon.
  TAMSO_CHECK(evaluated == 2) << "because " << evaluated;
  ASSERT_EQ(1u, records_.size());
  EXPECT_EQ(LOGLEVEL_FATAL, records_[0].level);
  EXPECT_EQ(line, records_[0].line);
  EXPECT_EQ("CHECK failed: evaluated == 2: because 1", records_[0].message);
}

// Off until the options say otherwise, and then whole lines on stderr.
TEST(DebugLogTest, PrintsClientLinesOnlyWhenOn) {
  const ChildResult result = RunInChild([] {
    debug_log("before %d", 1);
    SetClientDebug(true);
    debug_log("on %s", "x");
    SetClientDebug(false);
    debug_log("off");
  });
  EXPECT_TRUE(result.Exited(0));
  EXPECT_EQ("CLIENT: on x\n", result.err);
}

TEST(DebugLogTest, VerboseLoggingReadsTheEnvironmentEachTime) {
  const struct {
    const char* value;
    bool verbose;
  } cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"1", true}};
  for (const auto& c : cases) {
    tamso_test::ScopedEnv env("VERBOSE_TAMSO_CLIENT", c.value);
    // An empty value counts as unset, while "0" switches verbosity on just as "1" does.
    EXPECT_EQ(c.verbose, VerboseLogging()) << (c.value ? c.value : "unset");
  }
}

TEST(SourceNameTest, StripsRootAndExtension) {
  EXPECT_EQ("src/main/cpp/option_processor",
            internal::SourceName(VELTO_TEST_SOURCE_ROOT
                                 "/src/main/cpp/option_processor.cc"));
  // The dot belongs to a directory, so there is no extension to strip. In the next case the dot
  // starts the file name and is kept too.
  EXPECT_EQ("src/a.b/c", internal::SourceName("src/a.b/c"));
  EXPECT_EQ("x/.hidden", internal::SourceName("x/.hidden"));
}

}  // namespace
}  // namespace tamso_util
