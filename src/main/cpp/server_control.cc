/*
 * Lists or stops a user's servers on request, and makes room for a new one under a limit.
 * ControlServersIfAsked checks the options, selects from what FindServers reports, pings or stops
 * the selection and then exits the process; it returns only when neither action was asked for.
 * ReserveServerSlot counts the other servers under a lock and stops the longest idle ones. Both
 * paths stop through StopServers, which asks first and kills last. A record is only a snapshot, so
 * idleness and PIDs are read again right before anything depends on them.
 */
#include "src/main/cpp/server_control.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/server_channel.h"
#include "src/main/cpp/server_files.h"
#include "src/main/cpp/server_list.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/unique_fd.h"
#include "src/main/protobuf/command_server.grpc.pb.h"
#include "src/main/protobuf/command_server.pb.h"

namespace tamso {

using tamso_exit_code::COMMAND_LINE_ERROR;
using tamso_exit_code::ENVIRONMENT_ERROR;

namespace {

// Held by a launcher that makes room for a server under --max_servers.
constexpr char kServerSlotLock[] = "servers.lock";
// The longest that another launcher's slot lock can delay a start-up.
constexpr int kSlotWaitMs = 60000;

// gRPC deadlines are points in time, not durations, so call this right before the request.
std::chrono::system_clock::time_point SecondsFromNow(int secs) {
  return std::chrono::system_clock::now() + std::chrono::seconds(secs);
}

// Must be the wall clock, since the activity file gives milliseconds since the epoch; monotonic
// times could not be compared with it.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stub shares ownership of its channel, which therefore outlives this function.
std::unique_ptr<command_server::CommandServer::Stub> StubFor(
    const ConnectionFiles& files) {
  return command_server::CommandServer::NewStub(
      CreateServerChannel(files.address));
}

bool Answers(const ServerRecord& server, int timeout_secs) {
  ConnectionFiles files;
  if (!ReadConnectionFiles(ServerDir(server.output_base), &files)) {
    return false;
  }
  grpc::ClientContext context;
  context.set_deadline(SecondsFromNow(timeout_secs));
  // Looking is no activity: the server's idle time goes on.
  context.AddMetadata("velto-probe", "list");
  command_server::PingRequest request;
  request.set_cookie(files.request_cookie);
  command_server::PingResponse response;
  // The cookie has to match as well: it shows that the answer comes from the server that wrote
  // these files, not from some other process now on that port.
  return StubFor(files)->Ping(&context, request, &response).ok() &&
         response.cookie() == files.response_cookie;
}

// The request of a launcher's shutdown; true once its stream has ended.
bool AskToShutDown(const ServerRecord& server, int timeout_secs) {
  ConnectionFiles files;
  if (!ReadConnectionFiles(ServerDir(server.output_base), &files)) {
    return false;
  }
  grpc::ClientContext context;
  // Covers the whole stream, not just its opening, so a server that hangs cannot hold the loop
  // below for ever.
  context.set_deadline(SecondsFromNow(timeout_secs));
  command_server::RunRequest request;
  request.set_cookie(files.request_cookie);
  request.set_block_for_lock(false);
  request.set_client_description("pid=" + GetProcessIdAsString() +
                                 " (for shutdown)");
  request.add_arg("shutdown");
  std::unique_ptr<grpc::ClientReader<command_server::RunResponse>> reader(
      StubFor(files)->Run(&context, request));
  command_server::RunResponse response;
  // The output is dropped, but it has to be read to its end before Finish can give the status.
  while (reader->Read(&response)) {
  }
  return reader->Finish().ok();
}

// Whether the server's activity file still says idle, read afresh.
bool StillIdle(const ServerRecord& server) {
  std::string content;
  ServerActivity activity;
  return ReadServerFile(ServerDir(server.output_base), kServerActivityFile,
                        &content, 64) == SERVER_FILE_OK &&
         ParseServerActivity(content, server.pid, &activity) &&
         activity.state == STATE_IDLE;
}

// The workspace comes from a recorded command line and may hold control characters, which would
// otherwise reach the terminal.
std::string NameOf(const ServerRecord& server) {
  return tamso_util::EscapeControlCharacters(
      server.workspace.empty() ? server.output_base : server.workspace);
}

std::string OwnInstallKey(const std::string& self_path) {
  // Reads the key from our own archive; nothing is extracted.
  GetInstallBase("", self_path);
  return globals->install_md5;
}

// With a filter the text says "such", since servers that did not match may well be running.
std::string NoServer(const StartupOptions& options, bool filtered) {
  return std::string("No ") + (filtered ? "such " : "") + "server runs under " +
         tamso_util::EscapeControlCharacters(options.output_user_root) + ".\n";
}

// The text of the list.
std::string ListServers(const StartupOptions& options,
                        const std::vector<ServerRecord>& servers,
                        bool filtered) {
  // Sized before any thread starts and not resized afterwards. Each thread writes only its own
  // element, so no lock is needed and the references stay valid.
  std::vector<ListedServer> listed(servers.size());
  {
    std::vector<std::thread> pings;
    for (size_t i = 0; i < servers.size(); ++i) {
      listed[i].record = servers[i];
      // The index is captured by value because the loop changes it. Pinging in parallel keeps the
      // wait near one timeout instead of one per silent server.
      pings.emplace_back([&listed, i, &options] {
        listed[i].answers =
            Answers(listed[i].record, options.connect_timeout_secs);
      });
    }
    // Needed before the vector goes: destroying a thread that was not joined ends the program.
    for (std::thread& ping : pings) ping.join();
  }
  // Output to a pipe or file keeps the field format even when the list is empty; the sentence
  // about no servers is for a terminal only.
  if (!isatty(STDOUT_FILENO)) {
    return FormatServerFields(listed, WallClockMs());
  }
  return listed.empty() ? NoServer(options, filtered)
                        : FormatServerColumns(listed, WallClockMs());
}

// Stops them and returns what it did, server by server.
std::string StopSelected(const StartupOptions& options,
                         const std::vector<ServerRecord>& servers,
                         bool filtered) {
  std::string text;
  std::vector<ServerRecord> targets;
  // Held while they stop: no launcher sends one of them a command meanwhile.
  std::vector<TamsoLock> locks;
  for (const ServerRecord& server : servers) {
    TamsoLock lock;
    // A failed attempt matters only with --only_idle_servers. Otherwise the server is stopped even
    // while a launcher uses it.
    const bool locked = TryAcquireLock(server.output_base, &lock);
    if (options.only_idle_servers) {
      const char* why = nullptr;
      // Tested first, because StillIdle is false for such a server too and would give the wrong
      // reason. StillIdle comes after the lock: once that is held, no launcher can send a command
      // and make the answer stale.
      if (server.activity.state == STATE_UNKNOWN) {
        why = "it is of a release that does not tell whether it is idle";
      } else if (!locked) {
        why = "a launcher is using it";
      } else if (!StillIdle(server)) {
        why = "it is running a command";
      }
      if (why != nullptr) {
        text += "Left the server of " + NameOf(server) + " (pid " +
                ToString(server.pid) + ") running: " + why + ".\n";
        continue;
      }
    }
    targets.push_back(server);
    locks.push_back(std::move(lock));
  }
  // Looks at the selection, not at the targets: when every server was left running, the text
  // already says so.
  if (servers.empty()) {
    text += NoServer(options, filtered);
  }
  // Outcomes have the order of `targets`, so one index serves both below.
  std::vector<StopOutcome> outcomes =
      StopServers(targets, options.connect_timeout_secs);
  for (size_t i = 0; i < targets.size(); ++i) {
    text += (outcomes[i] == STOPPED ? "Stopped" : "Killed") +
            std::string(" the server of ") + NameOf(targets[i]) + " (pid " +
            ToString(targets[i].pid) + ")" +
            (outcomes[i] == STOPPED ? "" : ": it did not stop when asked") +
            ".\n";
  }
  return text;
}

// Waits for the lock that serialises making room for a server, a bounded
// time: a launcher stopped in the middle must not hold every start up.
TamsoLock LockServerSlots(const std::string& output_user_root) {
  TamsoLock slot;
  const std::string path =
      tamso_util::JoinPath(output_user_root, kServerSlotLock);
  // O_CREAT lets the first launcher make the file; a link in its place is refused.
  tamso_util::UniqueFd fd(
      open(path.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Here and on a timeout the caller gets a slot without a lock and goes on, so a start-up is
  // never refused for want of it.
  if (!fd.valid()) return slot;
  const uint64_t deadline = GetMillisecondsMonotonic() + kSlotWaitMs;
  // A blocking flock has no time limit, so it is tried every 50 ms, roughly 1200 times in the 60
  // seconds.
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (GetMillisecondsMonotonic() > deadline) return slot;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ownership passes to the slot. Were the descriptor closed on return, the flock would go with
  // it.
  slot.lock_fd = fd.Release();
  return slot;
}

}  // namespace

std::vector<StopOutcome> StopServers(const std::vector<ServerRecord>& servers,
                                     int timeout_secs) {
  // One after another, each with its own timeout. The results are ignored: whether the process is
  // gone is what counts, and a server may exit without ending its stream cleanly.
  for (const ServerRecord& server : servers) {
    AskToShutDown(server, timeout_secs);
  }
  // Starts after the last request, and is shared by all servers: a timeout of 10 gives them 10000
  // ms together.
  const uint64_t deadline = GetMillisecondsMonotonic() + timeout_secs * 1000;
  std::vector<bool> running(servers.size(), true);
  for (;;) {
    bool any = false;
    for (size_t i = 0; i < servers.size(); ++i) {
      // A server once seen gone is not looked at again. Every server is checked at least once,
      // even when the deadline has already passed.
      if (running[i]) running[i] = IsStillRunning(servers[i]);
      any = any || running[i];
    }
    if (!any || GetMillisecondsMonotonic() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<StopOutcome> outcomes;
  for (size_t i = 0; i < servers.size(); ++i) {
    // Checked again right before: a kill must never follow from a number
    // that has come to name another process.
    if (running[i] && IsStillRunning(servers[i])) {
      KillServerProcess(servers[i].pid);
      outcomes.push_back(KILLED);
    } else {
      // Includes a server that exited between the last look of the loop and the check above. One
      // outcome is added per server, in the order given.
      outcomes.push_back(STOPPED);
    }
  }
  return outcomes;
}

void ControlServersIfAsked(const StartupOptions& options,
                           const std::string& command,
                           const std::string& self_path) {
  const bool filtered =
      options.only_idle_servers || options.only_other_releases;
  // The way out for an ordinary command. The filters alone are an error, so that they are not
  // silently ignored.
  if (!options.list_servers && !options.stop_servers) {
    if (filtered) {
      tamso_util::die(COMMAND_LINE_ERROR,
                      "--only_idle_servers and --only_other_releases choose "
                      "the servers of --list_servers or --stop_servers.");
    }
    return;
  }
  if (options.list_servers && options.stop_servers) {
    tamso_util::die(COMMAND_LINE_ERROR,
                    "--list_servers and --stop_servers cannot be given "
                    "together.");
  }
  const char* action =
      options.list_servers ? "--list_servers" : "--stop_servers";
  // Otherwise the command would be dropped without a word, as the process exits at the end of this
  // function.
  if (!command.empty()) {
    tamso_util::die(COMMAND_LINE_ERROR,
                    "%s stands instead of a command, but the command '%s' "
                    "follows it.",
                    action,
                    tamso_util::EscapeControlCharacters(command).c_str());
  }

  std::vector<ServerRecord> servers;
  std::string error;
  if (!FindServers(options.output_user_root, &servers, &error)) {
    tamso_util::die(ENVIRONMENT_ERROR, "Error: %s.", error.c_str());
  }
  // Read only when the filter needs it, since it means opening our own archive.
  const std::string own_key =
      options.only_other_releases ? OwnInstallKey(self_path) : "";
  std::vector<ServerRecord> selected;
  for (const ServerRecord& server : servers) {
    // The stop tells which it leaves, and why.
    if (options.list_servers && options.only_idle_servers &&
        server.activity.state != STATE_IDLE) {
      continue;
    }
    // A server whose release is not known is not shown to be another one.
    if (options.only_other_releases &&
        (server.install_key.empty() || server.install_key == own_key)) {
      continue;
    }
    // With the own key "A" and --only_other_releases, servers with the keys "A" and "" are dropped
    // and one with "B" gets here.
    selected.push_back(server);
  }
  const std::string text = options.list_servers
                               ? ListServers(options, selected, filtered)
                               : StopSelected(options, selected, filtered);
  // A list that could not be written is no success (a reader that went away
  // ends us by SIGPIPE, like any program in a pipeline).
  if (tamso_util::WriteToStdOutErr(text.data(), text.size(), true) !=
      tamso_util::WRITE_OK) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "Cannot write to standard output");
  }
  // Ends the launcher here, so that no server is started after a list or a stop.
  exit(tamso_exit_code::SUCCESS);
}

// The lock has to outlast this call: until the new server has its PID file, FindServers does not
// count it, and a second launcher could take the same place.
TamsoLock ReserveServerSlot(const StartupOptions& options) {
  // Zero or less means no limit, and then no lock is taken.
  if (options.max_servers <= 0) return TamsoLock();
  TamsoLock slot = LockServerSlots(options.output_user_root);
  std::vector<ServerRecord> servers;
  std::string error;
  // The limit is no reason to fail a start-up, so the error is dropped and nothing is stopped.
  if (!FindServers(options.output_user_root, &servers, &error)) {
    return slot;
  }
  std::vector<ServerRecord> idle;
  int others = 0;
  for (const ServerRecord& server : servers) {
    // Our own is gone or about to be replaced; its lock is ours already,
    // and opening the file again would drop it.
    if (server.output_base == options.output_base) continue;
    // Busy servers and those of unknown state take up places too, but only idle ones may be
    // stopped.
    ++others;
    if (server.activity.state == STATE_IDLE) idle.push_back(server);
  }
  // The smallest since_ms is the longest idle, so that server goes first.
  std::sort(idle.begin(), idle.end(),
            [](const ServerRecord& a, const ServerRecord& b) {
              return a.activity.since_ms < b.activity.since_ms;
            });
  for (const ServerRecord& server : idle) {
    // Strictly less, to leave a place for the server about to start. With --max_servers=3 and four
    // others, two are stopped, and the new one makes three.
    if (others < options.max_servers) break;
    TamsoLock lock;
    // The lock comes first, so that no launcher can send a command between the idle check and the
    // stop. A server passed over here stays counted in `others`.
    if (!TryAcquireLock(server.output_base, &lock) || !StillIdle(server)) {
      continue;
    }
    StopServers({server}, options.connect_timeout_secs);
    // Holds whether it stopped or was killed.
    --others;
    fprintf(stderr,
            "INFO: Stopped the idle server of %s (pid %d) to keep within "
            "--max_servers=%d.\n",
            NameOf(server).c_str(), server.pid, options.max_servers);
  }
  // The limit is a soft one: when too few servers are idle, the user gets a warning and the start
  // goes on.
  if (others >= options.max_servers) {
    tamso_util::PrintWarning(
        "--max_servers=%d is reached and no other server is idle (%d "
        "running): starting this one all the same.",
        options.max_servers, others);
  }
  return slot;
}

}  // namespace tamso
