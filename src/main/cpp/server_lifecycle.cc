#include "src/main/cpp/server_lifecycle.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/jvm_command_line.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/server_census.h"
#include "src/main/cpp/server_control.h"
#include "src/main/cpp/server_files.h"
#include "src/main/cpp/signal_handler.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_server.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/main/cpp/tamso_util_process.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/strings.h"

namespace tamso {

using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::INTERNAL_ERROR;

namespace {

// Arguments that may change without restarting the server: the options
// whose rows exempt them, and where the options came from.
std::vector<std::string> VolatilePrefixes() {
  std::vector<std::string> prefixes = RestartExemptFlagPrefixes();
  prefixes.push_back("--option_sources=");
  return prefixes;
}

bool IsVolatile(const std::string& arg,
                const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (tamso_util::starts_with(arg, prefix)) return true;
  }
  return false;
}

// A server's command line in the parts a person knows it by: the JVM's
// arguments (the process name, the flags, "-jar" and the jar), and the
// server's own startup options by name, each with its values in order.
struct StartupLine {
  std::vector<std::string> jvm;
  std::vector<std::pair<std::string, std::vector<std::string>>> options;

  std::vector<std::string>* Values(const std::string& name) {
    for (auto& option : options) {
      if (option.first == name) return &option.second;
    }
    options.emplace_back(name, std::vector<std::string>());
    return &options.back().second;
  }
};

StartupLine ParseStartupLine(
    const std::vector<std::string>& args,
    const std::vector<std::string>& switches,
    const std::vector<std::string>& volatile_prefixes) {
  StartupLine line;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    line.jvm.push_back(args[i]);
    if (args[i] == "-jar") {
      if (i + 1 < args.size()) line.jvm.push_back(args[++i]);
      ++i;
      break;
    }
  }
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsVolatile(arg, volatile_prefixes)) continue;
    std::string body = tamso_util::starts_with(arg, "--") ? arg.substr(2) : arg;
    const size_t eq = body.find('=');
    if (eq != std::string::npos) {
      line.Values(body.substr(0, eq))->push_back(body.substr(eq + 1));
      continue;
    }
    std::string value = "true";
    if (tamso_util::starts_with(body, "no")) {
      for (const std::string& name : switches) {
        if (body.compare(2, std::string::npos, name) == 0) {
          body = name;
          value = "false";
          break;
        }
      }
    }
    line.Values(body)->push_back(value);
  }
  // The JVM also gets the --host_jvm_args themselves, reported by name.
  for (const std::string& flag : *line.Values("host_jvm_args")) {
    auto it = std::find(line.jvm.begin(), line.jvm.end(), flag);
    if (it != line.jvm.end()) line.jvm.erase(it);
  }
  return line;
}

std::string QuoteValues(const std::vector<std::string>& values) {
  if (values.empty()) return "(not set)";
  std::string text;
  for (const std::string& value : values) {
    if (!text.empty()) text += ' ';
    text += "'" + tamso_util::EscapeControlCharacters(value) + "'";
  }
  return text;
}

// The line for the part of `old_args` and `new_args` that differs, between
// their common beginning and end.
std::string DescribeChangedRun(const std::string& what,
                               const std::vector<std::string>& old_args,
                               const std::vector<std::string>& new_args) {
  size_t head = 0;
  while (head < old_args.size() && head < new_args.size() &&
         old_args[head] == new_args[head]) {
    ++head;
  }
  size_t tail = 0;
  while (tail < old_args.size() - head && tail < new_args.size() - head &&
         old_args[old_args.size() - 1 - tail] ==
             new_args[new_args.size() - 1 - tail]) {
    ++tail;
  }
  return "  " + what + ": " +
         QuoteValues({old_args.begin() + head, old_args.end() - tail}) +
         " -> " + QuoteValues({new_args.begin() + head, new_args.end() - tail});
}

// The recorded command line keeps empty arguments (an empty --host_jvm_args
// value is one), so that an unchanged server compares equal to itself.
std::vector<std::string> SplitArgumentString(const std::string& joined) {
  std::vector<std::string> args;
  if (joined.empty()) {
    return args;
  }
  size_t start = 0;
  for (;;) {
    size_t end = joined.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(joined.substr(start));
      return args;
    }
    args.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
}

// The new server writes these files, and its output goes to "jvm.out"; a
// planted link or someone else's file in their place must not receive them.
void RemoveUntrustedServerFiles(const std::string& server_dir) {
  for (const char* name : {kCommandPortFile, kRequestCookieFile,
                           kResponseCookieFile, kJvmOutFile}) {
    std::string ignored;
    if (ReadServerFile(server_dir, name, &ignored, 1) ==
        SERVER_FILE_UNTRUSTED) {
      tamso_util::UnlinkPath(tamso_util::JoinPath(server_dir, name));
    }
  }
}

// How long a server that was told to stop, or stops by itself, may take to
// end before it is killed. The server ends within a fraction of a second
// once it has answered.
const int kServerEndWaitMs = 5000;

// Waits until `pid` is no longer the server recorded for the output base;
// false when it still is after kServerEndWaitMs.
bool WaitForServerToEnd(int pid) {
  const StartupOptions* options = globals->options;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kServerEndWaitMs);
  while (
      VerifyServerProcess(pid, options->output_base, options->install_base)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The server that "server.pid.txt" names did not answer: it is gone, on its
// way out, or hung. A server withdraws its connection files when it decides
// to stop (a shutdown, idle expiry), so one without them is given the time
// to end by itself before it counts as hung and is killed.
void ClearServerThatDidNotAnswer(const std::string& server_dir) {
  const StartupOptions* options = globals->options;
  const int pid = GetServerPid(server_dir);
  if (pid <= 0) {
    return;
  }
  if (!VerifyServerProcess(pid, options->output_base, options->install_base)) {
    SetRestartReasonIfNotSet(PID_FILE_BUT_NO_SERVER);
    return;
  }
  struct stat port_file;
  const bool withdrawn =
      lstat(tamso_util::JoinPath(server_dir, kCommandPortFile).c_str(),
            &port_file) != 0 &&
      errno == ENOENT;
  if (withdrawn && WaitForServerToEnd(pid)) {
    SetRestartReasonIfNotSet(PID_FILE_BUT_NO_SERVER);
    return;
  }
  KillServerProcess(pid);
  fprintf(stderr, "Killed non-responsive server process (pid=%d)\n", pid);
  SetRestartReasonIfNotSet(SERVER_UNRESPONSIVE);
}

unsigned int SendCommand(TamsoServer* server) {
  globals->startup_time = GetMillisecondsSinceProcessStart();
  SignalHandler::Get().Install(globals, CancelServer);
  return server->Communicate();
}

}  // namespace

void SetRestartReasonIfNotSet(RestartReason restart_reason) {
  if (globals->restart_reason == NO_RESTART) {
    globals->restart_reason = restart_reason;
  }
}

std::string GetArgumentString(const std::vector<std::string>& args) {
  std::string result;
  tamso_util::JoinStrings(args, '\0', &result);
  return result;
}

void EnsureCorrectRunningVersion(TamsoServer* server) {
  const std::string& install_base = globals->options->install_base;
  std::string installation =
      tamso_util::JoinPath(globals->options->output_base, "install");
  std::string prev_installation;
  if (tamso_util::ReadDirectorySymlink(installation, &prev_installation) &&
      CompareAbsolutePaths(prev_installation, install_base)) {
    return;
  }
  if (server->Connected()) {
    server->KillRunningServer();
    globals->restart_reason = NEW_VERSION;
  }
  tamso_util::UnlinkPath(installation);
  if (!SymlinkDirectories(install_base, installation)) {
    tamso_util::pdie(ENVIRONMENT_ERROR,
                     "failed to create installation symlink '%s'",
                     installation.c_str());
  }
  std::unique_ptr<tamso_util::IFileMtime> mtime(tamso_util::CreateFileMtime());
  if (!mtime->SetToNow(install_base)) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "failed to set timestamp on '%s'",
                     install_base.c_str());
  }
  // The install base the link leaves was in use until now, also where its
  // release recorded no use of its own: its month before pruning starts here.
  if (!prev_installation.empty() &&
      tamso_util::IsDirectory(prev_installation)) {
    mtime->SetToNow(prev_installation);
  }
}

bool ServerNeedsToBeKilled(const std::vector<std::string>& server_args,
                           const std::vector<std::string>& current_args) {
  if (server_args.size() != current_args.size()) {
    return true;
  }
  const std::vector<std::string> volatile_startup_options = VolatilePrefixes();
  for (size_t i = 0; i < server_args.size(); ++i) {
    bool is_volatile = false;
    for (const std::string& prefix : volatile_startup_options) {
      if (tamso_util::starts_with(server_args[i], prefix) &&
          tamso_util::starts_with(current_args[i], prefix)) {
        is_volatile = true;
        break;
      }
    }
    if (!is_volatile && server_args[i] != current_args[i]) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> DescribeStartupDifferences(
    const std::vector<std::string>& server_args,
    const std::vector<std::string>& current_args,
    const std::vector<std::string>& switches) {
  if (server_args.empty()) {
    return {"  (the running server's command line could not be read)"};
  }
  const std::vector<std::string> volatile_prefixes = VolatilePrefixes();
  StartupLine old_line =
      ParseStartupLine(server_args, switches, volatile_prefixes);
  StartupLine new_line =
      ParseStartupLine(current_args, switches, volatile_prefixes);
  std::vector<std::string> lines;
  // Every name either side has, in the order the server is given them.
  std::vector<std::string> names;
  for (const StartupLine* line : {&old_line, &new_line}) {
    for (const auto& option : line->options) {
      if (std::find(names.begin(), names.end(), option.first) == names.end()) {
        names.push_back(option.first);
      }
    }
  }
  for (const std::string& name : names) {
    const std::vector<std::string>& old_values = *old_line.Values(name);
    const std::vector<std::string>& new_values = *new_line.Values(name);
    if (old_values != new_values) {
      lines.push_back("  --" + name + ": " + QuoteValues(old_values) + " -> " +
                      QuoteValues(new_values));
    }
  }
  if (old_line.jvm != new_line.jvm) {
    lines.push_back(
        DescribeChangedRun("JVM arguments", old_line.jvm, new_line.jvm));
  }
  if (lines.empty()) {
    // Nothing by name: the same options in another order.
    lines.push_back(DescribeChangedRun("arguments", server_args, current_args));
  }
  return lines;
}

void KillRunningServerIfDifferentStartupOptions(TamsoServer* server) {
  if (!server->Connected()) {
    return;
  }
  std::string cmdline_path = tamso_util::JoinPath(
      ServerDir(globals->options->output_base), kServerCmdlineFile);
  std::string joined;
  if (!tamso_util::ReadFile(cmdline_path, &joined, 0)) {
    joined.clear();
  }
  std::vector<std::string> recorded = SplitArgumentString(joined);
  const std::vector<std::string> current = GetArgumentArray();
  if (ServerNeedsToBeKilled(recorded, current)) {
    globals->restart_reason = NEW_OPTIONS;
    tamso_util::PrintWarning(
        "Running %s server needs to be killed, because the startup options "
        "are different.",
        globals->options->product_name.c_str());
    for (const std::string& line : DescribeStartupDifferences(
             recorded, current, globals->options->nullary_options)) {
      fprintf(stderr, "%s\n", line.c_str());
    }
    server->KillRunningServer();
  }
}

void WriteFileToStderrOrDie(const char* file_name) {
  FILE* fp = fopen(file_name, "r");
  if (fp == nullptr) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "opening %s failed", file_name);
  }
  char buffer[255];
  for (;;) {
    size_t n = fread(buffer, 1, sizeof buffer, fp);
    if (n > 0) {
      fwrite(buffer, 1, n, stderr);
    }
    if (ferror(fp)) {
      tamso_util::pdie(ENVIRONMENT_ERROR, "failed to read from '%s'",
                       file_name);
    }
    if (n < sizeof buffer) break;
  }
  fclose(fp);
}

void StartServer(const WorkspaceLayout* workspace_layout,
                 TamsoServerStartup** server_startup) {
  std::vector<std::string> args = GetArgumentArray();
  const std::string server_dir = ServerDir(globals->options->output_base);
  // A server whose cmdline cannot be read is restarted once; nothing worse.
  tamso_util::WriteFile(GetArgumentString(args),
                        tamso_util::JoinPath(server_dir, kServerCmdlineFile),
                        0755);
  SetRestartReasonIfNotSet(NO_DAEMON);
  std::string exe =
      globals->options->GetExe(globals->jvm_path, globals->ServerJarPath());
  GoToWorkspace(workspace_layout);
  ExecuteDaemon(exe, args, globals->jvm_log_file, server_dir, server_startup);
  RecordRestartReason(server_dir, RestartReasonName(globals->restart_reason));
}

void StartServerAndConnect(const WorkspaceLayout* workspace_layout,
                           TamsoServer* server) {
  StartupOptions* options = globals->options;
  std::string server_dir = ServerDir(options->output_base);
  // Creating the directory would change the mode of a link's target, and
  // the server's files would be written wherever the link points.
  struct stat server_dir_stat;
  if (lstat(server_dir.c_str(), &server_dir_stat) == 0 &&
      S_ISLNK(server_dir_stat.st_mode)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "Error: server directory '%s' is a symbolic link; the "
                    "server's files are not kept behind a link. Remove it "
                    "and try again.",
                    server_dir.c_str());
  }
  if (!tamso_util::MakeDirectories(server_dir, 0700)) {
    tamso_util::pdie(ENVIRONMENT_ERROR,
                     "server directory '%s' could not be created",
                     server_dir.c_str());
  }

  ClearServerThatDidNotAnswer(server_dir);

  RemoveUntrustedServerFiles(server_dir);

  SetScheduling(options->batch_cpu_scheduling, options->io_nice_level);

  TamsoServerStartup* raw_startup = nullptr;
  TamsoLock slot = ReserveServerSlot(*options);
  StartServer(workspace_layout, &raw_startup);
  ReleaseLock(&slot);
  std::unique_ptr<TamsoServerStartup> server_startup(raw_startup);

  using Clock = std::chrono::system_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
  bool had_to_wait = false;
  while (Clock::now() < deadline) {
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
    if (server->Connect()) {
      if (had_to_wait && !options->client_debug) {
        fputc('\n', stderr);
        fflush(stderr);
      }
      return;
    }
    had_to_wait = true;
    if (!options->client_debug) {
      fputc('.', stderr);
      fflush(stderr);
    }
    std::this_thread::sleep_until(next);
    if (!server_startup->IsStillAlive()) {
      fprintf(stderr,
              "\nunexpected pipe read status: %s\n"
              "Server presumed dead. Now printing '%s':\n",
              tamso_util::GetLastErrorString().c_str(),
              globals->jvm_log_file.c_str());
      WriteFileToStderrOrDie(globals->jvm_log_file.c_str());
      exit(INTERNAL_ERROR);
    }
  }
  tamso_util::die(INTERNAL_ERROR,
                  "\nError: couldn't connect to server after 120 seconds.");
}

void SendServerRequest(const WorkspaceLayout* workspace_layout,
                       TamsoServer* server) {
  for (;;) {
    if (!server->Connected()) {
      StartServerAndConnect(workspace_layout, server);
    }
    std::string server_cwd = GetProcessCWD(globals->server_pid);
    // A deleted directory reads as "<workspace> (deleted)", which differs
    // already; a workspace that is named so is just a workspace.
    if (!server_cwd.empty() && server_cwd != globals->workspace) {
      if (VerboseLogging()) {
        fprintf(stderr, "Server's cwd moved or deleted (%s).\n",
                server_cwd.c_str());
      }
      server->KillRunningServer();
      continue;
    }
    break;
  }
  if (VerboseLogging()) {
    fprintf(stderr, "Connected (server pid=%d).\n", globals->server_pid);
  }

  unsigned int exit_code = SendCommand(server);
  SignalHandler::Get().PropagateSignalOrExit(exit_code);
}

void ShutDownServer(TamsoServer* server) {
  if (!server->Connect()) {
    ClearServerThatDidNotAnswer(ServerDir(globals->options->output_base));
    exit(tamso_exit_code::SUCCESS);
  }
  if (VerboseLogging()) {
    fprintf(stderr, "Connected (server pid=%d).\n", globals->server_pid);
  }
  unsigned int exit_code = SendCommand(server);
  // Nothing is left to cancel: an interrupt now just ends the wait. Then the
  // connection goes, since a server ends only once its clients have hung up.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    signal(sig, SIG_DFL);
  }
  server->Disconnect();
  // The next command must find the server gone, not stopping.
  if (exit_code == tamso_exit_code::SUCCESS &&
      !WaitForServerToEnd(globals->server_pid)) {
    KillServerProcess(globals->server_pid);
  }
  SignalHandler::Get().PropagateSignalOrExit(exit_code);
}

void StartStandalone(const WorkspaceLayout* workspace_layout,
                     TamsoServer* server) {
  StartupOptions* options = globals->options;
  // Batch mode never runs beside a server on the same output base.
  if (server->Connected()) {
    server->KillRunningServer();
  }
  globals->startup_time = GetMillisecondsSinceProcessStart();
  if (VerboseLogging()) {
    fprintf(stderr, "Starting %s in batch mode.\n",
            options->product_name.c_str());
  }

  const std::string& command = globals->option_processor->GetCommand();
  std::vector<std::string> command_arguments;
  globals->option_processor->GetCommandArguments(&command_arguments);
  if (!command_arguments.empty() && command == "shutdown") {
    const char* product = options->product_name.c_str();
    tamso_util::PrintWarning(
        "Running command \"shutdown\" in batch mode.  Batch mode is "
        "triggered\nwhen not running %s within a workspace. If you intend to "
        "shutdown an\nexisting %s server, run \"%s shutdown\" from the "
        "directory where\nit was started.",
        product, product, options->GetLowercaseProductName().c_str());
  }

  std::vector<std::string> jvm_args_vector = GetArgumentArray();
  if (!command.empty()) {
    jvm_args_vector.push_back(command);
    AddLoggingArgs(&jvm_args_vector);
  }
  jvm_args_vector.insert(jvm_args_vector.end(), command_arguments.begin(),
                         command_arguments.end());

  GoToWorkspace(workspace_layout);
  std::string exe =
      options->GetExe(globals->jvm_path, globals->ServerJarPath());
  ExecuteProgram(exe, jvm_args_vector);
  tamso_util::pdie(INTERNAL_ERROR, "execv of '%s' failed", exe.c_str());
}

}  // namespace tamso
