#include "src/main/cpp/jvm_command_line.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "src/main/cpp/class_archive.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/install_base.h"
#include "src/main/cpp/java_verdict.h"
#include "src/main/cpp/java_version.h"
#include "src/main/cpp/server_files.h"
#include "src/main/cpp/startup_option_table.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"

namespace tamso {

using option_table::AddServerFlag;
using option_table::Find;
using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::SUCCESS;

namespace {

const char kListSeparator = ':';

}  // namespace

std::string EscapeForOptionSource(const std::string& input) {
  std::string result = input;
  tamso_util::Replace("_", "_U", &result);
  tamso_util::Replace(":", "_C", &result);
  return result;
}

const char* RestartReasonName(RestartReason reason) {
  switch (reason) {
    case NO_RESTART:
      return "no_restart";
    case NO_DAEMON:
      return "no_daemon";
    case NEW_VERSION:
      return "new_version";
    case NEW_OPTIONS:
      return "new_options";
    case PID_FILE_BUT_NO_SERVER:
      return "pid_file_but_no_server";
    case SERVER_VANISHED:
      return "server_vanished";
    case SERVER_UNRESPONSIVE:
      return "server_unresponsive";
  }
  return "unknown";
}

namespace {

// Flags for the runtime shipped in the install base, whose version the build
// chose; a Java of the user's may not know them (G1PeriodicGCInterval came
// with JDK 12), and the archive of the server's classes is made for this one.
void AddEmbeddedRuntimeFlags(StartupOptions* options,
                             const std::string& jar,
                             std::vector<std::string>* result) {
  const std::string embedded = tamso_util::JoinPath(
      GetEmbeddedBinariesRoot(options->install_base), "embedded_tools/jdk");
  if (options->GetHostJavabase() != embedded) return;
  // A collection after 15 s without one (checked every 15 s), so that an
  // idle server hands back within half a minute the heap a burst of work grew.
  result->push_back("-XX:G1PeriodicGCInterval=15000");
  const std::string archive =
      ClassArchiveFlag(embedded, options->install_base, jar);
  if (!archive.empty()) result->push_back(archive);
}

// The JVM expands "%p" (and "%%") in the crash log's name.
std::string CrashLogFlag(const std::string& dir) {
  std::string escaped = PathAsJvmFlag(dir);
  tamso_util::Replace("%", "%%", &escaped);
  return "-XX:ErrorFile=" + tamso_util::JoinPath(escaped, "hs_err_pid%p.log");
}

}  // namespace

std::vector<std::string> GetArgumentArray() {
  StartupOptions* options = globals->options;
  std::vector<std::string> result;
  const std::string real_install_dir =
      GetEmbeddedBinariesRoot(options->install_base);

  std::string product = options->product_name;
  tamso_util::ToLower(&product);
  result.push_back(
      product + "(" +
      tamso_util::Basename(tamso_util::Dirname(globals->workspace)) + ")");
  options->AddJVMArgumentPrefix(
      tamso_util::Dirname(tamso_util::Dirname(globals->jvm_path)), &result);

  result.push_back("-XX:+HeapDumpOnOutOfMemoryError");
  result.push_back("-XX:HeapDumpPath=" + PathAsJvmFlag(options->output_base));
  // What "-Xverify:none" did, without the warning that it is deprecated,
  // which in batch mode would reach the command's standard error.
  result.push_back("-XX:+UnlockDiagnosticVMOptions");
  result.push_back("-XX:-BytecodeVerificationRemote");
  // Not the JVM's working directory, the workspace. A batch JVM has no
  // server directory.
  result.push_back(CrashLogFlag(options->batch
                                    ? options->output_base
                                    : ServerDir(options->output_base)));
  AddEmbeddedRuntimeFlags(
      options, tamso_util::JoinPath(real_install_dir, globals->ServerJarPath()),
      &result);

  std::vector<std::string> user_options = options->host_jvm_args;
  std::string error;
  tamso_exit_code::ExitCode jvm_args_exit_code = options->AddJVMArguments(
      options->GetHostJavabase(), &result, user_options, &error);
  if (jvm_args_exit_code != SUCCESS) {
    tamso_util::die(jvm_args_exit_code, "%s", error.c_str());
  }

  std::string java_library_path = "-Djava.library.path=";
  bool first = true;
  for (const std::string& name : globals->extracted_binaries) {
    if (IsSharedLibrary(name)) {
      if (!first) java_library_path += kListSeparator;
      first = false;
      java_library_path += ConvertPath(
          tamso_util::JoinPath(real_install_dir, tamso_util::Dirname(name)));
    }
  }
  result.push_back(java_library_path);
  result.push_back("-Dfile.encoding=ISO-8859-1");

  if (options->host_jvm_debug) {
    fprintf(stderr,
            "Running host JVM under debugger (listening on TCP port 5005).\n");
    // Loopback only: a debugger port open to the network runs any code.
    result.push_back("-Xdebug");
    result.push_back(
        "-Xrunjdwp:transport=dt_socket,server=y,address=127.0.0.1:5005");
  }
  result.insert(result.end(), user_options.begin(), user_options.end());
  options->AddJVMArgumentSuffix(real_install_dir, globals->ServerJarPath(),
                                &result);

  // The options in their own places, each spelt as its row says.
  if (options->batch) {
    AddServerFlag<Find("batch")>(*options, &result);
  } else {
    AddServerFlag<Find("max_idle_secs")>(*options, &result);
  }
  AddServerFlag<Find("command_port")>(*options, &result);
  AddServerFlag<Find("connect_timeout_secs")>(*options, &result);
  AddServerFlag<Find("install_base")>(*options, &result);
  result.push_back("--install_md5=" + globals->install_md5);
  AddServerFlag<Find("output_base")>(*options, &result);
  result.push_back("--workspace_directory=" + ConvertPath(globals->workspace));
  AddServerFlags(*options, &result);
  // In server mode the policy travels with each request instead.
  if (options->batch) {
    AddServerFlag<Find("invocation_policy")>(*options, &result);
  }
  result.push_back("--product_name=" + options->product_name);
  options->AddExtraOptions(&result);

  std::string option_sources = "--option_sources=";
  first = true;
  for (const auto& source : options->option_sources) {
    if (!first) option_sources += ":";
    first = false;
    option_sources += EscapeForOptionSource(source.first) + ":" +
                      EscapeForOptionSource(source.second);
  }
  result.push_back(option_sources);
  return result;
}

void AddLoggingArgs(std::vector<std::string>* args) {
  args->push_back("--startup_time=" + ToString(globals->startup_time));
  if (globals->command_wait_time != 0) {
    args->push_back("--command_wait_time=" +
                    ToString(globals->command_wait_time));
  }
  if (globals->extract_data_time != 0) {
    args->push_back("--extract_data_time=" +
                    ToString(globals->extract_data_time));
  }
  if (globals->restart_reason != NO_RESTART) {
    args->push_back(std::string("--restart_reason=") +
                    RestartReasonName(globals->restart_reason));
  }
  args->push_back("--binary_path=" + globals->binary_path);
}

namespace {

// Whether the runtime in use is the one the install data ships, chosen by
// the launcher, and the version its build recorded in the runtime's
// "release" file (an entry of the install base, checked like every other)
// is at least `minimum`. A Java home the user named is always asked.
bool EmbeddedRuntimeIsAtLeast(StartupOptions* options,
                              const std::string& minimum) {
  const std::string embedded = tamso_util::JoinPath(
      GetEmbeddedBinariesRoot(options->install_base), "embedded_tools/jdk");
  std::string release;
  if (!options->GetExplicitHostJavabase().empty() ||
      options->GetHostJavabase() != embedded ||
      !tamso_util::ReadFile(tamso_util::JoinPath(embedded, "release"), &release,
                            1 << 16)) {
    return false;
  }
  const std::string version = ReadReleaseVersion(release);
  return !version.empty() && CheckJavaVersionIsAtLeast(version, minimum);
}

}  // namespace

void VerifyJavaVersionAndSetJvm() {
  StartupOptions* options = globals->options;
  std::string exe = options->GetJvm();

  std::string minimum_version_file = tamso_util::JoinPath(
      GetEmbeddedBinariesRoot(options->install_base), "java.version");
  std::string minimum_version;
  if (tamso_util::ReadFile(minimum_version_file, &minimum_version, 0)) {
    tamso_util::StripWhitespace(&minimum_version);
    if (EmbeddedRuntimeIsAtLeast(options, minimum_version)) {
      globals->jvm_path = exe;
      return;
    }
    // The JVM that "-version" starts costs more than the rest of a warm run;
    // a runtime that passed before and has not changed is not asked again.
    const std::string server_dir = ServerDir(options->output_base);
    auto key = [&] {
      return JavaVerdictKey(exe, tamso_util::Dirname(tamso_util::Dirname(exe)),
                            minimum_version, globals->install_md5);
    };
    const std::string verdict = key();
    if (HasJavaVerdict(server_dir, verdict)) {
      globals->jvm_path = exe;
      return;
    }
    std::string jvm_version = GetJvmVersion(exe);
    if (jvm_version.empty()) {
      tamso_util::die(ENVIRONMENT_ERROR,
                      "Java version not detected while at least %s is "
                      "needed.\nPlease set JAVA_HOME.",
                      minimum_version.c_str());
    }
    if (!CheckJavaVersionIsAtLeast(jvm_version, minimum_version)) {
      tamso_util::die(ENVIRONMENT_ERROR,
                      "Java version is %s while at least %s is needed.\n"
                      "Please set JAVA_HOME.",
                      jvm_version.c_str(), minimum_version.c_str());
    }
    // Only a verdict about the runtime that answered: one switched while it
    // ran (a link pointed elsewhere) is asked again next time. Batch mode
    // runs without a server directory; it is not made for this.
    if (key() == verdict) {
      KeepJavaVerdict(server_dir, verdict, !options->batch);
    }
  }
  globals->jvm_path = exe;
}

}  // namespace tamso
