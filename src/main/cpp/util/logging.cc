/*
 * Collects the text of a log statement in a LogMessage and, once complete, passes it to the
 * installed handler or, if there is none and the level is FATAL, prints it and aborts. The macros
 * assign the streamed message to a LogFinisher, and since assignment binds more loosely than <<,
 * Finish runs after everything is streamed. debug_log bypasses the handler and has its own switch;
 * both are process-wide state.
 */
#include "src/main/cpp/util/logging.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

namespace tamso_util {
namespace internal {

// Destroyed at normal exit, which destroys the installed handler. Written
// once before other threads exist and only read afterwards, so no lock.
static std::unique_ptr<LogHandler> log_handler_;

// filename_ refers to the argument without copying it. In TAMSO_LOG that is the temporary from
// SourceName, which lives until the full statement ends, after Finish.
LogMessage::LogMessage(LogLevel level, const std::string& filename, int line)
    : level_(level),
      filename_(filename),
      line_(line),
      message_(std::ios_base::in | std::ios_base::out) {}

// Returning an lvalue reference lets LogFinisher's operator= accept the message; a bare temporary
// would not bind, so a statement needs at least one <<.
#define VELTO_LOG_STREAM_OPERATOR(type)            \
  LogMessage& LogMessage::operator<<(type value) { \
    message_ << value;                             \
    return *this;                                  \
  }

VELTO_LOG_STREAM_OPERATOR(const std::string&)
VELTO_LOG_STREAM_OPERATOR(const char*)
VELTO_LOG_STREAM_OPERATOR(char)
VELTO_LOG_STREAM_OPERATOR(bool)
VELTO_LOG_STREAM_OPERATOR(short)
VELTO_LOG_STREAM_OPERATOR(int)
VELTO_LOG_STREAM_OPERATOR(unsigned int)
VELTO_LOG_STREAM_OPERATOR(long)
VELTO_LOG_STREAM_OPERATOR(unsigned long)
VELTO_LOG_STREAM_OPERATOR(long long)
VELTO_LOG_STREAM_OPERATOR(unsigned long long)
VELTO_LOG_STREAM_OPERATOR(float)
VELTO_LOG_STREAM_OPERATOR(double)
VELTO_LOG_STREAM_OPERATOR(long double)
VELTO_LOG_STREAM_OPERATOR(void*)

#undef VELTO_LOG_STREAM_OPERATOR

void LogMessage::Finish() {
  const std::string message = message_.str();
  if (log_handler_ != nullptr) {
    // With a handler, FATAL included, what happens next is its business.
    log_handler_->WriteLogMessage(level_, filename_, line_, message);
    // Even FATAL returns to the caller here, so code after a fatal log statement can run.
    return;
  }
  if (level_ == LOGLEVEL_FATAL) {
    std::cerr << filename_ << ":" << line_ << " FATAL: " << message
              << std::endl;
    abort();
  }
}

void LogFinisher::operator=(LogMessage& message) { message.Finish(); }

std::string SourceName(const char* file) {
  std::string name(file == nullptr ? "" : file);
#ifdef VELTO_SOURCE_ROOT
  // The trailing slash keeps a root of /w from matching /work/a.cc.
  const std::string root = VELTO_SOURCE_ROOT "/";
  if (name.compare(0, root.size(), root) == 0) {
    name.erase(0, root.size());
  }
#endif
  const std::string::size_type slash = name.rfind('/');
  const std::string::size_type dot = name.rfind('.');
  if (dot != std::string::npos &&
      (slash == std::string::npos ? dot > 0 : dot > slash + 1)) {
    name.erase(dot);
  }
  return name;
}

}  // namespace internal

const char* LogLevelName(LogLevel level) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  const int index = static_cast<int>(level);
  if (index < 0 || index >= 4) {
    TAMSO_LOG_AT(FATAL, "src/main/cpp/util/logging", 27)
        << "CHECK failed: static_cast<int>(level) < 4: "
        << "LogLevelName: level out of range, there are only 4 levels.";
    // Only reached when a handler took the fatal message.
    return "UNKNOWN";
  }
  return kNames[index];
}

void SetLogHandler(std::unique_ptr<LogHandler> new_handler) {
  internal::log_handler_ = std::move(new_handler);
}

void SetLogfileDirectory(const std::string& log_directory) {
  if (internal::log_handler_ != nullptr) {
    internal::log_handler_->SetLogDirectory(log_directory);
  }
}

namespace {

// Set once the options are parsed, before other threads exist.
std::atomic<bool> client_debug{false};

}  // namespace

void SetClientDebug(bool on) { client_debug = on; }

void debug_log(const char* format, ...) {
  if (!client_debug) {
    return;
  }
  fprintf(stderr, "CLIENT: ");
  va_list arglist;
  va_start(arglist, format);
  vfprintf(stderr, format, arglist);
  va_end(arglist);
  fprintf(stderr, "\n");
  fflush(stderr);
}

bool VerboseLogging() {
  const char* value = getenv("VERBOSE_TAMSO_CLIENT");
  return value != nullptr && *value != '\0';
}

}  // namespace tamso_util
