package com.strovan.velto.server;

import com.google.protobuf.ByteString;
import com.strovan.velto.server.grpc.CommandProtos.PingRequest;
import com.strovan.velto.server.grpc.CommandProtos.RunRequest;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.logging.Logger;

/**
 * The server's warm-up. Until the JIT has compiled it, the request path (Netty, gRPC, protobuf
 * and the service) runs interpreted, and a command takes several times as long as on a server
 * that has served thousands. So once the server is serving, it sends itself what launchers send,
 * over the loopback interface with its real cookies, until that path is compiled.
 *
 * <p>It stays out of a user's way: it waits while a user's command runs and until the server has
 * had no request for a moment, its commands are neither activity for the idle timer nor in the
 * log, it stops when the server stops, and both its exchanges and the time it spends in them are
 * bounded.
 */
final class Warmup implements Runnable {
  private static final Logger logger = Logger.getLogger(Warmup.class.getName());
  /** The client description of the warm-up's commands; a launcher's is "pid=...". */
  static final String CLIENT = "velto server warm-up";
  /**
   * Each is a new connection with a Ping and a Run. After a thousand a command is within about 1.15x of
   * one on a server that has served thousands; twice as many cost nearly twice the CPU for no
   * gain that showed.
   */
  static final int EXCHANGES = 1000;
  /** The bound of the time spent in exchanges, for a slow or busy machine. */
  static final long MAX_NANOS = TimeUnit.SECONDS.toNanos(20);
  /**
   * The launcher that started the server sends its command within this time (it looks for the
   * server every 100 ms), and the warm-up then waits while it runs: it does not slow the first
   * command down.
   */
  private static final long START_DELAY_MILLIS = 500;
  /**
   * How long the server must have had no request before an exchange starts: a script's commands
   * come a few milliseconds apart, and it leaves them alone.
   */
  static final long QUIET_NANOS = TimeUnit.MILLISECONDS.toNanos(50);
  private static final long PAUSE_MILLIS = 5;

  private final VeltoServer server;
  private final Path serverDir;
  private final String workspace;
  private final int exchanges;
  private final long maxNanos;
  private final long startDelayMillis;
  private final long quietNanos;
  private volatile int done;

  /**
   * @param exchanges how many to make at most
   * @param maxNanos how long to spend in them at most, waits for users' commands not counted
   * @param startDelayMillis how long to wait before the first
   * @param quietNanos how long the server must have had no request before each
   */
  Warmup(
      VeltoServer server,
      Path serverDir,
      String workspace,
      int exchanges,
      long maxNanos,
      long startDelayMillis,
      long quietNanos) {
    this.server = server;
    this.serverDir = serverDir;
    this.workspace = workspace;
    this.exchanges = exchanges;
    this.maxNanos = maxNanos;
    this.startDelayMillis = startDelayMillis;
    this.quietNanos = quietNanos;
  }

  /** Starts the warm-up of a server that has just started serving. */
  static void startInBackground(VeltoServer server, Path serverDir, String workspace) {
    Thread thread =
        new Thread(
            new Warmup(
                server,
                serverDir,
                workspace,
                EXCHANGES,
                MAX_NANOS,
                START_DELAY_MILLIS,
                QUIET_NANOS),
            "warm-up");
    thread.setDaemon(true);
    thread.setPriority(Thread.MIN_PRIORITY);
    thread.start();
  }

  /** How many exchanges the server has answered so far. */
  int done() {
    return done;
  }

  @Override
  public void run() {
    long busy = 0;
    try {
      Thread.sleep(startDelayMillis);
      WarmupExchange exchange = exchange();
      if (exchange == null) {
        return;
      }
      while (done < exchanges && busy < maxNanos) {
        // No exchange starts while a user's command runs, nor soon after a request.
        while ((server.runningCount() > 0 || server.nanosSinceActivity() < quietNanos)
            && !server.isShuttingDown()) {
          Thread.sleep(PAUSE_MILLIS);
        }
        long start = System.nanoTime();
        if (server.isShuttingDown() || !exchange.run()) {
          break;
        }
        busy += System.nanoTime() - start;
        done++;
      }
    } catch (IOException | RuntimeException e) {
      // The server went away, or a file changed under us: a warm-up is only ever a gain.
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    logger.info(
        "Warmed up the request path with "
            + done
            + " exchanges in "
            + TimeUnit.NANOSECONDS.toMillis(busy)
            + " ms");
  }

  /**
   * The exchange with this server's address and cookies, as a launcher reads them; null when the
   * connection files are another server's by now.
   */
  private WarmupExchange exchange() throws IOException {
    String address = server.address();
    if (!read(ConnectionFiles.COMMAND_PORT).equals(address)) {
      return null;
    }
    String requestCookie = read(ConnectionFiles.REQUEST_COOKIE);
    String responseCookie = read(ConnectionFiles.RESPONSE_COOKIE);
    InetSocketAddress target =
        new InetSocketAddress(
            InetAddress.getByAddress(new byte[] {127, 0, 0, 1}),
            Integer.parseInt(address.substring(address.lastIndexOf(':') + 1)));
    return new WarmupExchange(
        target,
        responseCookie,
        PingRequest.newBuilder().setCookie(requestCookie).build().toByteArray(),
        request(requestCookie).toByteArray());
  }

  private String read(String name) throws IOException {
    return new String(Files.readAllBytes(serverDir.resolve(name)), StandardCharsets.ISO_8859_1);
  }

  /** A command as a launcher sends one: bookkeeping, the preamble with an environment, echo. */
  private RunRequest request(String cookie) {
    List<String> args = new ArrayList<>();
    args.add("echo");
    args.add("--startup_time=0");
    args.add("--command_wait_time=0");
    args.add("--extract_data_time=0");
    args.add("--restart_reason=no_daemon");
    args.add("--binary_path=velto");
    args.add("--rc_source=client");
    args.add("--default_override=0:common=--isatty=0");
    args.add("--default_override=0:common=--terminal_columns=80");
    // The server's environment is the one its launcher had.
    for (Map.Entry<String, String> entry : System.getenv().entrySet()) {
      args.add("--client_env=" + entry.getKey() + "=" + entry.getValue());
    }
    args.add("--client_cwd=" + workspace);
    args.add("warm-up");
    RunRequest.Builder request =
        RunRequest.newBuilder()
            .setCookie(cookie)
            .setBlockForLock(true)
            .setClientDescription(CLIENT);
    for (String arg : args) {
      request.addArg(ByteString.copyFrom(arg, StandardCharsets.ISO_8859_1));
    }
    return request.build();
  }
}
