#ifndef VELTO_SRC_MAIN_CPP_STARTUP_OPTION_TABLE_H_
#define VELTO_SRC_MAIN_CPP_STARTUP_OPTION_TABLE_H_

// Every startup option of the base class, one row each: its syntax, the field
// it sets and how, whether and how the server is told of it, and its help.
// ProcessArg, the syntax lists, the server's command line, the restart
// decision, the completions and the Java server's known flags and help text
// are all read from here (the Java side by tools/reference at build time).
//
// A new option is a field of StartupOptions with its default and a row. If
// the server hears of it among its flags, its name also goes into
// kServerFlags, at the end: that list fixes the order in which a running
// server's recorded command line is compared. The checks at the end of this
// file reject a table that breaks a rule when anything including it is
// compiled.

#include <limits.h>
#include <stddef.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/main/cpp/startup_options.h"

namespace tamso {
namespace option_table {

using Options = StartupOptions;

// Where an option's value goes; the type of the field decides what the
// option does with it: a switch sets a bool, an integer is checked against
// its range, a string is replaced, a list grows by one, an optional string is
// set. Options without a field are only checked and recorded.
using Field =
    std::variant<std::monostate, bool Options::*, int Options::*,
                 std::string Options::*, std::vector<std::string> Options::*,
                 std::optional<std::string> Options::*>;

// The alternatives of Field, in its order.
enum FieldType { NO_FIELD, BOOL, INT, STRING, LIST, OPTIONAL_STRING };

enum Kind { NULLARY, UNARY };

enum Bits : unsigned {
  DIR_VALUE = 1,           // the value names a directory, made absolute
  FILE_VALUE = 2,          // the value names a file, made absolute
  ONLY_NEGATIVE = 4,       // a switch with --noN alone
  ONLY_POSITIVE = 8,       // a switch with --N alone
  COMMAND_LINE_ONLY = 16,  // refused in an rc file
  ONCE = 32,               // refused when already set, even to empty
  NO_SOURCE = 64,          // not recorded in option_sources
};

// What sets one option apart from the plain rules.
struct Flags {
  unsigned bits = 0;
  int min = INT_MIN;
  int max = INT_MAX;
  // The refusal: of a value that is no integer in [min, max] (with %s for
  // the value), of the option in an rc file, or of a second occurrence.
  const char* message = nullptr;
  // The option_sources key when it is not the option's own name.
  const char* source = nullptr;
};

inline constexpr Flags kPlain{};
inline constexpr Flags kDir{DIR_VALUE};
inline constexpr Flags kOnlyNegative{ONLY_NEGATIVE};
inline constexpr Flags kOnlyPositive{ONLY_POSITIVE};

constexpr Flags Range(int min, int max, const char* message) {
  return {0, min, max, message};
}

// Used up by the option processor before any option is applied, so only
// recorded here: under `source`, or not at all.
constexpr Flags CommandLineOnly(const char* message,
                                const char* source = nullptr,
                                unsigned bits = 0) {
  return {bits | COMMAND_LINE_ONLY | (source == nullptr ? NO_SOURCE : 0u),
          INT_MIN, INT_MAX, message, source};
}

constexpr Flags Once(const char* message) {
  return {ONCE, INT_MIN, INT_MAX, message};
}

// Acts at once instead of a command: an rc file that said so would act on
// every run.
constexpr Flags ServerAction(const char* message) {
  return {ONLY_POSITIVE | COMMAND_LINE_ONLY | NO_SOURCE, INT_MIN, INT_MAX,
          message};
}

// How the server is told of an option, --N standing for "--" and the name.
enum ServerForm {
  NOT_SENT,       // the launcher's own
  ALWAYS,         // --N or --noN; --N=value
  WHEN_SET,       // --N when on; --N=value when not 0 or empty, per element
  WHEN_OFF,       // --noN when off
  AS_BOOL_VALUE,  // --N=true or --N=false
};

struct Server {
  constexpr Server(ServerForm form = NOT_SENT, bool restart_exempt = false)
      : form(form), restart_exempt(restart_exempt) {}
  ServerForm form;
  // A running server is kept when only this option's value differs.
  bool restart_exempt;
};

constexpr Server RestartExempt(ServerForm form) { return Server(form, true); }

// The entry of "help startup_options". The syntax is made from the row
// (--[no]N, --N=<value>); an integer with both bounds shows them as its
// value, a path shows <dir> or <file>, any other value names itself here.
struct Help {
  const char* default_value = nullptr;
  const char* description = nullptr;  // one sentence, ending in "."
  const char* value_name = nullptr;
  // Another row that this one is another name of; it has no entry itself
  // and is named in the other's.
  const char* alias_of = nullptr;
};

constexpr Help AliasOf(const char* name) {
  return {nullptr, nullptr, nullptr, name};
}

struct Row {
  const char* name;  // without dashes
  Kind kind;
  Field field;
  Flags flags;
  Server server = {};
  Help help = {};
};

// ProcessArg tries the rows in this order, and the registered name lists
// keep it; no word matches two rows, so the order decides nothing else.
// clang-format off
inline constexpr Row kOptionTable[] = {
    {"output_base", UNARY, &Options::output_base, kDir, ALWAYS,
     {"<output_user_root>/<MD5 of the workspace path>",
      "Directory for all output and state of this workspace."}},
    {"install_base", UNARY, &Options::install_base, kDir, ALWAYS,
     {"<output_user_root>/install/<install key>",
      "Directory the launcher's install data is extracted into."}},
    {"output_user_root", UNARY, &Options::output_user_root, kDir, NOT_SENT,
     {"~/.cache/velto/_velto_$USER",
      "Directory holding the install bases and output bases of this user."}},
    {"deep_execroot", NULLARY, &Options::deep_execroot, kPlain, ALWAYS,
     {"true",
      "Passed on to the server: keep the execution root below the workspace "
      "name."}},
    {"block_for_lock", NULLARY, &Options::block_for_lock, kOnlyNegative,
     NOT_SENT,
     {"(lock is waited for)",
      "Fail at once instead of waiting when another command holds the output "
      "base."}},
    {"host_jvm_debug", NULLARY, &Options::host_jvm_debug, kOnlyPositive,
     WHEN_SET,
     {"false",
      "Start the server's JVM waiting for a debugger on TCP port 5005."}},
    {"host_jvm_profile", UNARY, &Options::host_jvm_profile, kPlain, WHEN_SET,
     {"\"\"", "Passed on to the server: name of a profiler for its JVM.",
      "profiler"}},
    {"host_javabase", UNARY, &Options::host_javabase, kDir, WHEN_SET,
     {"(embedded runtime, else JAVA_HOME or javac on PATH)",
      "Java home whose bin/java runs the server."}},
    {"host_jvm_args", UNARY, &Options::host_jvm_args, kPlain, WHEN_SET,
     {"(none)", "One flag for the server's JVM; may be given several times.",
      "flag"}},
    {"veltorc", UNARY, {},
     CommandLineOnly("Can't specify --veltorc in the .veltorc file.", nullptr,
                     FILE_VALUE),
     NOT_SENT,
     {"~/.veltorc", "The user's rc file; /dev/null reads none."}},
    {"tamsorc", UNARY, {},
     CommandLineOnly("Can't specify --tamsorc in the .tamsorc file.", nullptr,
                     FILE_VALUE),
     NOT_SENT, AliasOf("veltorc")},
    {"master_tamsorc", NULLARY, {},
     CommandLineOnly("Can't specify --[no]master_tamsorc in .tamsorc file.",
                     "tamsorc"),
     NOT_SENT, AliasOf("master_veltorc")},
    {"master_veltorc", NULLARY, {},
     CommandLineOnly("Can't specify --[no]master_veltorc in .veltorc file.",
                     "tamsorc"),
     NOT_SENT,
     {"true", "Read the workspace, system and launcher-side rc files."}},
    {"batch", NULLARY, &Options::batch, kPlain, WHEN_SET,
     {"false (true outside a workspace)",
      "Run the command in the foreground in a fresh JVM instead of a "
      "server."}},
    {"batch_cpu_scheduling", NULLARY, &Options::batch_cpu_scheduling, kPlain,
     NOT_SENT,
     {"false", "Run the server with the batch CPU scheduling policy."}},
    {"allow_configurable_attributes", NULLARY,
     &Options::allow_configurable_attributes, kPlain, WHEN_SET,
     {"false", "Passed on to the server: allow configurable attributes."}},
    {"fatal_event_bus_exceptions", NULLARY,
     &Options::fatal_event_bus_exceptions, kPlain, ALWAYS,
     {"false",
      "Passed on to the server: treat event-bus exceptions as fatal."}},
    {"io_nice_level", UNARY, &Options::io_nice_level,
     Range(INT_MIN, 7,
           "Invalid argument to --io_nice_level: '%s'. Must not exceed 7."),
     NOT_SENT,
     {"-1 (unchanged)",
      "Best-effort I/O priority 0 (high) to 7 (low) for the server."}},
    {"max_idle_secs", UNARY, &Options::max_idle_secs,
     Range(0, INT_MAX, "Invalid argument to --max_idle_secs: '%s'."),
     RestartExempt(ALWAYS),
     {"10800 (15 when TEST_TMPDIR is set)",
      "Seconds without work after which the server exits (0: never)."}},
    {"experimental_oom_more_eagerly", NULLARY,
     &Options::experimental_oom_more_eagerly, kPlain, WHEN_SET,
     {"false",
      "Passed on to the server: give up on memory pressure earlier."}},
    {"experimental_oom_more_eagerly_threshold", UNARY,
     &Options::experimental_oom_more_eagerly_threshold,
     Range(0, INT_MAX,
           "Invalid argument to --experimental_oom_more_eagerly_threshold: "
           "'%s'."),
     ALWAYS,
     {"100",
      "Passed on to the server: memory threshold in percent for the above."}},
    {"write_command_log", NULLARY, &Options::write_command_log, kPlain,
     WHEN_OFF,
     {"true",
      "Passed on to the server: keep a log of each command's output."}},
    {"watchfs", NULLARY, &Options::watchfs, kPlain, WHEN_SET,
     {"false",
      "Passed on to the server: watch the file system for changes."}},
    {"client_debug", NULLARY, &Options::client_debug, kPlain,
     RestartExempt(AS_BOOL_VALUE),
     {"false",
      "Print the launcher's debug messages (CLIENT: lines) on standard "
      "error."}},
    {"command_port", UNARY, &Options::command_port,
     Range(0, 65535,
           "Invalid argument to --command_port: '%s'.\n"
           "Must be a valid port number or 0.\n"),
     WHEN_SET,
     {"0 (any free port)", "Loopback port the server listens on."}},
    {"invocation_policy", UNARY, &Options::invocation_policy,
     Once("The startup flag --invocation_policy cannot be specified multiple "
          "times."),
     WHEN_SET,
     {"(unset)", "Policy sent with every command; may be given once.",
      "policy"}},
    {"connect_timeout_secs", UNARY, &Options::connect_timeout_secs,
     Range(1, 120,
           "Invalid argument to --connect_timeout_secs: '%s'.\n"
           "Must be an integer between 1 and 120.\n"),
     RestartExempt(ALWAYS),
     {"10", "Seconds one connection attempt to the server may take."}},
    // Stands for the command "version" (the option processor reads it), in
    // the launcher's own namespace, where no server's command can be.
    {"version", NULLARY, {},
     CommandLineOnly("Can't specify --version in an rc file.", nullptr,
                     ONLY_POSITIVE),
     NOT_SENT,
     {"false", "Run the command version; no other command may follow."}},
    {"list_servers", NULLARY, &Options::list_servers,
     ServerAction("Can't specify --list_servers in an rc file."), NOT_SENT,
     {"false",
      "Instead of a command, list this user's servers (columns on a "
      "terminal, else fields)."}},
    {"stop_servers", NULLARY, &Options::stop_servers,
     ServerAction("Can't specify --stop_servers in an rc file."), NOT_SENT,
     {"false",
      "Instead of a command, stop this user's servers and say which it "
      "stopped."}},
    {"only_idle_servers", NULLARY, &Options::only_idle_servers,
     ServerAction("Can't specify --only_idle_servers in an rc file."),
     NOT_SENT,
     {"false",
      "With --list_servers or --stop_servers: only the servers running no "
      "command."}},
    {"only_other_releases", NULLARY, &Options::only_other_releases,
     ServerAction("Can't specify --only_other_releases in an rc file."),
     NOT_SENT,
     {"false",
      "With --list_servers or --stop_servers: only servers of another "
      "release."}},
    {"max_servers", UNARY, &Options::max_servers,
     Range(0, INT_MAX, "Invalid argument to --max_servers: '%s'."), NOT_SENT,
     {"0 (no cap)",
      "At most this many live servers of this user: idle ones stop, least "
      "recently used first."}},
    {"low_memory_percent", UNARY, &Options::low_memory_percent,
     Range(0, 99,
           "Invalid argument to --low_memory_percent: '%s'.\n"
           "Must be an integer between 0 and 99.\n"),
     RestartExempt(ALWAYS),
     {"10",
      "Idle servers exit while less than this percentage of memory is "
      "available (0: never)."}},
};
// clang-format on

// The options the server is told of among its flags, after the workspace
// directory, in the order it has always been given them: a running server's
// recorded command line is compared with a new one word by word. The other
// options it hears of have their own places in the command line
// (GetArgumentArray).
inline constexpr const char* kServerFlags[] = {
    "allow_configurable_attributes",
    "deep_execroot",
    "experimental_oom_more_eagerly",
    "experimental_oom_more_eagerly_threshold",
    "write_command_log",
    "watchfs",
    "fatal_event_bus_exceptions",
    "client_debug",
    "host_javabase",
    "host_jvm_debug",
    "host_jvm_profile",
    "host_jvm_args",
    "low_memory_percent",
};

inline constexpr size_t kNoRow = std::size(kOptionTable);

// The row of `name`, or kNoRow.
constexpr size_t Find(std::string_view name) {
  for (size_t i = 0; i < std::size(kOptionTable); ++i) {
    if (name == kOptionTable[i].name) return i;
  }
  return kNoRow;
}

constexpr bool InServerFlags(std::string_view name) {
  for (const char* flag : kServerFlags) {
    if (name == flag) return true;
  }
  return false;
}

constexpr FieldType TypeOf(const Row& row) {
  return static_cast<FieldType>(row.field.index());
}

// Whether the server hears of `row` as --N=value, so that a restart-exempt
// option is recognised by that prefix.
constexpr bool SentWithValue(const Row& row) {
  return row.server.form == AS_BOOL_VALUE ||
         (row.server.form == ALWAYS && TypeOf(row) != BOOL);
}

// Not constexpr: evaluated in a constant expression, it is an error that
// shows the rule it was called with.
inline void TheOptionTableBreaksThisRule(const char* /*rule*/) {}

// `rule`; in a strict check, an error at compile time that names it.
constexpr const char* Broken(const char* rule, bool strict) {
  if (strict) TheOptionTableBreaksThisRule(rule);
  return rule;
}

// Whether `text` is one line that ends in a full stop.
constexpr bool IsOneSentence(std::string_view text) {
  return !text.empty() && text.back() == '.' &&
         text.find_first_of("\t\n") == std::string_view::npos;
}

constexpr bool IsOneLine(std::string_view text) {
  return text.find_first_of("\t\n") == std::string_view::npos;
}

// The first rule that `row` breaks, or null.
constexpr const char* RowFault(const Row& row, bool strict = false) {
  const FieldType type = TypeOf(row);
  const unsigned bits = row.flags.bits;
  const bool ranged = row.flags.min != INT_MIN || row.flags.max != INT_MAX;
  if (row.name[0] == '\0' || row.name[0] == '-') {
    return Broken("a name is given without its dashes", strict);
  }
  if (type == INT && row.flags.message == nullptr) {
    return Broken(
        "an integer option needs the message that refuses a bad value", strict);
  }
  if (ranged && type != INT)
    return Broken("a range only on an integer option", strict);
  if ((type == BOOL) != (row.kind == NULLARY && type != NO_FIELD)) {
    return Broken("a switch sets a bool, and only a switch does", strict);
  }
  if ((bits & (DIR_VALUE | FILE_VALUE)) &&
      (row.kind != UNARY || (type != STRING && type != NO_FIELD))) {
    return Broken("a path only on an option that stores a string", strict);
  }
  if ((bits & DIR_VALUE) && (bits & FILE_VALUE)) {
    return Broken("a path names a directory or a file, not both", strict);
  }
  if ((bits & (ONLY_NEGATIVE | ONLY_POSITIVE)) && row.kind != NULLARY) {
    return Broken("a single form only on a switch", strict);
  }
  if ((bits & ONLY_NEGATIVE) && (bits & ONLY_POSITIVE)) {
    return Broken("a switch keeps at least one of its forms", strict);
  }
  if ((bits & ONCE) && type != OPTIONAL_STRING) {
    return Broken(
        "at most once only on an optional string, whose unset state tells",
        strict);
  }
  if ((bits & (ONCE | COMMAND_LINE_ONLY)) && row.flags.message == nullptr) {
    return Broken("a refusal needs its message", strict);
  }
  if (row.server.form != NOT_SENT && type == NO_FIELD) {
    return Broken("only an option with a field can be sent to the server",
                  strict);
  }
  if ((row.server.form == WHEN_OFF || row.server.form == AS_BOOL_VALUE) &&
      type != BOOL) {
    return Broken("--noN and --N=true|false only for a switch", strict);
  }
  if (row.server.restart_exempt && !SentWithValue(row)) {
    return Broken("restart-exempt only for an option always sent as --N=value",
                  strict);
  }
  if (row.help.alias_of != nullptr) {
    if (row.help.description != nullptr || row.help.default_value != nullptr) {
      return Broken("an alias has no help of its own", strict);
    }
  } else if (row.help.description == nullptr ||
             row.help.default_value == nullptr) {
    return Broken("every option has its help: a default and a description",
                  strict);
  } else if (!IsOneSentence(row.help.description) ||
             !IsOneLine(row.help.default_value)) {
    return Broken("help is a line of default and a sentence of description",
                  strict);
  }
  if (row.kind == UNARY && type != INT && !(bits & (DIR_VALUE | FILE_VALUE)) &&
      row.help.alias_of == nullptr && row.help.value_name == nullptr) {
    return Broken(
        "a value that is neither a number nor a path names itself in help",
        strict);
  }
  return nullptr;
}

// The first rule that the table breaks, or null.
template <size_t kRows, size_t kFlags>
constexpr const char* TableFault(const Row (&rows)[kRows],
                                 const char* const (&server_flags)[kFlags],
                                 bool strict = false) {
  for (size_t i = 0; i < kRows; ++i) {
    if (const char* fault = RowFault(rows[i], strict)) return fault;
    size_t alias_of = kRows;
    for (size_t j = 0; j < kRows; ++j) {
      if (j < i && std::string_view(rows[i].name) == rows[j].name) {
        return Broken("a name has one row", strict);
      }
      if (rows[i].help.alias_of != nullptr &&
          std::string_view(rows[i].help.alias_of) == rows[j].name) {
        alias_of = j;
      }
    }
    if (rows[i].help.alias_of != nullptr &&
        (alias_of == kRows || rows[alias_of].help.alias_of != nullptr ||
         rows[alias_of].kind != rows[i].kind)) {
      return Broken("an alias names an option of its kind that is no alias",
                    strict);
    }
  }
  for (size_t i = 0; i < kFlags; ++i) {
    size_t row = kRows;
    for (size_t j = 0; j < kRows; ++j) {
      if (std::string_view(server_flags[i]) == rows[j].name) row = j;
    }
    if (row == kRows) return Broken("every kServerFlags name is a row", strict);
    if (rows[row].server.form == NOT_SENT) {
      return Broken("a kServerFlags name is an option the server is told of",
                    strict);
    }
    for (size_t j = 0; j < i; ++j) {
      if (std::string_view(server_flags[i]) == server_flags[j]) {
        return Broken("a kServerFlags name comes once", strict);
      }
    }
  }
  return nullptr;
}

// A broken rule stops the compiler with the rule's text.
static_assert(TableFault(kOptionTable, kServerFlags, true) == nullptr,
              "kOptionTable or kServerFlags breaks a rule");

// Appends how the server is told of the option of `row` (nothing for an
// option it is not told of).
void AddServerFlag(const Options& options, const Row& row,
                   std::vector<std::string>* result);

// The same for an option that GetArgumentArray writes in its own place:
// AddServerFlag<Find("batch")>(options, result).
template <size_t kRow>
void AddServerFlag(const Options& options, std::vector<std::string>* result) {
  static_assert(kRow != kNoRow, "no such startup option");
  static_assert(kOptionTable[kRow].server.form != NOT_SENT,
                "the server is not told of this option");
  static_assert(!InServerFlags(kOptionTable[kRow].name),
                "written among kServerFlags already");
  AddServerFlag(options, kOptionTable[kRow], result);
}

}  // namespace option_table
}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_STARTUP_OPTION_TABLE_H_
