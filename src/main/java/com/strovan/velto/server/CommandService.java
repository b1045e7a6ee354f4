package com.strovan.velto.server;

import com.strovan.velto.server.grpc.CommandProtos.CancelRequest;
import com.strovan.velto.server.grpc.CommandProtos.CancelResponse;
import com.strovan.velto.server.grpc.CommandProtos.PingRequest;
import com.strovan.velto.server.grpc.CommandProtos.PingResponse;
import com.strovan.velto.server.grpc.CommandProtos.RunRequest;
import com.strovan.velto.server.grpc.CommandProtos.RunResponse;
import com.strovan.velto.server.grpc.CommandServerGrpc;
import io.grpc.Status;
import io.grpc.stub.ServerCallStreamObserver;
import io.grpc.stub.StreamObserver;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Future;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/** The command protocol's server side: cookies, command ids, streaming, cancellation. */
final class CommandService extends CommandServerGrpc.CommandServerImplBase {
  private final BackgroundLog log = new BackgroundLog(CommandService.class);

  /** What the service needs from the process around it. */
  interface Lifecycle {
    /**
     * Admits a request and counts it as activity, in one decision with the idle timer's: false
     * once the server is stopping. An admitted command runs until {@link #commandEnded}.
     */
    boolean admit(boolean command);

    void commandEnded();

    /** Stops the server; from then on nothing is admitted. */
    void shutdown(String reason);

    /** Whether the server is stopping: what the warm-up's commands ask instead of admit. */
    boolean isShuttingDown();
  }

  private final byte[] requestCookie;
  private final String responseCookie;
  private final Commands commands;
  private final Lifecycle lifecycle;
  private final Map<String, CommandContext> running = new ConcurrentHashMap<>();
  /**
   * Command ids: unique among this server's commands by their number, and unlike an earlier
   * server's, whose launcher may still send a Cancel to the same address, by the prefix.
   */
  private final String idPrefix = Long.toHexString(ThreadLocalRandom.current().nextLong()) + "-";
  private final AtomicLong commandCount = new AtomicLong();
  /**
   * The threads that run commands: one is kept, and one that ran a command runs the next, so
   * that a command does not wait for a thread to be made. Commands may block (sleep), so the
   * pool grows with the commands running at once.
   */
  private final ThreadPoolExecutor workers =
      new ThreadPoolExecutor(
          1,
          Integer.MAX_VALUE,
          60,
          TimeUnit.SECONDS,
          new SynchronousQueue<>(),
          runnable -> {
            Thread thread = new Thread(runnable, "command");
            thread.setDaemon(true);
            return thread;
          });

  CommandService(
      String requestCookie, String responseCookie, Commands commands, Lifecycle lifecycle) {
    this.requestCookie = requestCookie.getBytes(StandardCharsets.UTF_8);
    this.responseCookie = responseCookie;
    this.commands = commands;
    this.lifecycle = lifecycle;
  }

  private boolean authorized(String cookie) {
    // Constant time, so that the cookie cannot be guessed a byte at a time.
    return MessageDigest.isEqual(requestCookie, cookie.getBytes(StandardCharsets.UTF_8));
  }

  private static <T> void refuseStopping(StreamObserver<T> observer) {
    observer.onError(
        Status.UNAVAILABLE.withDescription("The server is shutting down").asRuntimeException());
  }

  private <T> void refuse(StreamObserver<T> observer, String method) {
    log.warning("refuse", method + " request with a wrong cookie refused");
    observer.onError(
        Status.PERMISSION_DENIED.withDescription("Invalid request cookie").asRuntimeException());
  }

  @Override
  public void ping(PingRequest request, StreamObserver<PingResponse> observer) {
    if (!authorized(request.getCookie())) {
      refuse(observer, "Ping");
      return;
    }
    // A launcher that gets an answer sends its command next: a stopping server must not answer.
    if (!lifecycle.admit(false)) {
      refuseStopping(observer);
      return;
    }
    observer.onNext(PingResponse.newBuilder().setCookie(responseCookie).build());
    observer.onCompleted();
  }

  @Override
  public void cancel(CancelRequest request, StreamObserver<CancelResponse> observer) {
    if (!authorized(request.getCookie())) {
      refuse(observer, "Cancel");
      return;
    }
    // Commands still running while the server stops can be cancelled all the same.
    lifecycle.admit(false);
    CommandContext context = running.get(request.getCommandId());
    if (context != null) {
      log.info("cancel", "Cancelling command " + request.getCommandId());
      context.cancel();
    } else {
      // It may have just ended; nothing to do.
      log.info("cancel", "Cancel for command " + request.getCommandId() + ", which is not running");
    }
    observer.onNext(CancelResponse.newBuilder().setCookie(responseCookie).build());
    observer.onCompleted();
  }

  @Override
  public void run(RunRequest request, StreamObserver<RunResponse> observer) {
    if (!authorized(request.getCookie())) {
      refuse(observer, "Run");
      return;
    }
    List<String> argv = new ArrayList<>(request.getArgCount());
    for (int i = 0; i < request.getArgCount(); i++) {
      argv.add(request.getArg(i).toString(StandardCharsets.ISO_8859_1));
    }
    CommandRequest parsed = CommandRequest.parse(argv);
    // The server's own warm-up: the same road as a launcher's command, but no activity that
    // keeps an idle server alive, not counted as running, and not in the log.
    boolean warmup = Warmup.CLIENT.equals(request.getClientDescription());
    CommandContext context = new CommandContext(idPrefix + commandCount.incrementAndGet());
    ServerCallStreamObserver<RunResponse> call = (ServerCallStreamObserver<RunResponse>) observer;
    StreamOutput output = new StreamOutput(call, responseCookie, context);
    call.setOnReadyHandler(output::onReady);
    call.setOnCancelHandler(output::onCancel);

    synchronized (this) {
      if (warmup ? lifecycle.isShuttingDown() : !lifecycle.admit(true)) {
        refuseStopping(observer);
        return;
      }
      // Under the same lock as cancelAll, so that a stopping server cancels every command it took.
      running.put(context.id(), context);
    }
    Future<?> logged =
        warmup
            ? null
            : log.info(
                "run",
                "Command "
                    + context.id()
                    + " '"
                    + parsed.command
                    + "' from "
                    + request.getClientDescription()
                    + " with "
                    + parsed.args.size()
                    + " argument(s)"
                    + (parsed.bookkeeping.containsKey("restart_reason")
                        ? ", server started for it: " + parsed.bookkeeping.get("restart_reason")
                        : ""));
    output.sendCommandId();
    workers.execute(() -> execute(parsed, context, output, logged));
  }

  /** @param logged the command's line in the log, being written; null for the warm-up's */
  private void execute(
      CommandRequest request, CommandContext context, StreamOutput output, Future<?> logged) {
    Thread thread = Thread.currentThread();
    // Named for the command while it runs, so that a fatal error says whose it was.
    thread.setName("command-" + context.id());
    context.attach(thread);
    // An exception escaping a command is a bug in the server: it reaches the fatal-error
    // handler, which leaves the exit code for the launcher and stops the process.
    int exitCode = commands.run(request, context, output);
    context.detach();
    // A cancel that came too late is this command's, not the next one's on this thread.
    Thread.interrupted();
    thread.setName("command");
    if (logged != null) {
      // Whoever reads the log once the launcher is done finds the command there.
      BackgroundLog.await(logged);
    }
    if (request.command.equals("shutdown") && exitCode == ExitCodes.SUCCESS) {
      // Before the stream ends, so that no other launcher gets in between.
      lifecycle.shutdown("shutdown command");
    }
    output.finish(exitCode);
    running.remove(context.id());
    if (logged != null) {
      lifecycle.commandEnded();
      log.info("execute", "Command " + context.id() + " finished with exit code " + exitCode);
    }
  }

  /** Cancels every running command; used when the server stops. */
  synchronized void cancelAll() {
    for (CommandContext context : running.values()) {
      context.cancel();
    }
  }

  /** Once the server has stopped: writes the last log lines and lets the idle threads go. */
  void close() {
    workers.shutdown();
    log.close();
  }
}
