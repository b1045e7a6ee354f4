package com.strovan.velto.server;

/**
 * The cancellation state of one running command, shared by the thread running it and whoever
 * cancels it (a Cancel request, the client going away, the server shutting down).
 */
final class CommandContext {
  private final String id;
  private volatile boolean cancelled;
  private Thread worker; // guarded by this

  CommandContext(String id) {
    this.id = id;
  }

  String id() {
    return id;
  }

  /** Binds the context to the thread that runs the command, so that a cancel can wake it. */
  synchronized void attach(Thread thread) {
    worker = thread;
    if (cancelled) {
      thread.interrupt();
    }
  }

  /**
   * Unbinds the thread once the command is done: it goes on to run other commands, which a late
   * cancel of this one must not interrupt.
   */
  synchronized void detach() {
    worker = null;
  }

  void cancel() {
    cancelled = true;
    synchronized (this) {
      if (worker != null) {
        worker.interrupt();
      }
    }
  }

  boolean isCancelled() {
    return cancelled;
  }
}
