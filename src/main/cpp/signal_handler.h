#ifndef VELTO_SRC_MAIN_CPP_SIGNAL_HANDLER_H_
#define VELTO_SRC_MAIN_CPP_SIGNAL_HANDLER_H_

#include <csignal>

namespace tamso {

struct GlobalVariables;

// Handles SIGINT, SIGTERM, SIGPIPE and SIGQUIT while the server runs a
// command: interrupts become cancellations, the third SIGINT kills the
// server, SIGQUIT goes to the server, SIGPIPE is re-raised at exit.
class SignalHandler {
 public:
  typedef void (*Callback)();

  static SignalHandler& Get() { return INSTANCE; }

  // Stores the state and the cancellation callback, unblocks every signal
  // and installs the handler. Called once, right before Communicate.
  void Install(GlobalVariables* globals, Callback cancel_server);

  // Exits with exit_code, or dies of a signal remembered by the handler.
  [[noreturn]] void PropagateSignalOrExit(int exit_code);

  GlobalVariables* GetGlobals() const { return globals_; }
  void CancelServer() { cancel_server_(); }

 private:
  static SignalHandler INSTANCE;

  SignalHandler() : globals_(nullptr), cancel_server_(nullptr) {}

  GlobalVariables* globals_;
  Callback cancel_server_;
};

// A signal to re-raise at exit (SIGPIPE), 0 for none.
extern volatile sig_atomic_t signal_handler_received_signal;

// printf into a 1024-byte stack buffer, then one write(2) to standard error;
// longer messages are cut to 1023 characters. Async-signal-safe as far as
// the format's conversions are (%s and %d).
void SigPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_SIGNAL_HANDLER_H_
