#ifndef VELTO_SRC_MAIN_CPP_STARTUP_OPTIONS_H_
#define VELTO_SRC_MAIN_CPP_STARTUP_OPTIONS_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/main/cpp/util/exit_code.h"

namespace tamso {

class WorkspaceLayout;

// Every startup option of the launcher with its default, filled from the rc
// files and then the command line through ProcessArg. Derived classes can
// register more names, handle them in ProcessArgExtra and forward them in
// AddExtraOptions.
class StartupOptions {
 public:
  explicit StartupOptions(const WorkspaceLayout* workspace_layout);
  // The layout is asked for the default output root only and is not kept.
  StartupOptions(const std::string& product_name,
                 const WorkspaceLayout* workspace_layout);
  virtual ~StartupOptions();

  // Appends a derived class's own startup arguments for the server.
  virtual void AddExtraOptions(std::vector<std::string>* result) const;

  // Hook for options ProcessArg does not know. Sets *is_processed when the
  // option was handled and *value to the value it took (null for none).
  virtual tamso_exit_code::ExitCode ProcessArgExtra(
      const char* arg, const char* next_arg, const std::string& rcfile,
      const char** value, bool* is_processed, std::string* error);

  // The platform's Java home when none is configured.
  virtual std::string GetDefaultHostJavabase() const;

  // Path of the java executable; ends the process when it is unusable.
  virtual std::string GetJvm();

  // The program that runs the server: the Java executable itself.
  virtual std::string GetExe(const std::string& jvm,
                             const std::string& jar_path);

  // Arguments before the JVM flags; none here.
  virtual void AddJVMArgumentPrefix(const std::string& javabase,
                                    std::vector<std::string>* result) const;

  // "-jar" and the jar's path under the embedded-binaries directory.
  virtual void AddJVMArgumentSuffix(const std::string& real_install_dir,
                                    const std::string& jar_path,
                                    std::vector<std::string>* result) const;

  // Writes the output base's logging configuration and appends its flag.
  virtual tamso_exit_code::ExitCode AddJVMArguments(
      const std::string& host_javabase, std::vector<std::string>* result,
      const std::vector<std::string>& user_options, std::string* error) const;

  std::string GetLowercaseProductName() const;

  // Whether `arg` is --N or --noN for a registered switch name N.
  bool IsNullary(const std::string& arg) const;

  // Whether `arg` is --U, or --U=value, for a registered unary name U.
  bool IsUnary(const std::string& arg) const;

  // Applies one startup option. `next_arg` is the following word (empty for
  // none) and `rcfile` the rc file it came from (empty for the command line).
  // On success *is_space_separated tells whether `next_arg` was consumed.
  tamso_exit_code::ExitCode ProcessArg(const std::string& arg,
                                       const std::string& next_arg,
                                       const std::string& rcfile,
                                       bool* is_space_separated,
                                       std::string* error);

  // The Java home in use: the explicit one, else the runtime inside the
  // install base, else the platform default (computed once).
  std::string GetHostJavabase();

  // --host_javabase as given, possibly empty.
  std::string GetExplicitHostJavabase() const;

  std::string product_name;
  std::string output_base;
  std::string install_base;
  std::string output_root;
  std::string output_user_root;
  bool deep_execroot;
  bool block_for_lock;
  bool host_jvm_debug;
  std::string host_jvm_profile;
  std::vector<std::string> host_jvm_args;
  bool batch;
  bool batch_cpu_scheduling;
  int io_nice_level;
  int max_idle_secs;
  bool experimental_oom_more_eagerly;
  int experimental_oom_more_eagerly_threshold;
  bool write_command_log;
  bool watchfs;
  bool allow_configurable_attributes;
  bool fatal_event_bus_exceptions;
  // Option source key -> rc file of the winning occurrence ("" for the
  // command line).
  std::map<std::string, std::string> option_sources;
  int command_port;
  int connect_timeout_secs;
  // Unset, set to empty and set to a value are three different states.
  std::optional<std::string> invocation_policy;
  bool client_debug;
  std::string java_logging_formatter;
  // The syntax registry: the switch and unary names of the option table, to
  // which a derived class adds its own.
  std::vector<std::string> nullary_options;
  std::vector<std::string> unary_options;
  std::string host_javabase;
  std::string default_host_javabase;
  // Instead of a command: list or stop the servers of the output user root,
  // maybe only the idle ones or those of other releases.
  bool list_servers;
  bool stop_servers;
  bool only_idle_servers;
  bool only_other_releases;
  // At most this many live servers under the output user root; 0: no cap.
  int max_servers;
  // Idle servers exit while less than this share of memory is available.
  int low_memory_percent;
};

// Appends the server's flags for the options of kServerFlags, such as
// --deep_execroot and --host_jvm_args=..., in that order.
void AddServerFlags(const StartupOptions& options,
                    std::vector<std::string>* result);

// "--N=" for every option whose value may change without restarting the
// server (startup_option_table.h), in table order.
std::vector<std::string> RestartExemptFlagPrefixes();

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_STARTUP_OPTIONS_H_
