#ifndef VELTO_SRC_MAIN_CPP_TAMSO_SERVER_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_SERVER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/main/cpp/tamso_util_platform.h"
#include "src/main/cpp/util/file.h"
#include "src/main/protobuf/command_server.grpc.pb.h"

struct gpr_log_func_args;

namespace tamso {

struct GlobalVariables;

// The launcher's view of the server: one object per run.
class TamsoServer {
 public:
  virtual ~TamsoServer() {}

  // Takes the output-base lock; returns the milliseconds spent waiting.
  uint64_t AcquireLock();

  // True while a verified connection to a live server is held.
  bool Connected() const { return connected_; }

  // One connection attempt; fails quietly. Requires !Connected().
  virtual bool Connect() = 0;
  // Forgets the server. Requires Connected().
  virtual void Disconnect() = 0;
  // Runs the command and streams its output; returns the launcher's exit
  // code. Releases the output-base lock once the server has the request.
  // Requires Connected().
  virtual unsigned int Communicate() = 0;
  // Asks the server to shut down, then kills its process group.
  // Requires Connected().
  virtual void KillRunningServer() = 0;
  // Asks for the running command to be cancelled; safe in a signal handler.
  // Requires Connected().
  virtual void Cancel() = 0;

 protected:
  TamsoLock output_base_lock_;
  bool connected_;
};

// The connection over gRPC, with a cancel thread during Communicate.
class GrpcTamsoServer : public TamsoServer {
 public:
  explicit GrpcTamsoServer(int connect_timeout_secs);
  ~GrpcTamsoServer() override;

  bool Connect() override;
  void Disconnect() override;
  unsigned int Communicate() override;
  void KillRunningServer() override;
  void Cancel() override;

 private:
  // One-byte messages to the cancel thread; the byte is the value.
  enum CancelThreadAction : char {
    NO_ACTION = 0,
    STOP_THREAD = 1,
    CANCEL_COMMAND = 2,
    COMMAND_ID_KNOWN = 3,
  };

  bool TryConnect(command_server::CommandServer::Stub* stub);
  void CancelThread();
  void SendCancelMessage();
  void SendAction(CancelThreadAction action);

  std::unique_ptr<command_server::CommandServer::Stub> stub_;
  std::string request_cookie_;
  std::string response_cookie_;
  std::string command_id_;
  std::mutex command_id_mutex_;
  int connect_timeout_secs_;
  std::unique_ptr<tamso_util::IPipe> cancel_pipe_;
};

// The one connection of this run. Set once by Main, never freed.
extern TamsoServer* tamso_server;

// The signal handler's cancellation callback: Cancel() on tamso_server.
void CancelServer();

// Discards the gRPC library's own log output.
void null_grpc_log_function(gpr_log_func_args* args);

// The exit code after a command's stream ended without one: the content of
// the output base's "exit_code_to_use_on_abrupt_exit" (consumed), or
// INTERNAL_ERROR when it is missing or not a number.
int GetExitCodeForAbruptExit(const GlobalVariables& globals);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_SERVER_H_
