#ifndef VELTO_SRC_MAIN_CPP_UTIL_LOGGING_H_
#define VELTO_SRC_MAIN_CPP_UTIL_LOGGING_H_

#include <memory>
#include <sstream>
#include <string>

#include "src/main/cpp/util/errors.h"

namespace tamso_util {

enum LogLevel {
  LOGLEVEL_INFO = 0,
  LOGLEVEL_WARNING = 1,
  LOGLEVEL_ERROR = 2,
  LOGLEVEL_FATAL = 3,
};

// "INFO", "WARNING", "ERROR" or "FATAL"; any other value is a fatal error.
// Part of the interface, for handlers; nothing in the launcher calls it.
const char* LogLevelName(LogLevel level);

// The sink for finished log messages. The launcher installs none; an
// embedding main may.
class LogHandler {
 public:
  virtual ~LogHandler() {}
  virtual void WriteLogMessage(LogLevel level, const std::string& filename,
                               int line, const std::string& message) = 0;
  virtual void SetLogDirectory(const std::string& log_directory) = 0;
};

// Installs the process-wide handler, destroying the previous one; an empty
// pointer uninstalls. Not thread-safe: call before other threads exist.
void SetLogHandler(std::unique_ptr<LogHandler> new_handler);

// Forwards to the installed handler's SetLogDirectory; no-op without one.
// Part of the interface; nothing in the launcher calls it.
void SetLogfileDirectory(const std::string& log_directory);

// Whether debug_log prints: the client_debug startup option, set once the
// options are parsed. Off until then.
void SetClientDebug(bool on);

// A "CLIENT: " line on standard error when client debugging is on.
void debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True iff VERBOSE_TAMSO_CLIENT is set to a non-empty value; read afresh.
bool VerboseLogging();

namespace internal {

class LogFinisher;

// One log statement under construction. `filename` must outlive it.
class LogMessage {
 public:
  LogMessage(LogLevel level, const std::string& filename, int line);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  // The whole set is part of the interface; the launcher itself streams
  // only text and integers.
  LogMessage& operator<<(const std::string& value);
  LogMessage& operator<<(const char* value);
  LogMessage& operator<<(char value);
  LogMessage& operator<<(bool value);
  LogMessage& operator<<(short value);
  LogMessage& operator<<(int value);
  LogMessage& operator<<(unsigned int value);
  LogMessage& operator<<(long value);
  LogMessage& operator<<(unsigned long value);
  LogMessage& operator<<(long long value);
  LogMessage& operator<<(unsigned long long value);
  LogMessage& operator<<(float value);
  LogMessage& operator<<(double value);
  LogMessage& operator<<(long double value);
  LogMessage& operator<<(void* value);

  // Hands the text to the installed handler. Without one, FATAL prints
  // "<file>:<line> FATAL: <text>" on std::cerr and aborts; the other levels
  // are dropped.
  void Finish();

 private:
  const LogLevel level_;
  const std::string& filename_;
  const int line_;
  std::stringstream message_;
};

// Lets a whole log statement be one expression: finisher = message << ...;
class LogFinisher {
 public:
  void operator=(LogMessage& message);
};

// The source name of a log statement: `file` (normally __FILE__) relative to
// the repository root and without its extension, e.g.
// "src/main/cpp/option_processor".
std::string SourceName(const char* file);

}  // namespace internal
}  // namespace tamso_util

// The launcher's own names for them.
namespace tamso {
using tamso_util::debug_log;
using tamso_util::VerboseLogging;
}  // namespace tamso

// TAMSO_LOG(INFO) << "text " << 42;   Levels: INFO, WARNING, ERROR, FATAL.
#define TAMSO_LOG(level) \
  TAMSO_LOG_AT(level, ::tamso_util::internal::SourceName(__FILE__), __LINE__)

// A programming-error check: logs "CHECK failed: <condition>: " and whatever
// is streamed after it at FATAL, which aborts when no handler is installed.
#define TAMSO_CHECK(condition) \
  (condition) ? (void)0 : TAMSO_LOG(FATAL) << "CHECK failed: " #condition ": "

// Like assert(), but in every build type: a broken invariant is reported in
// the C library's format and the process aborts.
#define TAMSO_ASSERT(condition)                                         \
  TAMSO_ASSERT_AT(condition,                                            \
                  ::tamso_util::internal::SourceName(__FILE__).c_str(), \
                  __LINE__, __PRETTY_FUNCTION__)

// Pinned positions. A few statements report the source and line they have
// always reported, wherever they stand now, because their output is matched
// on it: an embedding main's log handler sees "Parsing the RcFile" from
// src/main/cpp/option_processor line 77 and the custom exit-code lines from
// src/main/cpp/tamso; LogLevelName's check prints src/main/cpp/util/logging:27;
// the assertions of OptionProcessor::ParseOptions and
// WorkspaceLayout::GetWorkspace print option_processor:326 and
// workspace_layout:40 with their historical function text. Nothing else is
// pinned: new statements use the macros above.
#define TAMSO_LOG_AT(level, source, line)                                     \
  ::tamso_util::internal::LogFinisher() = ::tamso_util::internal::LogMessage( \
      ::tamso_util::LOGLEVEL_##level, source, line)

#define TAMSO_ASSERT_AT(condition, source, line, function)               \
  do {                                                                   \
    if (!(condition)) {                                                  \
      ::tamso_util::AssertionFailed(#condition, source, line, function); \
    }                                                                    \
  } while (false)

#endif  // VELTO_SRC_MAIN_CPP_UTIL_LOGGING_H_
