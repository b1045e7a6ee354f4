package com.strovan.velto.server;

/**
 * The cancellation state of one running command, shared by the thread running it and whoever
 * cancels it (a Cancel request, the client going away, the server shutting down).
 */
final class CommandContext {
  private final String id;
  private volatile boolean cancelled;
  private volatile Thread worker;

  CommandContext(String id) {
    this.id = id;
  }

  String id() {
    return id;
  }

  /** Binds the context to the thread that runs the command, so that a cancel can wake it. */
  void attach(Thread thread) {
    worker = thread;
    if (cancelled) {
      thread.interrupt();
    }
  }

  void cancel() {
    cancelled = true;
    Thread thread = worker;
    if (thread != null) {
      thread.interrupt();
    }
  }

  boolean isCancelled() {
    return cancelled;
  }
}
