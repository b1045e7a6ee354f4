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
import java.util.UUID;
import java.util.concurrent.ConcurrentHashMap;
import java.util.logging.Logger;

/** The command protocol's server side: cookies, command ids, streaming, cancellation. */
final class CommandService extends CommandServerGrpc.CommandServerImplBase {
  private static final Logger logger = Logger.getLogger(CommandService.class.getName());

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
  }

  private final byte[] requestCookie;
  private final String responseCookie;
  private final Commands commands;
  private final Lifecycle lifecycle;
  private final Map<String, CommandContext> running = new ConcurrentHashMap<>();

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

  private static <T> void refuse(StreamObserver<T> observer, String method) {
    logger.warning(method + " request with a wrong cookie refused");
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
      logger.info("Cancelling command " + request.getCommandId());
      context.cancel();
    } else {
      // It may have just ended; nothing to do.
      logger.info("Cancel for command " + request.getCommandId() + ", which is not running");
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
    CommandContext context = new CommandContext(UUID.randomUUID().toString());
    ServerCallStreamObserver<RunResponse> call = (ServerCallStreamObserver<RunResponse>) observer;
    StreamOutput output = new StreamOutput(call, responseCookie, context);
    call.setOnReadyHandler(output::onReady);
    call.setOnCancelHandler(output::onCancel);

    synchronized (this) {
      if (!lifecycle.admit(true)) {
        refuseStopping(observer);
        return;
      }
      // Under the same lock as cancelAll, so that a stopping server cancels every command it took.
      running.put(context.id(), context);
    }
    logger.info(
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
    Thread worker = new Thread(() -> execute(parsed, context, output), "command-" + context.id());
    context.attach(worker);
    worker.start();
  }

  private void execute(CommandRequest request, CommandContext context, StreamOutput output) {
    // An exception escaping a command is a bug in the server: it reaches the fatal-error
    // handler, which leaves the exit code for the launcher and stops the process.
    int exitCode = commands.run(request, context, output);
    if (request.command.equals("shutdown") && exitCode == ExitCodes.SUCCESS) {
      // Before the stream ends, so that no other launcher gets in between.
      lifecycle.shutdown("shutdown command");
    }
    output.finish(exitCode);
    running.remove(context.id());
    lifecycle.commandEnded();
    logger.info("Command " + context.id() + " finished with exit code " + exitCode);
  }

  /** Cancels every running command; used when the server stops. */
  synchronized void cancelAll() {
    for (CommandContext context : running.values()) {
      context.cancel();
    }
  }
}
