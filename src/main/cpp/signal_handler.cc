#include "src/main/cpp/signal_handler.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_util_identity.h"
#include "src/main/cpp/util/exit_code.h"

namespace tamso {

SignalHandler SignalHandler::INSTANCE;

volatile sig_atomic_t signal_handler_received_signal = 0;

void SigPrintf(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int r = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (r < 0) {
    return;
  }
  size_t len = static_cast<size_t>(r);
  if (len > sizeof buf - 1) {
    len = sizeof buf - 1;
  }
  if (write(STDERR_FILENO, buf, len) < 0) {
    // Nowhere left to report it.
  }
}

// Runs on whichever thread the signal lands on; apart from the third
// interrupt it only writes and sends signals.
void handler(int signum) {
  int saved_errno = errno;
  // Two threads may take a SIGINT each at the same moment.
  static std::atomic<int> sigint_count(0);

  GlobalVariables* globals = SignalHandler::Get().GetGlobals();
  const char* product_name = globals->options->product_name.c_str();

  switch (signum) {
    case SIGINT:
      if (++sigint_count > 2) {
        SigPrintf("\n%s caught third interrupt signal; killed.\n\n",
                  product_name);
        // A pid of 0 or less would make killpg hit our own group or worse.
        if (globals->server_pid > 0) {
          KillServerProcess(globals->server_pid);
        }
        _exit(tamso_exit_code::GENERIC_FAILURE);
      }
      SigPrintf("\n%s caught interrupt signal; shutting down.\n\n",
                product_name);
      SignalHandler::Get().CancelServer();
      break;
    case SIGTERM:
      SigPrintf("\n%s caught terminate signal; shutting down.\n\n",
                product_name);
      SignalHandler::Get().CancelServer();
      break;
    case SIGPIPE:
      signal_handler_received_signal = SIGPIPE;
      break;
    case SIGQUIT:
      SigPrintf("\nSending SIGQUIT to JVM process %d (see %s).\n\n",
                globals->server_pid, globals->jvm_log_file.c_str());
      // kill(-1) would reach every process we may signal.
      if (globals->server_pid > 0) {
        kill(globals->server_pid, SIGQUIT);
      }
      break;
  }

  errno = saved_errno;
}

void SignalHandler::Install(GlobalVariables* globals, Callback cancel_server) {
  globals_ = globals;
  cancel_server_ = cancel_server;

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  signal(SIGINT, handler);
  signal(SIGTERM, handler);
  signal(SIGPIPE, handler);
  signal(SIGQUIT, handler);
}

void SignalHandler::PropagateSignalOrExit(int exit_code) {
  if (signal_handler_received_signal) {
    int sig = signal_handler_received_signal;
    signal(sig, SIG_DFL);
    raise(sig);
    exit(tamso_exit_code::GENERIC_FAILURE);
  }
  exit(exit_code);
}

}  // namespace tamso
