#include "src/main/cpp/startup_options.h"

#include <stdio.h>

#include <string>
#include <vector>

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

namespace {

constexpr char kJavaBinaryUnderJavabase[] = "bin/java";

}  // namespace

StartupOptions::StartupOptions(const WorkspaceLayout* workspace_layout)
    : StartupOptions("Velto", workspace_layout) {}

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
      nullary_options({"deep_execroot", "block_for_lock", "host_jvm_debug",
                       "master_tamsorc", "master_veltorc", "batch",
                       "batch_cpu_scheduling", "allow_configurable_attributes",
                       "fatal_event_bus_exceptions",
                       "experimental_oom_more_eagerly", "write_command_log",
                       "watchfs", "client_debug"}),
      unary_options({"output_base", "install_base", "output_user_root",
                     "host_jvm_profile", "host_javabase", "host_jvm_args",
                     "veltorc", "tamsorc", "io_nice_level", "max_idle_secs",
                     "experimental_oom_more_eagerly_threshold", "command_port",
                     "invocation_policy", "connect_timeout_secs"}) {
  // Tests get their own short-lived servers under their own directory.
  const std::string test_tmpdir = GetEnv("TEST_TMPDIR");
  if (!test_tmpdir.empty()) {
    output_root = MakeAbsolute(test_tmpdir);
    max_idle_secs = 15;
  } else {
    output_root = workspace_layout->GetOutputRoot();
  }
  output_user_root = tamso_util::JoinPath(
      output_root, "_" + GetLowercaseProductName() + "_" + GetUserName());
}

StartupOptions::~StartupOptions() {}

std::string StartupOptions::GetLowercaseProductName() const {
  return tamso_util::AsLower(product_name);
}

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

ExitCode StartupOptions::ProcessArg(const std::string& argstr,
                                    const std::string& next_argstr,
                                    const std::string& rcfile,
                                    bool* is_space_separated,
                                    std::string* error) {
  const char* arg = argstr.c_str();
  // An empty following word counts as none.
  const char* next = next_argstr.empty() ? nullptr : next_argstr.c_str();
  const bool from_rc_file = !rcfile.empty();
  const char* value = nullptr;

  auto unary = [&](const char* key) {
    value = GetUnaryOption(arg, next, key);
    return value != nullptr;
  };
  auto nullary = [&](const char* key) { return GetNullaryOption(arg, key); };
  auto invalid = [&](const char* format) {
    tamso_util::StringPrintf(error, format, value);
    return COMMAND_LINE_ERROR;
  };

  if (unary("--output_base")) {
    output_base = MakeAbsolute(value);
    option_sources["output_base"] = rcfile;
  } else if (unary("--install_base")) {
    install_base = MakeAbsolute(value);
    option_sources["install_base"] = rcfile;
  } else if (unary("--output_user_root")) {
    output_user_root = MakeAbsolute(value);
    option_sources["output_user_root"] = rcfile;
  } else if (nullary("--deep_execroot")) {
    deep_execroot = true;
    option_sources["deep_execroot"] = rcfile;
  } else if (nullary("--nodeep_execroot")) {
    deep_execroot = false;
    option_sources["deep_execroot"] = rcfile;
  } else if (nullary("--noblock_for_lock")) {
    block_for_lock = false;
    option_sources["block_for_lock"] = rcfile;
  } else if (nullary("--host_jvm_debug")) {
    host_jvm_debug = true;
    option_sources["host_jvm_debug"] = rcfile;
  } else if (unary("--host_jvm_profile")) {
    host_jvm_profile = value;
    option_sources["host_jvm_profile"] = rcfile;
  } else if (unary("--host_javabase")) {
    host_javabase = MakeAbsolute(value);
    option_sources["host_javabase"] = rcfile;
  } else if (unary("--host_jvm_args")) {
    host_jvm_args.push_back(value);
    option_sources["host_jvm_args"] = rcfile;
  } else if (unary("--veltorc")) {
    // Already used to choose the rc files.
    if (from_rc_file) {
      *error = "Can't specify --veltorc in the .veltorc file.";
      return COMMAND_LINE_ERROR;
    }
  } else if (unary("--tamsorc")) {
    if (from_rc_file) {
      *error = "Can't specify --tamsorc in the .tamsorc file.";
      return COMMAND_LINE_ERROR;
    }
  } else if (nullary("--nomaster_tamsorc") || nullary("--master_tamsorc")) {
    if (from_rc_file) {
      *error = "Can't specify --[no]master_tamsorc in .tamsorc file.";
      return COMMAND_LINE_ERROR;
    }
    option_sources["tamsorc"] = rcfile;
  } else if (nullary("--nomaster_veltorc") || nullary("--master_veltorc")) {
    if (from_rc_file) {
      *error = "Can't specify --[no]master_veltorc in .veltorc file.";
      return COMMAND_LINE_ERROR;
    }
    option_sources["tamsorc"] = rcfile;
  } else if (nullary("--batch")) {
    batch = true;
    option_sources["batch"] = rcfile;
  } else if (nullary("--nobatch")) {
    batch = false;
    option_sources["batch"] = rcfile;
  } else if (nullary("--batch_cpu_scheduling")) {
    batch_cpu_scheduling = true;
    option_sources["batch_cpu_scheduling"] = rcfile;
  } else if (nullary("--nobatch_cpu_scheduling")) {
    batch_cpu_scheduling = false;
    option_sources["batch_cpu_scheduling"] = rcfile;
  } else if (nullary("--allow_configurable_attributes")) {
    allow_configurable_attributes = true;
    option_sources["allow_configurable_attributes"] = rcfile;
  } else if (nullary("--noallow_configurable_attributes")) {
    allow_configurable_attributes = false;
    option_sources["allow_configurable_attributes"] = rcfile;
  } else if (nullary("--fatal_event_bus_exceptions")) {
    fatal_event_bus_exceptions = true;
    option_sources["fatal_event_bus_exceptions"] = rcfile;
  } else if (nullary("--nofatal_event_bus_exceptions")) {
    fatal_event_bus_exceptions = false;
    option_sources["fatal_event_bus_exceptions"] = rcfile;
  } else if (unary("--io_nice_level")) {
    int level;
    if (!tamso_util::safe_strto32(value, &level) || level > 7) {
      return invalid(
          "Invalid argument to --io_nice_level: '%s'. Must not exceed 7.");
    }
    io_nice_level = level;
    option_sources["io_nice_level"] = rcfile;
  } else if (unary("--max_idle_secs")) {
    int secs;
    if (!tamso_util::safe_strto32(value, &secs) || secs < 0) {
      return invalid("Invalid argument to --max_idle_secs: '%s'.");
    }
    max_idle_secs = secs;
    option_sources["max_idle_secs"] = rcfile;
  } else if (nullary("--experimental_oom_more_eagerly")) {
    experimental_oom_more_eagerly = true;
    option_sources["experimental_oom_more_eagerly"] = rcfile;
  } else if (nullary("--noexperimental_oom_more_eagerly")) {
    experimental_oom_more_eagerly = false;
    option_sources["experimental_oom_more_eagerly"] = rcfile;
  } else if (unary("--experimental_oom_more_eagerly_threshold")) {
    int threshold;
    if (!tamso_util::safe_strto32(value, &threshold) || threshold < 0) {
      return invalid(
          "Invalid argument to --experimental_oom_more_eagerly_threshold: "
          "'%s'.");
    }
    experimental_oom_more_eagerly_threshold = threshold;
    option_sources["experimental_oom_more_eagerly_threshold"] = rcfile;
  } else if (nullary("--write_command_log")) {
    write_command_log = true;
    option_sources["write_command_log"] = rcfile;
  } else if (nullary("--nowrite_command_log")) {
    write_command_log = false;
    option_sources["write_command_log"] = rcfile;
  } else if (nullary("--watchfs")) {
    watchfs = true;
    option_sources["watchfs"] = rcfile;
  } else if (nullary("--nowatchfs")) {
    watchfs = false;
    option_sources["watchfs"] = rcfile;
  } else if (nullary("--client_debug")) {
    client_debug = true;
    option_sources["client_debug"] = rcfile;
  } else if (nullary("--noclient_debug")) {
    client_debug = false;
    option_sources["client_debug"] = rcfile;
  } else if (unary("--connect_timeout_secs")) {
    int secs;
    if (!tamso_util::safe_strto32(value, &secs) || secs < 1 || secs > 120) {
      return invalid(
          "Invalid argument to --connect_timeout_secs: '%s'.\n"
          "Must be an integer between 1 and 120.\n");
    }
    connect_timeout_secs = secs;
    option_sources["connect_timeout_secs"] = rcfile;
  } else if (unary("--command_port")) {
    int port;
    if (!tamso_util::safe_strto32(value, &port) || port < 0 || port > 65535) {
      return invalid(
          "Invalid argument to --command_port: '%s'.\n"
          "Must be a valid port number or 0.\n");
    }
    command_port = port;
    option_sources["command_port"] = rcfile;
  } else if (unary("--invocation_policy")) {
    if (invocation_policy.has_value()) {
      *error =
          "The startup flag --invocation_policy cannot be specified multiple "
          "times.";
      return COMMAND_LINE_ERROR;
    }
    invocation_policy = std::string(value);
    option_sources["invocation_policy"] = rcfile;
  } else {
    bool is_processed = false;
    const ExitCode extra_result =
        ProcessArgExtra(arg, next, rcfile, &value, &is_processed, error);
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
  }

  *is_space_separated = value != nullptr && value == next;
  return SUCCESS;
}

void StartupOptions::AddExtraOptions(
    std::vector<std::string>* /*result*/) const {}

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
  return tamso::GetDefaultHostJavabase();
}

std::string StartupOptions::GetHostJavabase() {
  if (!host_javabase.empty()) {
    return host_javabase;
  }
  if (default_host_javabase.empty()) {
    const std::string bundled = tamso_util::JoinPath(
        install_base, "_embedded_binaries/embedded_tools/jdk");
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
    tamso_util::die(tamso_exit_code::GENERIC_FAILURE,
                    "Problem with java installation: couldn't find/access "
                    "rt.jar in %s",
                    javabase.c_str());
  }
  return java;
}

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
  result->push_back("-jar");
  result->push_back(tamso_util::JoinPath(real_install_dir, jar_path));
}

ExitCode StartupOptions::AddJVMArguments(
    const std::string& /*host_javabase*/, std::vector<std::string>* result,
    const std::vector<std::string>& /*user_options*/,
    std::string* /*error*/) const {
  const std::string propfile =
      tamso_util::JoinPath(output_base, "javalog.properties");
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
  if (!tamso_util::WriteFile(content, propfile, 0755)) {
    // The server still starts, only without its log configuration.
    perror(("Couldn't write logging file " + propfile).c_str());
  } else {
    result->push_back("-Djava.util.logging.config.file=" + propfile);
  }
  return SUCCESS;
}

}  // namespace tamso
