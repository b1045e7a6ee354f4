package com.strovan.velto.server;

import static org.hamcrest.CoreMatchers.containsString;
import static org.hamcrest.MatcherAssert.assertThat;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.strovan.velto.server.grpc.CommandProtos.CancelRequest;
import com.strovan.velto.server.grpc.CommandProtos.RunResponse;
import io.grpc.Status;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Collectors;
import org.junit.After;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;
import org.junit.rules.Timeout;

/** The server over real gRPC on the loopback interface, without a launcher. */
public class ServiceTest {
  @Rule public final Timeout hang = HangTimeout.rule();
  @Rule public final TemporaryFolder scratch = new TemporaryFolder();

  private Path outputBase;
  private VeltoServer server;
  private VeltoClient client;
  private CountDownLatch stopped = new CountDownLatch(1);
  private Thread warmupThread;

  private void start(int maxIdleSecs) throws Exception {
    start(maxIdleSecs, false);
  }

  /** With `busy`, a command runs from before the start until the test calls commandEnded. */
  private void start(int maxIdleSecs, boolean busy) throws Exception {
    if (outputBase == null) {
      outputBase = scratch.newFolder().toPath();
    }
    stopped = new CountDownLatch(1);
    StartupArgs args =
        StartupArgs.parse(
            List.of(
                "--max_idle_secs=" + maxIdleSecs,
                // The machine's memory must not stop a server under test.
                "--low_memory_percent=0",
                "--output_base=" + outputBase,
                "--workspace_directory=/w",
                "--option_sources="));
    server = new VeltoServer(args, stopped::countDown);
    if (busy) {
      assertTrue("admitted", server.admit(true));
    }
    server.start();
    client = new VeltoClient(outputBase.resolve("server"));
  }

  @After
  public void tearDown() throws Exception {
    if (client != null) {
      client.close();
    }
    if (server != null) {
      server.shutdown("test over");
      assertTrue("server stopped", stopped.await(20, TimeUnit.SECONDS));
    }
  }

  @Test
  public void testConnectionFilesArePrivateAndComplete() throws Exception {
    start(0);
    Path dir = outputBase.resolve("server");
    for (String name : new String[] {"command_port", "request_cookie", "response_cookie"}) {
      assertEquals(
          name + " mode",
          "rw-------",
          PosixFilePermissions.toString(Files.getPosixFilePermissions(dir.resolve(name))));
    }
    assertEquals("loopback address", "127.0.0.1:", client.address.substring(0, 10));
    assertTrue("no line end in address", client.address.matches("127\\.0\\.0\\.1:[0-9]+"));
    assertTrue("request cookie of 256 bits", client.requestCookie.matches("[0-9a-f]{64}"));
    assertFalse("two distinct cookies", client.requestCookie.equals(client.responseCookie));
    try (var files = Files.list(dir)) {
      assertEquals(
          "no temporary files left in " + dir,
          Set.of("command_port", "request_cookie", "response_cookie", "activity"),
          files.map(file -> file.getFileName().toString()).collect(Collectors.toSet()));
    }
  }

  @Test
  public void testWrongCookieIsRefusedOnEveryMethod() throws Exception {
    start(0);
    String wrong = client.responseCookie; // a real cookie, but not the request cookie
    assertEquals("right cookie", client.responseCookie, client.ping(client.requestCookie));
    assertEquals(
        "Ping", Status.Code.PERMISSION_DENIED, VeltoClient.failureOf(() -> client.ping(wrong)));
    assertEquals(
        "Run",
        Status.Code.PERMISSION_DENIED,
        VeltoClient.failureOf(
            () -> client.deadline(10).run(VeltoClient.request(wrong, "echo", "x")).hasNext()));
    assertEquals(
        "Cancel with an empty cookie",
        Status.Code.PERMISSION_DENIED,
        VeltoClient.failureOf(
            () ->
                client
                    .deadline(10)
                    .cancel(CancelRequest.newBuilder().setCookie("").setCommandId("x").build())));
  }

  @Test
  public void testRunSendsIdFirstOutputThenOneFinish() throws Exception {
    start(0);
    VeltoClient.Result result = client.run(20, m -> {}, "echo", "a", "b c");
    RunResponse first = result.messages.get(0);
    assertFalse("first message names the command", first.getCommandId().isEmpty());
    assertTrue("and carries no output", first.getStandardOutput().isEmpty());
    for (RunResponse message : result.messages) {
      assertEquals("cookie in every message", client.responseCookie, message.getCookie());
    }
    RunResponse last = result.messages.get(result.messages.size() - 1);
    assertTrue("last message finishes", last.getFinished());
    assertEquals(
        "one finish", 1L, result.messages.stream().filter(RunResponse::getFinished).count());
    assertEquals("exit code", Integer.valueOf(0), result.exitCode);
    assertEquals("output", "a\nb c\n", result.out());
  }

  @Test
  public void testExitCodeAndNonUtf8ArgumentsTravelUnchanged() throws Exception {
    start(0);
    assertEquals("exit 42", Integer.valueOf(42), client.run(20, m -> {}, "exit", "42").exitCode);
    byte[] raw = {(byte) 0xff, 'x', (byte) 0xc3, (byte) 0x28};
    String arg = new String(raw, StandardCharsets.ISO_8859_1);
    byte[] echoed = client.run(20, m -> {}, "echo", arg).out.toByteArray();
    byte[] expected = Arrays.copyOf(raw, raw.length + 1);
    expected[raw.length] = '\n';
    assertTrue("bytes echoed: " + Arrays.toString(echoed), Arrays.equals(expected, echoed));
  }

  @Test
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
    assertEquals("cancelled exit code", Integer.valueOf(ExitCodes.INTERRUPTED), result.exitCode);
    // Far below the sleep: only a cancel that never took effect gets near it.
    assertTrue("cancelled well before the sleep ended, took " + seconds, seconds < 25);
    assertThat("says so", result.err(), containsString("interrupted"));
  }

  @Test
  public void testClientThatGoesAwayCancelsItsCommand() throws Exception {
    start(0);
    Status.Code failure = VeltoClient.failureOf(() -> client.run(1, m -> {}, "sleep", "60"));
    assertEquals("client gave up", Status.Code.DEADLINE_EXCEEDED, failure);
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (server.runningCount() > 0 && System.nanoTime() < deadline) {
      Thread.sleep(20);
    }
    assertEquals("abandoned command ended", 0, server.runningCount());
  }

  @Test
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
    assertEquals("bytes received", size, total[0]);
    assertTrue("messages stay small: " + largest.get(), largest.get() < (1 << 20));
  }

  /** Looking at a server is no activity: a probe Ping leaves its idle time running. */
  @Test
  public void testAProbeKeepsNoServer() throws Exception {
    start(0);
    long started = System.nanoTime();
    while (System.nanoTime() - started < TimeUnit.SECONDS.toNanos(2)) {
      Thread.sleep(50);
    }
    assertEquals("a probe is answered", client.responseCookie, client.probe());
    // Idle for 2 s at least since the start: only a probe taken for activity would keep it.
    assertTrue("stopped", server.stopIfIdle(1000, "test"));
    assertTrue("server stopped", stopped.await(20, TimeUnit.SECONDS));
    server = null;
  }

  /** The activity file says busy while a command runs, and idle since it ended. */
  @Test
  public void testActivityFileFollowsTheCommands() throws Exception {
    start(0);
    Path file = outputBase.resolve("server/activity");
    long pid = ProcessHandle.current().pid();
    ActivityFile.Parsed atStart = ActivityFile.parse(Files.readString(file), pid);
    assertFalse("idle at start", atStart == null || atStart.busy);
    AtomicReference<String> during = new AtomicReference<>();
    client.run(
        30,
        m -> {
          if (!m.getCommandId().isEmpty()) {
            try {
              during.set(Files.readString(file));
            } catch (IOException e) {
              during.set(e.toString());
            }
            client.cancel(m.getCommandId());
          }
        },
        "sleep",
        "60");
    ActivityFile.Parsed busy = ActivityFile.parse(during.get(), pid);
    assertTrue("busy while it ran: " + during.get(), busy != null && busy.busy);
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    ActivityFile.Parsed after;
    do {
      assertTrue("never idle again", System.nanoTime() < deadline);
      Thread.sleep(10);
      after = ActivityFile.parse(Files.readString(file), pid);
    } while (after == null || after.busy);
    assertTrue("idle since it ended", after.sinceMillis >= busy.sinceMillis);
    assertEquals(
        "private",
        "rw-------",
        PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
  }

  @Test
  public void testShutdownEndsTheStreamThenStopsTheServer() throws Exception {
    start(0);
    assertEquals(
        "shutdown finished", Integer.valueOf(0), client.run(20, m -> {}, "shutdown").exitCode);
    assertTrue("server stopped", stopped.await(20, TimeUnit.SECONDS));
    assertFalse("address withdrawn", Files.exists(outputBase.resolve("server/command_port")));
    server = null;
  }

  @Test
  public void testIdleServerStopsByItself() throws Exception {
    start(1);
    assertTrue("stopped after 1 s idle", stopped.await(15, TimeUnit.SECONDS));
    server = null;
  }

  @Test
  public void testStartRemovesAStaleAbruptExitCode() throws Exception {
    // Left by an earlier server that crashed while no launcher was watching.
    outputBase = scratch.newFolder().toPath();
    Path code = outputBase.resolve("exit_code_to_use_on_abrupt_exit");
    Files.writeString(code, "42");
    start(0);
    assertFalse("stale exit code removed", Files.exists(code));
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
    } catch (SocketException e) {
      // Refused, or reset: a listener that closes resets the connections it has not accepted.
      return false;
    }
  }

  /**
   * Requests that arrive right as an idle server decides to stop: from that decision on, no Ping
   * succeeds and no command is taken, and the connection files are gone before the listener is.
   */
  @Test
  public void testIdleServerThatIsStoppingTakesNoRequest() throws Exception {
    long hang = TimeUnit.SECONDS.toNanos(60);
    for (int attempt = 1; attempt <= 10; attempt++) {
      String at = "attempt " + attempt + ": ";
      // Connected beforehand, so that the first Ping leaves the moment the server decides. A
      // command runs until then: on a loaded machine a JVM's first connection can take longer
      // than the idle time, and a server that went idle first would never be reached.
      start(1, true);
      Path port = outputBase.resolve("server/command_port");
      client.connect(60);
      server.commandEnded();
      long deadline = System.nanoTime() + hang;
      while (!server.isShuttingDown()) {
        assertTrue(at + "server never got idle", System.nanoTime() < deadline);
        Thread.onSpinWait();
      }
      while (stopped.getCount() > 0) {
        assertTrue(at + "server never stopped", System.nanoTime() < deadline);
        assertTrue(
            at + "a stopping server answered a Ping",
            VeltoClient.failureOf(() -> client.ping(client.requestCookie)) != null);
        assertTrue(
            at + "a stopping server took a command",
            VeltoClient.failureOf(() -> client.run(10, m -> {}, "echo", "x")) != null);
        if (!listening(client.address)) {
          assertFalse(at + "the listener closed before the files went", Files.exists(port));
        }
      }
      assertFalse(at + "address withdrawn", Files.exists(port));
      client.close();
      client = null;
      server = null;
      outputBase = null;
    }
  }

  /** A warm-up of this server that starts at once and ends only after its exchanges. */
  private Warmup warmup(int exchanges, long quietNanos) {
    return new Warmup(
        server,
        outputBase.resolve("server"),
        "/w",
        exchanges,
        TimeUnit.MINUTES.toNanos(10),
        0,
        quietNanos);
  }

  /** Waits for a condition; only a hang runs into the test's own bound. */
  private static void waitFor(BooleanSupplier condition) throws InterruptedException {
    while (!condition.getAsBoolean()) {
      Thread.sleep(5);
    }
  }

  /** The messages logged under the server's package, in the order they are written. */
  private static final class LogLines extends Handler implements AutoCloseable {
    private final Logger logger = Logger.getLogger("com.strovan.velto.server");
    private final List<String> lines = new ArrayList<>();
    private final long delayMillis;

    /**
     * @param delayMillis how long a line takes to write when a thread other than the one that
     *     made it writes it, like a log writer on a slow disk
     */
    LogLines(long delayMillis) {
      this.delayMillis = delayMillis;
      logger.addHandler(this);
    }

    @Override
    public void publish(LogRecord record) {
      if (record.getThreadID() != (int) Thread.currentThread().getId()) {
        try {
          Thread.sleep(delayMillis);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }
      synchronized (this) {
        lines.add(record.getMessage());
      }
    }

    synchronized List<String> lines() {
      return new ArrayList<>(lines);
    }

    synchronized int last(String part) {
      for (int i = lines.size() - 1; i >= 0; i--) {
        if (lines.get(i).contains(part)) {
          return i;
        }
      }
      return -1;
    }

    @Override
    public void flush() {}

    @Override
    public void close() {
      logger.removeHandler(this);
    }
  }

  @Test
  public void testLogHoldsACommandByItsEndAndEveryLineBeforeStopped() throws Exception {
    start(0);
    try (LogLines log = new LogLines(300)) {
      client.run(20, m -> {}, "echo", "x");
      assertTrue("the command's line by the end of its stream: " + log.lines(),
          log.last("'echo' from pid=1 (test)") >= 0);
      client.run(20, m -> {}, "shutdown");
      assertTrue("server stopped", stopped.await(20, TimeUnit.SECONDS));
      server = null;
      List<String> lines = log.lines();
      assertTrue("the command before the stop it caused: " + lines,
          log.last("'shutdown' from") >= 0
              && log.last("'shutdown' from") < log.last("Shutting down: shutdown command"));
      assertEquals("every command's end before the last line: " + lines,
          lines.size() - 2, log.last("finished with exit code 0"));
      assertEquals("last line", "Stopped", lines.get(lines.size() - 1));
    }
  }

  @Test
  public void testCommandsRunSideBySide() throws Exception {
    start(0);
    AtomicReference<String> sleeping = new AtomicReference<>();
    Thread sleeper =
        new Thread(() -> client.run(60, m -> {
          if (!m.getCommandId().isEmpty()) {
            sleeping.set(m.getCommandId());
          }
        }, "sleep", "60"));
    sleeper.start();
    waitFor(() -> sleeping.get() != null);
    assertEquals("echo beside a sleep", "y\n", client.run(20, m -> {}, "echo", "y").out());
    client.cancel(sleeping.get());
    sleeper.join(60_000);
    assertFalse("sleep cancelled", sleeper.isAlive());
  }

  @Test
  public void testWarmupIsAnsweredButNotLogged() throws Exception {
    start(0);
    try (LogLines log = new LogLines(0)) {
      Warmup warmup = warmup(20, 0);
      warmup.run();
      assertEquals("exchanges answered with the response cookie and an end", 20, warmup.done());
      assertEquals("none counts as running", 0, server.runningCount());
      // Lines are written in order: once a user's command is in, any of the warm-up's would be.
      client.run(20, m -> {}, "echo", "x");
      List<String> lines = log.lines();
      assertTrue("lines: " + lines, lines.size() >= 2);
      assertThat(lines.get(0), containsString("Warmed up the request path with 20 exchanges"));
      assertThat("the next line is the user's", lines.get(1),
          containsString("'echo' from pid=1 (test)"));
    }
  }

  /**
   * Starts an endless warm-up of this server on a thread of its own and returns it once it is
   * under way; meanwhile runs while it waits for that.
   */
  private Warmup warmupUnderWay(Runnable meanwhile) throws InterruptedException {
    Warmup warmup = warmup(Integer.MAX_VALUE, 0);
    warmupThread = new Thread(warmup);
    warmupThread.start();
    waitFor(() -> {
      meanwhile.run();
      return warmup.done() > 0;
    });
    return warmup;
  }

  /** Asserts that the server stops within the time, and its warm-up with it. */
  private void assertStopsWithItsWarmup(String what, int seconds) throws InterruptedException {
    assertTrue(what, stopped.await(seconds, TimeUnit.SECONDS));
    server = null;
    warmupThread.join(30_000);
    assertFalse("warm-up ended with the server", warmupThread.isAlive());
  }

  @Test
  public void testWarmupKeepsNoIdleServerAliveAndEndsWithIt() throws Exception {
    // Busy until the client is connected: on a loaded machine a JVM's first connection can take
    // longer than the idle time.
    start(3, true);
    client.connect(60);
    server.commandEnded();
    // A Ping is activity: it keeps the server until the warm-up is under way.
    Warmup warmup = warmupUnderWay(() -> client.ping(client.requestCookie));
    int going = warmup.done();
    // Warm-up traffic that counted as activity would keep it serving for minutes.
    assertStopsWithItsWarmup("stopped after 3 s idle", 30);
    assertTrue("the warm-up went on while the server was idle", warmup.done() > going);
  }

  @Test
  public void testWarmupWaitsWhileAUserCommandRuns() throws Exception {
    start(0);
    Warmup warmup = warmupUnderWay(() -> {});
    AtomicInteger atStart = new AtomicInteger(-1);
    AtomicInteger during = new AtomicInteger(-1);
    client.run(30, m -> {
      if (!m.getCommandId().isEmpty()) {
        atStart.set(warmup.done());
      }
      if (m.getStandardError().toStringUtf8().contains("sleep: 1 of 2")) {
        during.set(warmup.done());
      }
    }, "sleep", "2");
    assertTrue("progress seen", during.get() >= 0);
    assertTrue("no exchange but the one under way when the command came: "
        + atStart.get() + " then " + during.get(), during.get() - atStart.get() <= 1);
    int after = warmup.done();
    waitFor(() -> warmup.done() > after + 1);
    server.shutdown("test over");
    assertStopsWithItsWarmup("server stopped", 20);
  }

  @Test
  public void testWarmupWaitsUntilTheServerHasHadNoRequestForAMoment() throws Exception {
    start(0);
    long quiet = TimeUnit.SECONDS.toNanos(2);
    Warmup warmup = warmup(Integer.MAX_VALUE, quiet);
    // A request before the warm-up starts, so that the time the server took to start is no
    // quiet moment.
    long sent = System.nanoTime();
    client.ping(client.requestCookie);
    warmupThread = new Thread(warmup);
    warmupThread.start();
    // Requests far closer together than the moment, like a script's commands. A loaded machine
    // may still leave a gap: the longest the server can have seen between two requests is from
    // one's sending to the next one's answer.
    long longestGap = 0;
    for (int i = 0; i < 20; i++) {
      Thread.sleep(50);
      long previous = sent;
      sent = System.nanoTime();
      client.ping(client.requestCookie);
      longestGap = Math.max(longestGap, System.nanoTime() - previous);
    }
    int done = warmup.done();
    longestGap = Math.max(longestGap, System.nanoTime() - sent);
    assertTrue(
        done + " exchange(s) among requests at most "
            + TimeUnit.NANOSECONDS.toMillis(longestGap) + " ms apart",
        done == 0 || longestGap >= quiet);
    waitFor(() -> warmup.done() > 0);
    server.shutdown("test over");
    assertStopsWithItsWarmup("server stopped", 20);
  }
}
