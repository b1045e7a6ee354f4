package com.strovan.velto.server;

import java.io.IOException;
import java.nio.file.Path;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * What happens when the server cannot go on: the exit code is left in the output base for the
 * launcher, whose stream then ends without one, and the process halts at once.
 */
final class FatalErrors {
  private static final Logger logger = Logger.getLogger(FatalErrors.class.getName());

  /** Ends the process; replaced in tests. */
  interface Terminator {
    void halt(int code);
  }

  private final Path outputBase;
  private final Terminator terminator;

  /** @param outputBase where to leave the exit code; null when no launcher waits for it */
  FatalErrors(Path outputBase, Terminator terminator) {
    this.outputBase = outputBase;
    this.terminator = terminator;
  }

  static int exitCodeFor(Throwable error) {
    for (Throwable t = error; t != null; t = t.getCause()) {
      if (t instanceof OutOfMemoryError) {
        return ExitCodes.OOM;
      }
    }
    return ExitCodes.INTERNAL_ERROR;
  }

  void handle(Thread thread, Throwable error) {
    int code = exitCodeFor(error);
    try {
      if (outputBase != null) {
        ConnectionFiles.writeAtomically(
            outputBase.resolve(ConnectionFiles.ABRUPT_EXIT_CODE), Integer.toString(code));
      }
    } catch (IOException | RuntimeException e) {
      // Nothing more can be done; the launcher falls back to its own internal-error code.
    } finally {
      try {
        logger.log(Level.SEVERE, "Fatal error in thread " + thread.getName() + ", exiting", error);
        System.err.println("FATAL: server crashed in thread " + thread.getName() + ": " + error);
        error.printStackTrace();
      } catch (Throwable ignored) {
        // Logging must not keep the process alive, e.g. when memory is exhausted.
      }
      terminator.halt(code);
    }
  }
}
