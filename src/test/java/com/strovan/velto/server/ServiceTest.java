package com.strovan.velto.server;

import com.strovan.velto.server.grpc.CommandProtos.CancelRequest;
import com.strovan.velto.server.grpc.CommandProtos.RunResponse;
import io.grpc.Status;
import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;

/** The server over real gRPC on the loopback interface, without a launcher. */
public class ServiceTest {
  private Path outputBase;
  private VeltoServer server;
  private VeltoClient client;
  private CountDownLatch stopped = new CountDownLatch(1);

  private void start(int maxIdleSecs) throws Exception {
    if (outputBase == null) {
      outputBase = Files.createTempDirectory("velto-service-test");
    }
    stopped = new CountDownLatch(1);
    StartupArgs args =
        StartupArgs.parse(
            List.of(
                "--max_idle_secs=" + maxIdleSecs,
                "--output_base=" + outputBase,
                "--workspace_directory=/w",
                "--option_sources="));
    server = new VeltoServer(args, stopped::countDown);
    server.start();
    client = new VeltoClient(outputBase.resolve("server"));
  }

  public void tearDown() throws Exception {
    if (client != null) {
      client.close();
    }
    if (server != null) {
      server.shutdown("test over");
      Check.isTrue(stopped.await(20, TimeUnit.SECONDS), "server stopped");
    }
    Check.deleteTree(outputBase);
  }

  public void testConnectionFilesArePrivateAndComplete() throws Exception {
    start(0);
    Path dir = outputBase.resolve("server");
    for (String name : new String[] {"command_port", "request_cookie", "response_cookie"}) {
      Check.equal(
          "rw-------",
          PosixFilePermissions.toString(Files.getPosixFilePermissions(dir.resolve(name))),
          name + " mode");
    }
    Check.equal("127.0.0.1:", client.address.substring(0, 10), "loopback address");
    Check.isTrue(client.address.matches("127\\.0\\.0\\.1:[0-9]+"), "no line end in address");
    Check.isTrue(client.requestCookie.matches("[0-9a-f]{64}"), "request cookie of 256 bits");
    Check.isTrue(!client.requestCookie.equals(client.responseCookie), "two distinct cookies");
    try (var files = Files.list(dir)) {
      Check.equal(3L, files.count(), "no temporary files left in " + dir);
    }
  }

  public void testWrongCookieIsRefusedOnEveryMethod() throws Exception {
    start(0);
    String wrong = client.responseCookie; // a real cookie, but not the request cookie
    Check.equal(client.responseCookie, client.ping(client.requestCookie), "right cookie");
    Check.equal(
        Status.Code.PERMISSION_DENIED,
        VeltoClient.failureOf(() -> client.ping(wrong)),
        "Ping");
    Check.equal(
        Status.Code.PERMISSION_DENIED,
        VeltoClient.failureOf(
            () -> client.deadline(10).run(VeltoClient.request(wrong, "echo", "x")).hasNext()),
        "Run");
    Check.equal(
        Status.Code.PERMISSION_DENIED,
        VeltoClient.failureOf(
            () ->
                client
                    .deadline(10)
                    .cancel(CancelRequest.newBuilder().setCookie("").setCommandId("x").build())),
        "Cancel with an empty cookie");
  }

  public void testRunSendsIdFirstOutputThenOneFinish() throws Exception {
    start(0);
    VeltoClient.Result result = client.run(20, m -> {}, "echo", "a", "b c");
    RunResponse first = result.messages.get(0);
    Check.isTrue(!first.getCommandId().isEmpty(), "first message names the command");
    Check.isTrue(first.getStandardOutput().isEmpty(), "and carries no output");
    for (RunResponse message : result.messages) {
      Check.equal(client.responseCookie, message.getCookie(), "cookie in every message");
    }
    RunResponse last = result.messages.get(result.messages.size() - 1);
    Check.isTrue(last.getFinished(), "last message finishes");
    Check.equal(
        1L, result.messages.stream().filter(RunResponse::getFinished).count(), "one finish");
    Check.equal(0, result.exitCode, "exit code");
    Check.equal("a\nb c\n", result.out(), "output");
  }

  public void testExitCodeAndNonUtf8ArgumentsTravelUnchanged() throws Exception {
    start(0);
    Check.equal(42, client.run(20, m -> {}, "exit", "42").exitCode, "exit 42");
    byte[] raw = {(byte) 0xff, 'x', (byte) 0xc3, (byte) 0x28};
    String arg = new String(raw, StandardCharsets.ISO_8859_1);
    byte[] echoed = client.run(20, m -> {}, "echo", arg).out.toByteArray();
    byte[] expected = Arrays.copyOf(raw, raw.length + 1);
    expected[raw.length] = '\n';
    Check.isTrue(Arrays.equals(expected, echoed), "bytes echoed: " + Arrays.toString(echoed));
  }

  public void testCancelEndsASleepPromptly() throws Exception {
    start(0);
    long start = System.nanoTime();
    VeltoClient.Result result =
        client.run(
            30,
            m -> {
              if (!m.getCommandId().isEmpty()) {
                client.cancel(m.getCommandId());
              }
            },
            "sleep",
            "60");
    long seconds = TimeUnit.NANOSECONDS.toSeconds(System.nanoTime() - start);
    Check.equal(ExitCodes.INTERRUPTED, result.exitCode, "cancelled exit code");
    Check.isTrue(seconds < 10, "cancelled within 10 s, took " + seconds);
    Check.contains(result.err(), "interrupted", "says so");
  }

  public void testClientThatGoesAwayCancelsItsCommand() throws Exception {
    start(0);
    Status.Code failure = VeltoClient.failureOf(() -> client.run(1, m -> {}, "sleep", "60"));
    Check.equal(Status.Code.DEADLINE_EXCEEDED, failure, "client gave up");
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    while (server.runningCount() > 0 && System.nanoTime() < deadline) {
      Thread.sleep(20);
    }
    Check.equal(0, server.runningCount(), "abandoned command ended");
  }

  public void testSpewDeliversEveryByteInBoundedMessages() throws Exception {
    start(0);
    long size = 24L << 20;
    AtomicReference<Integer> largest = new AtomicReference<>(0);
    long[] total = {0};
    client.run(
        60,
        m -> {
          total[0] += m.getStandardOutput().size();
          largest.set(Math.max(largest.get(), m.getSerializedSize()));
        },
        "spew",
        "24m");
    Check.equal(size, total[0], "bytes received");
    Check.isTrue(largest.get() < (1 << 20), "messages stay small: " + largest.get());
  }

  public void testShutdownEndsTheStreamThenStopsTheServer() throws Exception {
    start(0);
    Check.equal(0, client.run(20, m -> {}, "shutdown").exitCode, "shutdown finished");
    Check.isTrue(stopped.await(20, TimeUnit.SECONDS), "server stopped");
    Check.isTrue(
        !Files.exists(outputBase.resolve("server/command_port")), "address withdrawn");
    server = null;
  }

  public void testIdleServerStopsByItself() throws Exception {
    start(1);
    Check.isTrue(stopped.await(15, TimeUnit.SECONDS), "stopped after 1 s idle");
    server = null;
  }

  public void testStartRemovesAStaleAbruptExitCode() throws Exception {
    // Left by an earlier server that crashed while no launcher was watching.
    outputBase = Files.createTempDirectory("velto-service-test");
    Path code = outputBase.resolve("exit_code_to_use_on_abrupt_exit");
    Files.writeString(code, "42");
    start(0);
    Check.isTrue(!Files.exists(code), "stale exit code removed");
  }

  /** Whether a plain TCP connection to the address is accepted; no request, so no activity. */
  private static boolean listening(String address) throws Exception {
    int colon = address.lastIndexOf(':');
    try (Socket socket = new Socket()) {
      socket.connect(
          new InetSocketAddress(
              address.substring(0, colon), Integer.parseInt(address.substring(colon + 1))),
          10_000);
      return true;
    } catch (ConnectException e) {
      return false;
    }
  }

  /**
   * Requests that arrive right as an idle server decides to stop: from that decision on, no Ping
   * succeeds and no command is taken, and the connection files are gone before the listener is.
   */
  public void testIdleServerThatIsStoppingTakesNoRequest() throws Exception {
    long hang = TimeUnit.SECONDS.toNanos(60);
    for (int attempt = 1; attempt <= 10; attempt++) {
      String at = "attempt " + attempt + ": ";
      start(1);
      Path port = outputBase.resolve("server/command_port");
      // Connected beforehand, so that the first Ping leaves the moment the server decides.
      client.connect(60);
      long deadline = System.nanoTime() + hang;
      while (!server.isShuttingDown()) {
        Check.isTrue(System.nanoTime() < deadline, at + "server never got idle");
        Thread.onSpinWait();
      }
      while (stopped.getCount() > 0) {
        Check.isTrue(System.nanoTime() < deadline, at + "server never stopped");
        Check.isTrue(
            VeltoClient.failureOf(() -> client.ping(client.requestCookie)) != null,
            at + "a stopping server answered a Ping");
        Check.isTrue(
            VeltoClient.failureOf(() -> client.run(10, m -> {}, "echo", "x")) != null,
            at + "a stopping server took a command");
        if (!listening(client.address)) {
          Check.isTrue(!Files.exists(port), at + "the listener closed before the files went");
        }
      }
      Check.isTrue(!Files.exists(port), at + "address withdrawn");
      client.close();
      client = null;
      server = null;
      Check.deleteTree(outputBase);
      outputBase = null;
    }
  }
}
