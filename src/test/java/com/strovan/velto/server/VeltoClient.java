package com.strovan.velto.server;

import com.google.protobuf.ByteString;
import com.strovan.velto.server.grpc.CommandProtos.CancelRequest;
import com.strovan.velto.server.grpc.CommandProtos.PingRequest;
import com.strovan.velto.server.grpc.CommandProtos.RunRequest;
import com.strovan.velto.server.grpc.CommandProtos.RunResponse;
import com.strovan.velto.server.grpc.CommandServerGrpc;
import io.grpc.ConnectivityState;
import io.grpc.ManagedChannel;
import io.grpc.Metadata;
import io.grpc.Status;
import io.grpc.StatusRuntimeException;
import io.grpc.netty.NettyChannelBuilder;
import io.grpc.stub.MetadataUtils;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;

/**
 * A client of the command protocol, independent of the launcher: reads the connection files of
 * a server directory and talks to the server. Its main method checks that a running server
 * refuses requests with a wrong cookie.
 */
final class VeltoClient implements AutoCloseable {
  final String address;
  final String requestCookie;
  final String responseCookie;
  private final ManagedChannel channel;
  final CommandServerGrpc.CommandServerBlockingStub stub;

  VeltoClient(Path serverDir) throws IOException {
    address = read(serverDir.resolve("command_port"));
    requestCookie = read(serverDir.resolve("request_cookie"));
    responseCookie = read(serverDir.resolve("response_cookie"));
    channel = NettyChannelBuilder.forTarget(address).usePlaintext().build();
    stub = CommandServerGrpc.newBlockingStub(channel);
  }

  private static String read(Path file) throws IOException {
    return new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
  }

  CommandServerGrpc.CommandServerBlockingStub deadline(int seconds) {
    return stub.withDeadlineAfter(seconds, TimeUnit.SECONDS);
  }

  /** Everything one Run stream returned. */
  static final class Result {
    final List<RunResponse> messages = new ArrayList<>();
    final ByteArrayOutputStream out = new ByteArrayOutputStream();
    final ByteArrayOutputStream err = new ByteArrayOutputStream();
    Integer exitCode;

    String out() {
      return out.toString(StandardCharsets.ISO_8859_1);
    }

    String err() {
      return err.toString(StandardCharsets.ISO_8859_1);
    }
  }

  static RunRequest request(String cookie, String... args) {
    RunRequest.Builder request =
        RunRequest.newBuilder().setCookie(cookie).setClientDescription("pid=1 (test)");
    for (String arg : args) {
      request.addArg(ByteString.copyFrom(arg, StandardCharsets.ISO_8859_1));
    }
    return request.build();
  }

  /** Runs a command to its end; onMessage sees each message as it arrives. */
  Result run(int timeoutSeconds, Consumer<RunResponse> onMessage, String... args) {
    Result result = new Result();
    Iterator<RunResponse> stream = deadline(timeoutSeconds).run(request(requestCookie, args));
    while (stream.hasNext()) {
      RunResponse message = stream.next();
      result.messages.add(message);
      result.out.writeBytes(message.getStandardOutput().toByteArray());
      result.err.writeBytes(message.getStandardError().toByteArray());
      if (message.getFinished()) {
        result.exitCode = message.getExitCode();
      }
      onMessage.accept(message);
    }
    return result;
  }

  void cancel(String commandId) {
    deadline(10)
        .cancel(
            CancelRequest.newBuilder().setCookie(requestCookie).setCommandId(commandId).build());
  }

  String ping(String cookie) {
    return deadline(10).ping(PingRequest.newBuilder().setCookie(cookie).build()).getCookie();
  }

  /** A Ping that only looks, as the launcher's list of servers sends it. */
  String probe() {
    Metadata headers = new Metadata();
    headers.put(Probes.HEADER, "list");
    return deadline(10)
        .withInterceptors(MetadataUtils.newAttachHeadersInterceptor(headers))
        .ping(PingRequest.newBuilder().setCookie(requestCookie).build())
        .getCookie();
  }

  /** Opens the connection without sending a request, waiting at most the given seconds. */
  void connect(int seconds) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
    while (channel.getState(true) != ConnectivityState.READY) {
      if (System.nanoTime() > deadline) {
        throw new IllegalStateException("no connection to " + address + " in " + seconds + " s");
      }
      Thread.sleep(5);
    }
  }

  @Override
  public void close() {
    channel.shutdownNow();
  }

  /** The status code a call fails with, or null when it succeeds. */
  static Status.Code failureOf(Runnable call) {
    try {
      call.run();
      return null;
    } catch (StatusRuntimeException e) {
      return e.getStatus().getCode();
    }
  }

  /**
   * Usage: VeltoClient SERVER_DIR. Exits 0 when the server answers the right cookie and refuses
   * Ping, Run and Cancel with a wrong one.
   */
  public static void main(String[] args) throws IOException, InterruptedException {
    try (VeltoClient client = new VeltoClient(Paths.get(args[0]))) {
      // A cold client JVM on a busy machine can take longer to connect than a call's deadline.
      client.connect(60);
      String wrong = client.requestCookie + "x";
      List<String> faults = new ArrayList<>();
      if (!client.ping(client.requestCookie).equals(client.responseCookie)) {
        faults.add("Ping with the right cookie did not return the response cookie");
      }
      Status.Code ping = failureOf(() -> client.ping(wrong));
      Status.Code run =
          failureOf(() -> client.deadline(10).run(request(wrong, "echo", "x")).hasNext());
      Status.Code cancel =
          failureOf(
              () ->
                  client
                      .deadline(10)
                      .cancel(
                          CancelRequest.newBuilder().setCookie(wrong).setCommandId("x").build()));
      for (Object[] call : new Object[][] {{"Ping", ping}, {"Run", run}, {"Cancel", cancel}}) {
        if (call[1] != Status.Code.PERMISSION_DENIED) {
          faults.add(call[0] + " with a wrong cookie gave " + call[1]);
        }
      }
      for (String fault : faults) {
        System.out.println("FAULT: " + fault);
      }
      System.out.println(faults.isEmpty() ? "wrong cookies refused" : "");
      System.exit(faults.isEmpty() ? 0 : 1);
    }
  }
}
