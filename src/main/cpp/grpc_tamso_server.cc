/*
 * Talks to the server over gRPC: Connect finds and checks a running server, Communicate runs one
 * command and relays its output, and KillRunningServer shuts it down. Connect has to succeed
 * before any of the others, which assert connected_. During Communicate a second thread sends
 * cancellations, fed by one-byte messages through a pipe, so that Cancel need not wait for an RPC.
 * The two threads share command_id_ under a mutex. When a stream ends without a usable result, the
 * exit code comes from a file in the output base.
 */
#include "src/main/cpp/grpc_tamso_server.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/jvm_command_line.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/server_channel.h"
#include "src/main/cpp/server_files.h"
#include "src/main/cpp/signal_handler.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_server.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/main/cpp/tamso_util_lock.h"
#include "src/main/cpp/tamso_util_process.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/scoped_thread.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/protobuf/command_server.grpc.pb.h"
#include "src/main/protobuf/command_server.pb.h"

namespace tamso {

using command_server::CancelRequest;
using command_server::CancelResponse;
using command_server::CommandServer;
using command_server::PingRequest;
using command_server::PingResponse;
using command_server::RunRequest;
using command_server::RunResponse;
using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::INTERNAL_ERROR;

TamsoServer* tamso_server = nullptr;

namespace {

// Also bounds how long Communicate can be held up at its end, since it joins the thread that makes
// this call.
const int kCancelTimeoutSecs = 10;

// The custom exit-code lines keep the driver's log source.
#define DRIVER_LOG_INFO() TAMSO_LOG_AT(INFO, "src/main/cpp/tamso", __LINE__)

// gRPC takes a deadline as a point in time, not as a duration.
std::chrono::system_clock::time_point SecondsFromNow(int secs) {
  return std::chrono::system_clock::now() + std::chrono::seconds(secs);
}

}  // namespace

void null_grpc_log_function(gpr_log_func_args* /* args */) {}

// Needs tamso_server to be set and connected, as Cancel asserts.
void CancelServer() { tamso_server->Cancel(); }

// The lock is kept in output_base_lock_ until Communicate moves it out and releases it.
uint64_t TamsoServer::AcquireLock() {
  const StartupOptions* options = globals->options;
  return tamso::AcquireLock(options->output_base, options->batch,
                            options->block_for_lock, &output_base_lock_);
}

// The pipe is made here, before a cancel thread exists, and serves every later Communicate.
GrpcTamsoServer::GrpcTamsoServer(int connect_timeout_secs)
    : connect_timeout_secs_(connect_timeout_secs) {
  connected_ = false;
  gpr_set_log_function(null_grpc_log_function);
  cancel_pipe_.reset(tamso_util::CreatePipe());
  if (!cancel_pipe_) {
    tamso_util::pdie(ENVIRONMENT_ERROR, "Couldn't create pipe");
  }
}

GrpcTamsoServer::~GrpcTamsoServer() {}

// The cookies work both ways: the request carries the one the server expects, and the reply must
// carry the other, so a different process answering on the same port is not taken for the server.
bool GrpcTamsoServer::TryConnect(CommandServer::Stub* stub) {
  grpc::ClientContext context;
  context.set_deadline(SecondsFromNow(connect_timeout_secs_));

  PingRequest request;
  request.set_cookie(request_cookie_);
  PingResponse response;

  debug_log("Trying to connect to server (timeout: %d secs)...",
            connect_timeout_secs_);
  grpc::Status status = stub->Ping(&context, request, &response);
  if (!status.ok() || response.cookie() != response_cookie_) {
    debug_log("Connection to server failed: %s",
              status.error_message().c_str());
    return false;
  }
  return true;
}

// Goes from the cheap checks to the costly one: connection files, pid, process, then a ping. False
// means that there is no usable server; connected_ and the recorded pid change only on success.
bool GrpcTamsoServer::Connect() {
  TAMSO_ASSERT(!connected_);
  const StartupOptions* options = globals->options;
  const std::string server_dir = ServerDir(options->output_base);

  // Files that someone else could have planted count as missing: no server.
  ConnectionFiles files;
  if (!ReadConnectionFiles(server_dir, &files)) {
    return false;
  }
  const std::string& port = files.address;
  // Set before the ping because TryConnect reads both cookies from the members.
  request_cookie_ = std::move(files.request_cookie);
  response_cookie_ = std::move(files.response_cookie);

  int server_pid = GetServerPid(server_dir);
  if (server_pid < 0) {
    return false;
  }
  if (!VerifyServerProcess(server_pid, options->output_base,
                           options->install_base)) {
    return false;
  }

  std::shared_ptr<grpc::Channel> channel = CreateServerChannel(port);
  std::unique_ptr<CommandServer::Stub> stub = CommandServer::NewStub(channel);
  if (!TryConnect(stub.get())) {
    return false;
  }

  stub_ = std::move(stub);
  connected_ = true;
  globals->server_pid = server_pid;
  return true;
}

// Drops the stub and the cookies so that Connect can start over; the pid in globals stays as it
// was.
void GrpcTamsoServer::Disconnect() {
  TAMSO_ASSERT(connected_);
  stub_.reset();
  request_cookie_.clear();
  response_cookie_.clear();
  connected_ = false;
}

// A single byte cannot be written in part, so messages from different threads stay whole and
// arrive in the order written.
void GrpcTamsoServer::SendAction(CancelThreadAction action) {
  char msg = action;
  if (!cancel_pipe_->Send(&msg, 1)) {
    SigPrintf("\nCould not interrupt server (cannot write to client pipe)\n\n");
  }
}

void GrpcTamsoServer::Cancel() {
  TAMSO_ASSERT(connected_);
  SendAction(CANCEL_COMMAND);
}

// Runs on the cancel thread. The mutex is held through the RPC, and a failure is only reported:
// Communicate goes on reading until the stream ends.
void GrpcTamsoServer::SendCancelMessage() {
  std::lock_guard<std::mutex> lock(command_id_mutex_);

  CancelRequest request;
  request.set_cookie(request_cookie_);
  request.set_command_id(command_id_);
  grpc::ClientContext context;
  context.set_deadline(SecondsFromNow(kCancelTimeoutSecs));
  CancelResponse response;

  grpc::Status status = stub_->Cancel(&context, request, &response);
  if (!status.ok()) {
    fprintf(stderr, "\nCould not interrupt server (%s)\n\n",
            status.error_message().c_str());
  }
}

// Turns pipe bytes into cancel RPCs. A cancel that comes before the command id sets
// cancel_pending, and COMMAND_ID_KNOWN then sends it once; later cancels go out at once.
void GrpcTamsoServer::CancelThread() {
  bool running = true;
  bool cancel_pending = false;
  bool command_id_known = false;
  while (running) {
    char buf;
    int error;
    int bytes_read = cancel_pipe_->Receive(&buf, 1, &error);
    if (bytes_read < 0 && error == tamso_util::READ_INTERRUPTED) {
      continue;
    }
    // This covers a closed pipe (0 bytes) as well as a read error; without the pipe the thread
    // could no longer be told to stop.
    if (bytes_read != 1) {
      tamso_util::pdie(INTERNAL_ERROR, "Cannot communicate with cancel thread");
    }

    switch (buf) {
      case STOP_THREAD:
        // Bytes are handled in order, so a cancel queued before the stop is dealt with first. One
        // still waiting for a command id is dropped.
        running = false;
        break;
      case CANCEL_COMMAND:
        if (command_id_known) {
          SendCancelMessage();
        } else {
          // Held back until the server tells us which command to cancel.
          cancel_pending = true;
        }
        break;
      case COMMAND_ID_KNOWN:
        command_id_known = true;
        if (cancel_pending) {
          SendCancelMessage();
          cancel_pending = false;
        }
        break;
      default:
        break;
    }
  }
}

// Sends the command, then relays the stream until the server ends it. The result is the server's
// exit code only if the stream closed cleanly, an exit code came and all output could be written.
unsigned int GrpcTamsoServer::Communicate() {
  TAMSO_ASSERT(connected_);
  // Released once the server has the request, and on any way out before.
  TamsoLock lock = std::move(output_base_lock_);
  const StartupOptions* options = globals->options;
  const OptionProcessor* option_processor = globals->option_processor;

  std::vector<std::string> arg_vector;
  const std::string& command = option_processor->GetCommand();
  // Without a command there is nothing for logging arguments to belong to, so they are added only
  // after one.
  if (!command.empty()) {
    arg_vector.push_back(command);
    AddLoggingArgs(&arg_vector);
  }
  option_processor->GetCommandArguments(&arg_vector);

  RunRequest request;
  request.set_cookie(request_cookie_);
  request.set_block_for_lock(options->block_for_lock);
  request.set_client_description("pid=" + GetProcessIdAsString());
  for (const std::string& arg : arg_vector) {
    request.add_arg(arg);
  }
  if (options->invocation_policy && !options->invocation_policy->empty()) {
    request.set_invocation_policy(*options->invocation_policy);
  }

  // The context must outlive the reader, hence its place before it.
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<RunResponse>> reader(
      stub_->Run(&context, request));

  // The server has the request; other launchers may go ahead.
  ReleaseLock(&lock);

  // Stopped and joined on every return, also one added later.
  tamso_util::ScopedThread cancel_thread([this] { CancelThread(); },
                                         [this] { SendAction(STOP_THREAD); });

  bool command_id_set = false;
  bool pipe_broken = false;
  // Returned only when finished is set, so -1 never passes for the server's answer.
  int exit_code = -1;
  bool finished = false;
  bool finished_warning_emitted = false;

  RunResponse response;
  while (reader->Read(&response)) {
    if (finished && !finished_warning_emitted) {
      fprintf(stderr, "\nServer returned messages after reporting exit code\n");
      finished_warning_emitted = true;
    }

    if (response.cookie() != response_cookie_) {
      fprintf(stderr, "\nServer response cookie invalid, exiting\n");
      // The cancel thread was declared after the context and the reader, so this return joins it
      // before they are destroyed.
      return INTERNAL_ERROR;
    }

    if (response.finished()) {
      exit_code = response.exit_code();
      // Reading goes on after this, because the stream has to be drained before Finish can give
      // its status.
      finished = true;
    }

    // Output that cannot be written (a closed reader, a full disk) is as
    // lost as with a broken pipe; carrying on would report a success.
    const char* broken_pipe_name = nullptr;
    if (!response.standard_output().empty()) {
      const std::string& out = response.standard_output();
      if (tamso_util::WriteToStdOutErr(out.data(), out.size(), true) !=
          tamso_util::WRITE_OK) {
        broken_pipe_name = "standard output";
      }
    }
    if (!response.standard_error().empty()) {
      const std::string& err = response.standard_error();
      if (tamso_util::WriteToStdOutErr(err.data(), err.size(), false) !=
          tamso_util::WRITE_OK) {
        broken_pipe_name = "standard error";
      }
    }
    // Cancels once only, then keeps reading so that the server can end the command. If this same
    // response brings the first command id, the cancel byte goes ahead of COMMAND_ID_KNOWN and is
    // held back until that arrives.
    if (broken_pipe_name != nullptr && !pipe_broken) {
      pipe_broken = true;
      fprintf(stderr, "\nCannot write to %s; exiting...\n\n", broken_pipe_name);
      Cancel();
    }

    if (!command_id_set && !response.command_id().empty()) {
      std::lock_guard<std::mutex> lock(command_id_mutex_);
      command_id_ = response.command_id();
      command_id_set = true;
      // The id is stored before the byte is sent, so the cancel thread cannot act on an empty one;
      // it waits on the mutex until this block ends.
      SendAction(COMMAND_ID_KNOWN);
    }
  }

  // Joined before the outcome is judged, so a cancel RPC still under way finishes, or times out,
  // first.
  cancel_thread.StopAndJoin();

  grpc::Status status = reader->Finish();
  // A failed status outweighs an exit code that was already received.
  if (!status.ok()) {
    fprintf(stderr,
            "\nServer terminated abruptly (error code: %d, error message: "
            "'%s', log file: '%s')\n\n",
            status.error_code(), status.error_message().c_str(),
            globals->jvm_log_file.c_str());
    return GetExitCodeForAbruptExit(*globals);
  }
  if (!finished) {
    fprintf(stderr,
            "\nServer finished RPC without an explicit exit code (log file: "
            "'%s')\n\n",
            globals->jvm_log_file.c_str());
    return GetExitCodeForAbruptExit(*globals);
  }
  if (pipe_broken) {
    return ENVIRONMENT_ERROR;
  }
  return static_cast<unsigned int>(exit_code);
}

// Runs "shutdown" as an ordinary command, without a cancel thread, and discards its output and
// exit code.
void GrpcTamsoServer::KillRunningServer() {
  TAMSO_ASSERT(connected_);
  const StartupOptions* options = globals->options;

  RunRequest request;
  request.set_cookie(request_cookie_);
  request.set_block_for_lock(options->block_for_lock);
  request.set_client_description("pid=" + GetProcessIdAsString() +
                                 " (for shutdown)");
  request.add_arg("shutdown");

  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<RunResponse>> reader(
      stub_->Run(&context, request));
  RunResponse response;
  while (reader->Read(&response)) {
  }
  // Only the end of the stream matters; its status is of no interest.
  reader->Finish();

  // The server may linger after ending the stream; make sure it is gone.
  if (globals->server_pid > 0 &&
      VerifyServerProcess(globals->server_pid, options->output_base,
                          options->install_base)) {
    KillServerProcess(globals->server_pid);
  }

  // Lets Connect be called again, which asserts that there is no connection.
  connected_ = false;
}

// Uses up the exit code that a server left in the output base. Each failure on the way gives
// INTERNAL_ERROR.
int GetExitCodeForAbruptExit(const GlobalVariables& globals) {
  DRIVER_LOG_INFO() << "Looking for a custom exit-code.";
  std::string filename =
      tamso_util::JoinPath(globals.options->output_base, kCustomExitCodeFile);
  std::string content;
  if (!tamso_util::ReadFile(filename, &content, 0)) {
    DRIVER_LOG_INFO() << "Unable to read the custom exit-code file. "
                      << "Exiting with an INTERNAL_ERROR.";
    return INTERNAL_ERROR;
  }
  // Removed before its content is parsed, so that neither a good code nor an unreadable one is
  // picked up by a later run. If it cannot be removed, the code is not used.
  if (!tamso_util::UnlinkPath(filename)) {
    DRIVER_LOG_INFO() << "Unable to delete the custom exit-code file. "
                      << "Exiting with an INTERNAL_ERROR.";
    return INTERNAL_ERROR;
  }
  int custom_exit_code;
  if (!tamso_util::safe_strto32(content, &custom_exit_code)) {
    DRIVER_LOG_INFO() << "Content of custom exit-code file not an int: "
                      << content << "Exiting with an INTERNAL_ERROR.";
    return INTERNAL_ERROR;
  }
  DRIVER_LOG_INFO() << "Read exit code " << custom_exit_code
                    << " from custom exit-code file. Exiting accordingly.";
  return custom_exit_code;
}

}  // namespace tamso
