package com.strovan.velto.server;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * The log lines of the request path, written by a thread of their own so that no request waits
 * for the log file. Each record is made on the caller's thread (its time, its thread, its source
 * named by the caller rather than found by walking the stack), and the lines are written in the
 * order they were made.
 */
final class BackgroundLog {
  /** How long a caller waits for its line before it goes on without: a log on a hung disk. */
  private static final long WAIT_MILLIS = 5000;

  private final Logger logger;
  private final ExecutorService writer =
      Executors.newSingleThreadExecutor(
          runnable -> {
            Thread thread = new Thread(runnable, "log-writer");
            thread.setDaemon(true);
            return thread;
          });

  BackgroundLog(Class<?> source) {
    this.logger = Logger.getLogger(source.getName());
  }

  /** Logs at INFO; the future is done once the line is written. */
  Future<?> info(String sourceMethod, String message) {
    return log(Level.INFO, sourceMethod, message);
  }

  Future<?> warning(String sourceMethod, String message) {
    return log(Level.WARNING, sourceMethod, message);
  }

  private Future<?> log(Level level, String sourceMethod, String message) {
    if (!logger.isLoggable(level)) {
      return CompletableFuture.completedFuture(null);
    }
    LogRecord record = new LogRecord(level, message);
    record.setLoggerName(logger.getName());
    record.setSourceClassName(logger.getName());
    record.setSourceMethodName(sourceMethod);
    try {
      return writer.submit(() -> logger.log(record));
    } catch (RejectedExecutionException e) {
      logger.log(record); // Closed: the caller writes its own line.
      return CompletableFuture.completedFuture(null);
    }
  }

  /** Waits until a line is written, but not for long. */
  static void await(Future<?> written) {
    try {
      written.get(WAIT_MILLIS, TimeUnit.MILLISECONDS);
    } catch (ExecutionException | TimeoutException e) {
      // Written later, or not at all; the command goes on either way.
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /** Writes the lines made so far; the lines made later are written by their callers. */
  void close() {
    writer.shutdown();
    try {
      writer.awaitTermination(10, TimeUnit.SECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }
}
