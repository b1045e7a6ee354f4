#ifndef VELTO_SRC_MAIN_CPP_GRPC_TAMSO_SERVER_H_
#define VELTO_SRC_MAIN_CPP_GRPC_TAMSO_SERVER_H_

#include <memory>
#include <mutex>
#include <string>

#include "src/main/cpp/tamso_server.h"
#include "src/main/cpp/util/file.h"
#include "src/main/protobuf/command_server.grpc.pb.h"

struct gpr_log_func_args;

namespace tamso {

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

// Discards the gRPC library's own log output.
void null_grpc_log_function(gpr_log_func_args* args);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_GRPC_TAMSO_SERVER_H_
