#ifndef VELTO_SRC_MAIN_CPP_TAMSO_SERVER_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_SERVER_H_

#include <cstdint>

#include "src/main/cpp/tamso_util_lock.h"

namespace tamso {

struct GlobalVariables;

// The launcher's view of the server: one object per run. Its one
// implementation, GrpcTamsoServer, and everything gRPC are in
// grpc_tamso_server.h.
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

// The one connection of this run. Set once by Main, never freed.
extern TamsoServer* tamso_server;

// The signal handler's cancellation callback: Cancel() on tamso_server.
void CancelServer();

// The exit code after a command's stream ended without one: the content of
// the output base's "exit_code_to_use_on_abrupt_exit" (consumed), or
// INTERNAL_ERROR when it is missing or not a number.
int GetExitCodeForAbruptExit(const GlobalVariables& globals);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_SERVER_H_
