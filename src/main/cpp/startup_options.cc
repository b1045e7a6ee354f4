/*
 * Turns startup words into fields of StartupOptions and turns those fields back into server flags,
 * with both directions driven by the rows of kOptionTable. ProcessArg looks for the row that
 * matches a word, and std::visit then picks the storing routine from the type of member pointer
 * that row holds; AddServerFlags makes the return trip with a writer chosen the same way. Words
 * without a row go to a hook that derived classes can override. The Java functions read
 * install_base and output_base, so those must be filled before they are called.
 */
#include "src/main/cpp/startup_options.h"

#include <stdio.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/main/cpp/startup_option_table.h"
#include "src/main/cpp/tamso_util.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"

namespace tamso {

using tamso_exit_code::COMMAND_LINE_ERROR;
using tamso_exit_code::ExitCode;
using tamso_exit_code::SUCCESS;

namespace option_table {
namespace {

// Names come back in table order and without dashes; callers put "--" or "--no" in front. The
// constructor seeds the syntax registry with them.
std::vector<std::string> NamesOf(Kind kind) {
  std::vector<std::string> names;
  for (const Row& row : kOptionTable) {
    if (row.kind == kind) names.push_back(row.name);
  }
  return names;
}

// Whether `arg` is the option of `row`. Sets *value to a unary option's
// value, and *positive to which form of a switch it is. Only the forms a
// switch has are tried: a word of the other form is left to the unknown-
// option error, and is not ended as a switch with a value.
bool Matches(const Row& row, const char* arg, const char* next,
             const char** value, bool* positive) {
  const std::string name = row.name;
  // A failed try leaves *value null, so when a switch further down the table matches, ProcessArg
  // still sees null and does not count the next word as consumed. *positive has no meaning for a
  // unary row.
  if (row.kind == UNARY) {
    *value = GetUnaryOption(arg, next, ("--" + name).c_str());
    return *value != nullptr;
  }
  if (!(row.flags.bits & ONLY_POSITIVE) &&
      GetNullaryOption(arg, ("--no" + name).c_str())) {
    *positive = false;
    return true;
  }
  if (!(row.flags.bits & ONLY_NEGATIVE) &&
      GetNullaryOption(arg, ("--" + name).c_str())) {
    *positive = true;
    return true;
  }
  return false;
}

// Stores one matched option in its field, or refuses its value.
class Setter {
 public:
  // Keeps references and raw pointers to the caller's data, so it must not outlive the std::visit
  // call it is built for. The overloads below are selected by the type held in the row's field.
  Setter(const Flags& flags, bool positive, const char* value, Options* options,
         std::string* error)
      : flags_(flags),
        positive_(positive),
        value_(value),
        options_(options),
        error_(error) {}

  // A row without a field is accepted and stores nothing; ProcessArg can still record its source.
  ExitCode operator()(std::monostate) const { return SUCCESS; }

  // The value is null for a switch, so only the matched form counts: --x stores true and --nox
  // stores false.
  ExitCode operator()(bool Options::*field) const {
    options_->*field = positive_;
    return SUCCESS;
  }

  // The bounds are inclusive: with min 0 and max 100, "100" is stored and "101" is refused.
  // Parsing goes to a local first, so a refused value leaves the field as it was. The row's
  // message serves as a format string and receives the text as typed.
  ExitCode operator()(int Options::*field) const {
    int number;
    if (!tamso_util::safe_strto32(value_, &number) || number < flags_.min ||
        number > flags_.max) {
      tamso_util::StringPrintf(error_, flags_.message, value_);
      return COMMAND_LINE_ERROR;
    }
    options_->*field = number;
    return SUCCESS;
  }

  // Path values are made absolute when stored, other text is kept as given. This and the following
  // overloads need a non-null value, which a matched unary row guarantees.
  ExitCode operator()(std::string Options::*field) const {
    options_->*field = (flags_.bits & (DIR_VALUE | FILE_VALUE))
                           ? MakeAbsolute(value_)
                           : value_;
    return SUCCESS;
  }

  // Repeated options add up instead of replacing one another, in the order they are processed.
  ExitCode operator()(std::vector<std::string> Options::*field) const {
    (options_->*field).push_back(value_);
    return SUCCESS;
  }

  // With ONCE, a second occurrence is refused even if the first was empty, because an empty string
  // still counts as set. Without it the last occurrence wins. The message is copied as it stands
  // here, not used as a format.
  ExitCode operator()(std::optional<std::string> Options::*field) const {
    if ((flags_.bits & ONCE) && (options_->*field).has_value()) {
      *error_ = flags_.message;
      return COMMAND_LINE_ERROR;
    }
    options_->*field = std::string(value_);
    return SUCCESS;
  }

 private:
  const Flags& flags_;
  const bool positive_;
  const char* const value_;
  Options* const options_;
  std::string* const error_;
};

// Writes one field as the server's flags.
class ServerFlagWriter {
 public:
  ServerFlagWriter(const Row& row, const Options& options,
                   std::vector<std::string>* result)
      : name_(row.name),
        form_(row.server.form),
        path_((row.flags.bits & (DIR_VALUE | FILE_VALUE)) != 0),
        options_(options),
        result_(result) {}

  void operator()(std::monostate) const {}

  // For a switch named x, ALWAYS writes --x or --nox, and AS_BOOL_VALUE writes --x=true or
  // --x=false. WHEN_SET and WHEN_OFF write one of the two states and stay silent on the other.
  void operator()(bool Options::*field) const {
    const bool on = options_.*field;
    switch (form_) {
      case ALWAYS:
        result_->push_back((on ? "--" : "--no") + name_);
        break;
      case WHEN_SET:
        if (on) result_->push_back("--" + name_);
        break;
      case WHEN_OFF:
        if (!on) result_->push_back("--no" + name_);
        break;
      case AS_BOOL_VALUE:
        result_->push_back("--" + name_ + (on ? "=true" : "=false"));
        break;
      // AddServerFlag returns before a writer is built for this form; the case completes the
      // switch.
      case NOT_SENT:
        break;
    }
  }

  // Under a form other than ALWAYS, zero means that nothing is sent. A negative number is not zero
  // and is written, as in --x=-1.
  void operator()(int Options::*field) const {
    if (form_ == ALWAYS || options_.*field != 0) {
      result_->push_back("--" + name_ + "=" + ToString(options_.*field));
    }
  }

  // ConvertPath is applied on sending, so the field itself keeps the path as it was stored.
  void operator()(std::string Options::*field) const {
    const std::string& value = options_.*field;
    if (form_ == ALWAYS || !value.empty()) {
      result_->push_back("--" + name_ + "=" +
                         (path_ ? ConvertPath(value) : value));
    }
  }

  // The form is not consulted: an empty list writes nothing, and each element becomes a flag of
  // its own, in stored order, even when it is empty.
  void operator()(std::vector<std::string> Options::*field) const {
    for (const std::string& element : options_.*field) {
      result_->push_back("--" + name_ + "=" + element);
    }
  }

  // An unset value writes nothing, even under ALWAYS. One set to empty gives "--x=" under ALWAYS
  // and nothing under the other forms.
  void operator()(std::optional<std::string> Options::*field) const {
    if ((options_.*field).has_value() &&
        (form_ == ALWAYS || !(options_.*field)->empty())) {
      result_->push_back("--" + name_ + "=" + *(options_.*field));
    }
  }

 private:
  const std::string name_;
  const ServerForm form_;
  const bool path_;
  const Options& options_;
  std::vector<std::string>* const result_;
};

}  // namespace

// NOT_SENT has to be caught here, since the writer's overloads for numbers, strings and lists do
// not test for it and would write a nonzero or non-empty field.
void AddServerFlag(const Options& options, const Row& row,
                   std::vector<std::string>* result) {
  if (row.server.form == NOT_SENT) return;
  std::visit(ServerFlagWriter(row, options, result), row.field);
}

}  // namespace option_table

namespace {

constexpr char kJavaBinaryUnderJavabase[] = "bin/java";

using option_table::kOptionTable;
using option_table::Row;

}  // namespace

StartupOptions::StartupOptions(const WorkspaceLayout* workspace_layout)
    : StartupOptions("Velto", workspace_layout) {}

// workspace_layout is dereferenced unless TEST_TMPDIR is set, so it must not be null. The values
// here are defaults that later ProcessArg calls overwrite; strings not listed start empty, which
// GetHostJavabase reads as "not configured".
StartupOptions::StartupOptions(const std::string& product_name,
                               const WorkspaceLayout* workspace_layout)
    : product_name(product_name),
      deep_execroot(true),
      block_for_lock(true),
      host_jvm_debug(false),
      batch(false),
      batch_cpu_scheduling(false),
      io_nice_level(-1),
      max_idle_secs(3 * 3600),
      experimental_oom_more_eagerly(false),
      experimental_oom_more_eagerly_threshold(100),
      write_command_log(true),
      watchfs(false),
      allow_configurable_attributes(false),
      fatal_event_bus_exceptions(false),
      command_port(0),
      connect_timeout_secs(10),
      client_debug(false),
      java_logging_formatter(
          "com.strovan.devtools.build.lib.util.SingleLineFormatter"),
      nullary_options(option_table::NamesOf(option_table::NULLARY)),
      unary_options(option_table::NamesOf(option_table::UNARY)),
      list_servers(false),
      stop_servers(false),
      only_idle_servers(false),
      only_other_releases(false),
      max_servers(0),
      low_memory_percent(10) {
  // Tests get their own short-lived servers under their own directory.
  const std::string test_tmpdir = GetEnv("TEST_TMPDIR");
  // An empty variable counts as unset. The idle limit drops from 10800 seconds to 15, so servers
  // left behind by a test go away soon.
  if (!test_tmpdir.empty()) {
    output_root = MakeAbsolute(test_tmpdir);
    max_idle_secs = 15;
  } else {
    output_root = workspace_layout->GetOutputRoot();
  }
  // For the product name "Velto" and a user "ann" the last path component is "_velto_ann". It is
  // computed once, so a later change of output_root does not move it.
  output_user_root = tamso_util::JoinPath(
      output_root, "_" + GetLowercaseProductName() + "_" + GetUserName());
}

StartupOptions::~StartupOptions() {}

std::string StartupOptions::GetLowercaseProductName() const {
  return tamso_util::AsLower(product_name);
}

// Searches the registry, not the table, so names added by a derived class count too. It judges
// syntax alone: both forms are tried for each name, without the ONLY_POSITIVE and ONLY_NEGATIVE
// bits that Matches applies.
bool StartupOptions::IsNullary(const std::string& arg) const {
  for (const std::string& name : nullary_options) {
    if (GetNullaryOption(arg.c_str(), ("--" + name).c_str()) ||
        GetNullaryOption(arg.c_str(), ("--no" + name).c_str())) {
      return true;
    }
  }
  return false;
}

bool StartupOptions::IsUnary(const std::string& arg) const {
  for (const std::string& name : unary_options) {
    // The empty string stands in for a following word, so the bare key
    // counts as well.
    if (GetUnaryOption(arg.c_str(), "", ("--" + name).c_str()) != nullptr) {
      return true;
    }
  }
  return false;
}

// The table is tried before the hook and its first match wins, so a derived class cannot take over
// an option that has a row. On failure *is_space_separated is not written, and callers must not
// read it.
ExitCode StartupOptions::ProcessArg(const std::string& argstr,
                                    const std::string& next_argstr,
                                    const std::string& rcfile,
                                    bool* is_space_separated,
                                    std::string* error) {
  // These pointers refer to the caller's strings. At the end value and next are compared by
  // address, not by text, so in "--x=a a" the second word is not mistaken for a consumed value.
  const char* arg = argstr.c_str();
  // An empty following word counts as none.
  const char* next = next_argstr.empty() ? nullptr : next_argstr.c_str();
  const char* value = nullptr;
  bool positive = false;
  const Row* row = nullptr;
  for (const Row& candidate : kOptionTable) {
    if (option_table::Matches(candidate, arg, next, &value, &positive)) {
      row = &candidate;
      break;
    }
  }

  // Options handled by the hook get no entry in option_sources here; the hook receives rcfile and
  // can record one itself.
  if (row == nullptr) {
    bool is_processed = false;
    const ExitCode extra_result =
        ProcessArgExtra(arg, next, rcfile, &value, &is_processed, error);
    // Tested before is_processed, so that the hook's own error message is not replaced by the
    // unknown-option text.
    if (extra_result != SUCCESS) {
      return extra_result;
    }
    if (!is_processed) {
      tamso_util::StringPrintf(
          error,
          "Unknown startup option: '%s'.\n"
          "  For more info, run '%s help startup_options'.",
          arg, GetLowercaseProductName().c_str());
      return COMMAND_LINE_ERROR;
    }
  } else {
    const option_table::Flags& flags = row->flags;
    // Refused before the Setter runs, so an rc file cannot change the field.
    if ((flags.bits & option_table::COMMAND_LINE_ONLY) && !rcfile.empty()) {
      *error = flags.message;
      return COMMAND_LINE_ERROR;
    }
    const ExitCode result = std::visit(
        option_table::Setter(flags, positive, value, this, error), row->field);
    if (result != SUCCESS) {
      return result;
    }
    // Reached only after the value was stored, so a refused option leaves the earlier source in
    // place. Rows that name the same source share one entry, and a later occurrence overwrites it.
    if (!(flags.bits & option_table::NO_SOURCE)) {
      option_sources[flags.source != nullptr ? flags.source : row->name] =
          rcfile;
    }
  }

  *is_space_separated = value != nullptr && value == next;
  return SUCCESS;
}

void AddServerFlags(const StartupOptions& options,
                    std::vector<std::string>* result) {
  // The order comes from kServerFlags, not from the table. The result of Find is used directly as
  // an index, so each listed name needs a row.
  for (const char* name : option_table::kServerFlags) {
    AddServerFlag(options, kOptionTable[option_table::Find(name)], result);
  }
}

std::vector<std::string> RestartExemptFlagPrefixes() {
  std::vector<std::string> prefixes;
  for (const Row& row : kOptionTable) {
    if (row.server.restart_exempt) {
      // The closing "=" keeps a short name from matching a longer one: "--max=" is no prefix of
      // "--max_idle=5".
      prefixes.push_back(std::string("--") + row.name + "=");
    }
  }
  return prefixes;
}

void StartupOptions::AddExtraOptions(
    std::vector<std::string>* /*result*/) const {}

// Answers "not handled", which makes ProcessArg report the word as an unknown option.
ExitCode StartupOptions::ProcessArgExtra(const char* /*arg*/,
                                         const char* /*next_arg*/,
                                         const std::string& /*rcfile*/,
                                         const char** /*value*/,
                                         bool* is_processed,
                                         std::string* /*error*/) {
  *is_processed = false;
  return SUCCESS;
}

std::string StartupOptions::GetDefaultHostJavabase() const {
  // The qualifier is essential: the bare name would find this member again and recurse without
  // end.
  return tamso::GetDefaultHostJavabase();
}

// An explicit home is returned without touching the cache. Otherwise the first non-empty result
// sticks, so install_base must be final before the first call; an empty result is looked up again
// next time.
std::string StartupOptions::GetHostJavabase() {
  if (!host_javabase.empty()) {
    return host_javabase;
  }
  if (default_host_javabase.empty()) {
    const std::string bundled = tamso_util::JoinPath(
        install_base, "_embedded_binaries/embedded_tools/jdk");
    // Probes the java executable and not just the directory, so an incomplete bundled runtime
    // falls through to the platform default.
    if (tamso_util::CanExecuteFile(
            tamso_util::JoinPath(bundled, kJavaBinaryUnderJavabase))) {
      default_host_javabase = bundled;
    } else {
      default_host_javabase = GetDefaultHostJavabase();
    }
  }
  return default_host_javabase;
}

std::string StartupOptions::GetExplicitHostJavabase() const {
  return host_javabase;
}

std::string StartupOptions::GetJvm() {
  const std::string javabase = GetHostJavabase();
  const std::string java =
      tamso_util::JoinPath(javabase, kJavaBinaryUnderJavabase);
  if (!tamso_util::CanExecuteFile(java)) {
    // Fetched before PathExists runs, because that call may replace the last system error, and the
    // message below needs the one from the failed execute check.
    const std::string reason = tamso_util::GetLastErrorString();
    if (!tamso_util::PathExists(java)) {
      tamso_util::die(tamso_exit_code::GENERIC_FAILURE,
                      "Couldn't find java at '%s'.", java.c_str());
    }
    tamso_util::die(tamso_exit_code::GENERIC_FAILURE,
                    "Java at '%s' exists but is not executable: %s",
                    java.c_str(), reason.c_str());
  }
  // Runtimes since Java 9 have lib/modules instead of an rt.jar.
  if (!tamso_util::CanReadFile(
          tamso_util::JoinPath(javabase, "jre/lib/rt.jar")) &&
      !tamso_util::CanReadFile(tamso_util::JoinPath(javabase, "lib/rt.jar")) &&
      !tamso_util::CanReadFile(tamso_util::JoinPath(javabase, "lib/modules"))) {
    // One readable file of the three is enough. jre/lib is where a Java 8 JDK keeps rt.jar, and
    // lib is where a plain JRE does.
    tamso_util::die(tamso_exit_code::GENERIC_FAILURE,
                    "Problem with java installation: couldn't find/access "
                    "rt.jar in %s",
                    javabase.c_str());
  }
  return java;
}

// The jar plays no part in choosing the program; AddJVMArgumentSuffix puts it on the command line.
std::string StartupOptions::GetExe(const std::string& jvm,
                                   const std::string& /*jar_path*/) {
  return jvm;
}

void StartupOptions::AddJVMArgumentPrefix(
    const std::string& /*javabase*/,
    std::vector<std::string>* /*result*/) const {}

void StartupOptions::AddJVMArgumentSuffix(
    const std::string& real_install_dir, const std::string& jar_path,
    std::vector<std::string>* result) const {
  // Java hands whatever follows the jar to the program as its arguments, so JVM flags have to be
  // in the list before these two words.
  result->push_back("-jar");
  result->push_back(tamso_util::JoinPath(real_install_dir, jar_path));
}

// Needs output_base, where both the configuration and the log go. A failed write is reported on
// stderr but still returns SUCCESS, and error is left untouched.
ExitCode StartupOptions::AddJVMArguments(
    const std::string& /*host_javabase*/, std::vector<std::string>* result,
    const std::vector<std::string>& /*user_options*/,
    std::string* /*error*/) const {
  const std::string propfile =
      tamso_util::JoinPath(output_base, "javalog.properties");
  // The limit is in bytes, about 1 MB, and a count of 1 keeps the log to a single file.
  const std::string content =
      "handlers=java.util.logging.FileHandler\n"
      ".level=INFO\n"
      "java.util.logging.FileHandler.level=INFO\n"
      "java.util.logging.FileHandler.pattern=" +
      tamso_util::JoinPath(output_base, "java.log") +
      "\n"
      "java.util.logging.FileHandler.limit=1024000\n"
      "java.util.logging.FileHandler.count=1\n"
      "java.util.logging.FileHandler.formatter=" +
      java_logging_formatter + "\n";
  // Every run computes it; it is rewritten only when it differs.
  if (!tamso_util::FileHoldsExactly(content, propfile, 0755) &&
      !tamso_util::WriteFile(content, propfile, 0755)) {
    // The server still starts, only without its log configuration.
    perror(("Couldn't write logging file " + propfile).c_str());
  } else {
    // Passed only when the file holds the wanted content, either from an earlier run or just
    // written, so the JVM is not pointed at a missing or outdated configuration.
    result->push_back("-Djava.util.logging.config.file=" + propfile);
  }
  return SUCCESS;
}

}  // namespace tamso
