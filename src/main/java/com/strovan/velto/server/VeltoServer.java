package com.strovan.velto.server;

import io.grpc.Server;
import io.grpc.ServerInterceptors;
import io.grpc.netty.NettyServerBuilder;
import io.netty.channel.EventLoopGroup;
import io.netty.channel.nio.NioEventLoopGroup;
import io.netty.channel.socket.nio.NioServerSocketChannel;
import io.netty.util.concurrent.DefaultThreadFactory;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The Velto server: started by the launcher either as a long-lived daemon that serves commands
 * over gRPC on the loopback interface, or, with --batch, to run one command in the foreground.
 */
public final class VeltoServer implements CommandService.Lifecycle {
  private static final Logger logger = Logger.getLogger(VeltoServer.class.getName());
  /** Commands may carry the client's whole environment; the default 4 MiB is too tight. */
  private static final int MAX_REQUEST_BYTES = 64 << 20;

  private final StartupArgs startup;
  private final Path serverDir;
  private final Runnable onStopped;
  private volatile Server grpcServer;
  // The server's own, so that a stop can end their threads: the JVM's exit waits 0.3 s for a
  // thread still waiting in native code, as an event loop does.
  private volatile EventLoopGroup bossGroup;
  private volatile EventLoopGroup workerGroup;
  private volatile CommandService service;
  private volatile String address = "";
  private volatile ScheduledExecutorService idleTimer;
  // Admitting a request and deciding to stop are one decision, under this object's lock.
  private long lastActivityNanos = System.nanoTime(); // guarded by this
  private int commandsRunning; // guarded by this
  private boolean stopping; // guarded by this
  private ActivityFile activity; // guarded by this

  /** @param onStopped run once the server has stopped after a shutdown */
  VeltoServer(StartupArgs startup, Runnable onStopped) {
    this.startup = startup;
    this.onStopped = onStopped;
    this.serverDir = Paths.get(startup.outputBase, "server");
  }

  public static void main(String[] argv) {
    // Netty asks java.management for the process id, which the embedded runtime leaves out.
    System.setProperty("io.netty.processId", Long.toString(ProcessHandle.current().pid()));
    StartupArgs startup = StartupArgs.parse(rawArguments(argv));
    Path outputBase =
        startup.batch || startup.outputBase.isEmpty() ? null : Paths.get(startup.outputBase);
    FatalErrors fatal = new FatalErrors(outputBase, code -> Runtime.getRuntime().halt(code));
    Thread.setDefaultUncaughtExceptionHandler(fatal::handle);
    logger.info("Starting with arguments " + String.join(" ", rawArguments(argv)));
    for (String problem : startup.problems) {
      logger.severe("Ignoring " + problem);
    }
    if (startup.batch) {
      System.exit(runBatch(startup));
    }
    if (!startup.command.isEmpty()) {
      logger.severe("Ignoring arguments after the startup options: " + startup.command);
    }
    if (startup.outputBase.isEmpty()) {
      System.err.println("velto server: --output_base= is required unless --batch is given");
      System.exit(ExitCodes.COMMAND_LINE_ERROR);
    }
    // This thread alone ends the process, once the server has stopped in order.
    CountDownLatch stopped = new CountDownLatch(1);
    VeltoServer server = new VeltoServer(startup, stopped::countDown);
    try {
      server.start();
    } catch (IOException e) {
      logger.log(Level.SEVERE, "Cannot start the server", e);
      System.err.println("velto server: cannot start: " + e);
      System.exit(ExitCodes.ENVIRONMENT_ERROR);
    }
    Warmup.startInBackground(server, server.serverDir, startup.workspace);
    while (stopped.getCount() > 0) {
      try {
        stopped.await();
      } catch (InterruptedException e) {
        // Only the end of the server ends this wait.
      }
    }
    System.exit(ExitCodes.SUCCESS);
  }

  /**
   * The arguments as the bytes the launcher passed, one char per byte, like the arguments that
   * arrive over gRPC; the JVM decoded them with the platform's file-name encoding.
   */
  static List<String> rawArguments(String[] argv) {
    Charset platform;
    try {
      platform = Charset.forName(System.getProperty("sun.jnu.encoding", "ISO-8859-1"));
    } catch (RuntimeException e) {
      platform = StandardCharsets.ISO_8859_1;
    }
    List<String> result = new ArrayList<>(argv.length);
    for (String arg : argv) {
      result.add(new String(arg.getBytes(platform), StandardCharsets.ISO_8859_1));
    }
    return result;
  }

  private static int runBatch(StartupArgs startup) {
    CommandRequest request = CommandRequest.parse(startup.command);
    logger.info("Batch command '" + request.command + "'");
    BatchOutput output = new BatchOutput();
    int exitCode =
        new Commands(startup, false, () -> "")
            .run(request, new CommandContext("batch"), output);
    logger.info("Batch command '" + request.command + "' finished with exit code " + exitCode);
    return exitCode;
  }

  /** Binds the port, publishes the connection files and starts the idle timer. */
  void start() throws IOException {
    Files.createDirectories(serverDir);
    ConnectionFiles.removeStale(serverDir);
    // Left by a server that crashed while no launcher was watching; it belongs to no command of
    // this server.
    Files.deleteIfExists(Paths.get(startup.outputBase, ConnectionFiles.ABRUPT_EXIT_CODE));
    String requestCookie = ConnectionFiles.newCookie();
    String responseCookie = ConnectionFiles.newCookie();
    Commands commands = new Commands(startup, true, () -> address);
    service = new CommandService(requestCookie, responseCookie, commands, this);
    InetAddress loopback = InetAddress.getByAddress(new byte[] {127, 0, 0, 1});
    bossGroup = new NioEventLoopGroup(1, new DefaultThreadFactory("grpc-boss", true));
    workerGroup = new NioEventLoopGroup(0, new DefaultThreadFactory("grpc-worker", true));
    grpcServer =
        NettyServerBuilder.forAddress(new InetSocketAddress(loopback, startup.commandPort))
            .bossEventLoopGroup(bossGroup)
            .workerEventLoopGroup(workerGroup)
            .channelType(NioServerSocketChannel.class)
            .addService(ServerInterceptors.intercept(service, new Probes()))
            // The service's methods never block (a command runs on a thread of its own), so
            // they run on the transport's thread: a hand-off to an executor thread per call
            // cost about 2 ms of a warm invocation.
            .directExecutor()
            .maxInboundMessageSize(MAX_REQUEST_BYTES)
            .build()
            .start();
    address = "127.0.0.1:" + grpcServer.getPort();
    synchronized (this) {
      activity = ActivityFile.create(serverDir);
    }
    Runtime.getRuntime()
        .addShutdownHook(new Thread(() -> ConnectionFiles.withdraw(serverDir, address)));
    ConnectionFiles.publish(serverDir, address, requestCookie, responseCookie);
    logger.info(
        "Serving on "
            + address
            + " for output base "
            + startup.outputBase
            + ", pid "
            + ProcessHandle.current().pid()
            + ", max idle "
            + startup.maxIdleSecs
            + " s");
    startIdleTimer();
    MemoryPolicy.start(startup, this::stopIfIdle);
    ClassArchive.makeInBackground(startup);
  }

  String address() {
    return address;
  }

  private void startIdleTimer() {
    if (startup.maxIdleSecs <= 0) {
      return; // 0 keeps the server until it is shut down.
    }
    ScheduledExecutorService timer =
        idleTimer =
            Executors.newSingleThreadScheduledExecutor(
            r -> {
              Thread thread = new Thread(r, "idle-timer");
              thread.setDaemon(true);
              return thread;
            });
    long limitMillis = TimeUnit.SECONDS.toMillis(startup.maxIdleSecs);
    timer.scheduleWithFixedDelay(
        () -> stopIfIdle(limitMillis, "idle for " + startup.maxIdleSecs + " s"),
        1,
        1,
        TimeUnit.SECONDS);
  }

  /** Stops the server unless a command runs or a request came within `idleMillis`. */
  boolean stopIfIdle(long idleMillis, String reason) {
    synchronized (this) {
      if (stopping
          || commandsRunning > 0
          || System.nanoTime() - lastActivityNanos < TimeUnit.MILLISECONDS.toNanos(idleMillis)) {
        return false;
      }
      stopping = true;
    }
    stop(reason);
    return true;
  }

  /** How many commands are running now. */
  synchronized int runningCount() {
    return commandsRunning;
  }

  /** How long ago the last request came or the last command ended. */
  synchronized long nanosSinceActivity() {
    return System.nanoTime() - lastActivityNanos;
  }

  @Override
  public synchronized boolean admit(boolean command) {
    if (stopping) {
      return false;
    }
    if (!command && Probes.current()) {
      return true; // Looking at a server keeps it no longer.
    }
    if (command && commandsRunning++ == 0 && activity != null) {
      activity.record(true);
    }
    lastActivityNanos = System.nanoTime();
    return true;
  }

  @Override
  public synchronized void commandEnded() {
    if (--commandsRunning == 0 && activity != null) {
      activity.record(false);
    }
    lastActivityNanos = System.nanoTime();
  }

  @Override
  public synchronized boolean isShuttingDown() {
    return stopping;
  }

  @Override
  public void shutdown(String reason) {
    synchronized (this) {
      if (stopping) {
        return;
      }
      stopping = true;
    }
    stop(reason);
  }

  /** The rest of a shutdown, once this caller alone has set stopping. */
  private void stop(String reason) {
    logger.info("Shutting down: " + reason);
    ScheduledExecutorService timer = idleTimer;
    if (timer != null) {
      timer.shutdown(); // Not shutdownNow: this may be the timer's own thread.
    }
    service.cancelAll();
    Thread stopper =
        new Thread(
            () -> {
              // First, so that no launcher finds an address that no longer listens.
              ConnectionFiles.withdraw(serverDir, address);
              grpcServer.shutdown();
              try {
                if (!grpcServer.awaitTermination(10, TimeUnit.SECONDS)) {
                  grpcServer.shutdownNow();
                }
              } catch (InterruptedException e) {
                grpcServer.shutdownNow();
              }
              // Every connection is closed by now; nothing is left for the loops to do.
              bossGroup.shutdownGracefully(0, 1, TimeUnit.SECONDS).awaitUninterruptibly(2000);
              workerGroup.shutdownGracefully(0, 1, TimeUnit.SECONDS).awaitUninterruptibly(2000);
              service.close();
              logger.info("Stopped");
              onStopped.run();
            },
            "shutdown");
    stopper.start();
  }

  /** Output straight to the process's own descriptors, unbuffered. */
  static final class BatchOutput implements CommandOutput {
    private final FileOutputStream stdout = new FileOutputStream(FileDescriptor.out);
    private final FileOutputStream stderr = new FileOutputStream(FileDescriptor.err);

    @Override
    public boolean out(byte[] data, int offset, int length) {
      return write(stdout, data, offset, length);
    }

    @Override
    public boolean err(byte[] data, int offset, int length) {
      return write(stderr, data, offset, length);
    }

    private static boolean write(FileOutputStream stream, byte[] data, int offset, int length) {
      try {
        stream.write(data, offset, length);
        return true;
      } catch (IOException e) {
        return false; // The reader went away.
      }
    }
  }
}
