// The launcher's driver: one fixed road from the command line to the
// command's exit code. Each step is a call into the file that owns it.

#include "src/main/cpp/tamso.h"

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/grpc_tamso_server.h"
#include "src/main/cpp/install_base.h"
#include "src/main/cpp/jvm_command_line.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/server_control.h"
#include "src/main/cpp/server_lifecycle.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_server.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/workspace_layout.h"

namespace tamso {

void CheckEnvironment() {
  for (const char* name :
       {"http_proxy", "LD_ASSUME_KERNEL", "LD_PRELOAD", "_JAVA_OPTIONS"}) {
    if (!GetEnv(name).empty()) {
      tamso_util::PrintWarning("ignoring %s in environment.", name);
      UnsetEnv(name);
    }
  }
  if (!GetEnv("TEST_TMPDIR").empty()) {
    fprintf(stderr,
            "INFO: $TEST_TMPDIR defined: output root default is '%s'.\n",
            globals->options->output_root.c_str());
  }
  // The server reads and writes file names as ISO-8859-1 bytes.
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE"}) {
    SetEnv(name, "en_US.ISO-8859-1");
  }
}

namespace {

// The JVM keeps every byte of a file name or argument only in the locale that
// CheckEnvironment names, which few systems install; the install data carries
// it. Set after the options took the environment that the server's commands
// get, so that only the JVMs see it.
void UseEmbeddedLocale() {
  const std::string locales = tamso_util::JoinPath(
      GetEmbeddedBinariesRoot(globals->options->install_base), "locale");
  if (tamso_util::IsDirectory(locales)) {
    SetEnv("LOCPATH", locales);
  }
}

}  // namespace

std::string CheckAndGetBinaryPath(const std::string& argv0,
                                  const std::string& self_path) {
  if (tamso_util::IsAbsolute(argv0)) {
    return argv0;
  }
  if (argv0.find('/') == std::string::npos) {
    return self_path;
  }
  std::string canonical = tamso_util::MakeCanonical(
      tamso_util::JoinPath(globals->cwd, argv0).c_str());
  return canonical.empty() ? self_path : canonical;
}

void ParseOptions(int argc, const char** argv, const std::string& self_path) {
  // The option processor finds the rc file beside its first word. That is
  // the executable that runs, whatever the caller called it: a bare name
  // would otherwise make it a file of the working directory, which anyone
  // who can write there could plant.
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty()) {
    args[0] = self_path;
  }
  std::string error;
  tamso_exit_code::ExitCode parse_exit_code =
      globals->option_processor->ParseOptions(args, globals->workspace,
                                              globals->cwd, &error);
  if (parse_exit_code != tamso_exit_code::SUCCESS) {
    tamso_util::die(parse_exit_code, "%s", error.c_str());
  }
  globals->options = globals->option_processor->GetParsedStartupOptions();
  tamso_util::SetClientDebug(globals->options->client_debug);
}

int Main(int argc, const char** argv, WorkspaceLayout* workspace_layout,
         OptionProcessor* option_processor,
         std::unique_ptr<tamso_util::LogHandler> log_handler) {
  tamso_util::SetLogHandler(std::move(log_handler));
  globals = new GlobalVariables(option_processor);
  SetupStdStreams();

  ComputeWorkspace(workspace_layout);
  const std::string self_path = GetSelfPath();
  globals->binary_path =
      CheckAndGetBinaryPath(argc > 0 ? argv[0] : "", self_path);
  ParseOptions(argc, argv, self_path);
  debug_log("Debug logging active");
  CheckEnvironment();
  ControlServersIfAsked(*globals->options,
                        globals->option_processor->GetCommand(), self_path);
  CreateSecureOutputRoot(globals->options->output_user_root);

  ComputeBaseDirectories(workspace_layout, self_path);

  tamso_server = new GrpcTamsoServer(globals->options->connect_timeout_secs);
  globals->command_wait_time = tamso_server->AcquireLock();
  WarnFilesystemType(globals->options->output_base);

  // Stopping a server needs neither the install base nor a Java runtime,
  // and starts no server; the lock keeps a starting one from slipping by.
  if (!globals->options->batch &&
      globals->option_processor->GetCommand() == "shutdown") {
    ShutDownServer(tamso_server);
  }

  ExtractData(self_path);
  UseEmbeddedLocale();
  VerifyJavaVersionAndSetJvm();

  tamso_server->Connect();
  EnsureCorrectRunningVersion(tamso_server);
  KillRunningServerIfDifferentStartupOptions(tamso_server);

  if (globals->options->batch) {
    SetScheduling(globals->options->batch_cpu_scheduling,
                  globals->options->io_nice_level);
    StartStandalone(workspace_layout, tamso_server);
  } else {
    SendServerRequest(workspace_layout, tamso_server);
  }
  return 0;
}

}  // namespace tamso
