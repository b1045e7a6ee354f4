package com.strovan.velto.server;

import com.google.protobuf.ByteString;
import com.strovan.velto.server.grpc.CommandProtos.PingRequest;
import com.strovan.velto.server.grpc.CommandProtos.RunRequest;
import com.strovan.velto.server.grpc.CommandServerGrpc;
import io.grpc.ManagedChannel;
import io.grpc.netty.NettyChannelBuilder;
import java.io.File;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.Iterator;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The class-data archive of the server's own classes (gRPC, Netty, protobuf and ours), which
 * roughly halves the next server start. The runtime shipped in the install base can only share
 * these classes from an archive made on this machine, for this install base's jar at its own
 * path and time stamp; so the first server of an install base makes it in the background: a
 * second JVM of the same runtime and class path starts and stops a throw-away server and dumps
 * what it loaded. The launcher names the archive on every server's command line, present or not
 * (the JVM then uses the runtime's own archive alone), so that its appearance changes nothing
 * that the launcher compares.
 */
final class ClassArchive {
  private static final Logger logger = Logger.getLogger(ClassArchive.class.getName());
  private static final long DUMP_TIMEOUT_SECS = 120;

  private ClassArchive() {}

  /** "<install base>.jsa", beside the install base; the launcher uses the same name. */
  static Path archivePath(String installBase) {
    return Paths.get(installBase + ".jsa");
  }

  /** The runtime shipped in the install base, the only one the archive is made for. */
  static Path embeddedJavaHome(String installBase) {
    return Paths.get(installBase, "_embedded_binaries", "embedded_tools", "jdk");
  }

  /** Starts making the archive unless it exists or this server runs on another runtime. */
  static void makeInBackground(StartupArgs startup) {
    if (startup.installBase.isEmpty()) {
      return;
    }
    Path archive = archivePath(startup.installBase);
    Path javaHome = Paths.get(System.getProperty("java.home", ""));
    Path base = javaHome.resolve("lib/server/classes.jsa");
    String classPath = System.getProperty("java.class.path", "");
    try {
      if (Files.exists(archive)
          || !Files.isRegularFile(base)
          || classPath.isEmpty()
          || classPath.contains(File.pathSeparator)
          || !Files.isSameFile(javaHome, embeddedJavaHome(startup.installBase))) {
        return;
      }
    } catch (IOException e) {
      return; // No embedded runtime.
    }
    Thread thread =
        new Thread(() -> make(javaHome, base, classPath, archive), "class-archive");
    thread.setDaemon(true);
    thread.setPriority(Thread.MIN_PRIORITY);
    thread.start();
  }

  private static void make(Path javaHome, Path base, String classPath, Path archive) {
    String java = javaHome.resolve("bin/java").toString();
    long pid = ProcessHandle.current().pid();
    Path tmp = Paths.get(archive + ".tmp." + pid);
    // Beside the archive, under this server's pid, so that what a killed server leaves is
    // found and removed by the next one that makes the archive.
    Path scratch = Paths.get(archive + ".tmp." + pid + ".d");
    Process dump = null;
    try {
      removeAbandoned(archive);
      Files.createDirectories(scratch);
      dump =
          run(
              Arrays.asList(
                  java,
                  "-XX:SharedArchiveFile=" + base,
                  "-XX:ArchiveClassesAtExit=" + tmp,
                  "-cp",
                  classPath,
                  ClassArchive.class.getName(),
                  scratch.toString()));
      Process running = dump;
      // Gone with this server, also when it ends early.
      Runtime.getRuntime()
          .addShutdownHook(
              new Thread(
                  () -> {
                    running.destroyForcibly();
                    try {
                      running.waitFor(10, TimeUnit.SECONDS);
                    } catch (InterruptedException e) {
                      Thread.currentThread().interrupt();
                    }
                  }));
      if (!finished(dump) || !Files.isRegularFile(tmp)) {
        return;
      }
      try (FileChannel channel = FileChannel.open(tmp, StandardOpenOption.WRITE)) {
        channel.force(true);
      }
      // A damaged archive would stop every later server from starting: it is published only
      // after a JVM has mapped it.
      Process check =
          run(
              Arrays.asList(
                  java, "-Xshare:on", "-XX:SharedArchiveFile=" + base + ":" + tmp,
                  "-cp", classPath, "-version"));
      if (!finished(check)) {
        return;
      }
      Files.move(tmp, archive, StandardCopyOption.ATOMIC_MOVE);
      logger.info("Archived the server's classes in " + archive);
    } catch (IOException | InterruptedException | RuntimeException e) {
      logger.log(Level.INFO, "Could not archive the server's classes", e);
    } finally {
      if (dump != null) {
        dump.destroyForcibly();
      }
      try {
        Files.deleteIfExists(tmp);
      } catch (IOException e) {
        // Left for the next attempt to overwrite.
      }
      deleteTree(scratch);
    }
  }

  private static Process run(List<String> command) throws IOException {
    return new ProcessBuilder(command)
        .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
        .redirectOutput(ProcessBuilder.Redirect.DISCARD)
        .redirectError(ProcessBuilder.Redirect.DISCARD)
        .start();
  }

  private static boolean finished(Process process) throws InterruptedException {
    if (!process.waitFor(DUMP_TIMEOUT_SECS, TimeUnit.SECONDS)) {
      process.destroyForcibly();
      return false;
    }
    return process.exitValue() == 0;
  }

  /**
   * Removes what servers that are gone left of their attempts ("<archive>.tmp.<pid>" and its
   * ".d" scratch directory): a server killed while it made the archive runs no clean-up, and
   * the archive is as large as the classes it holds. A live server's attempt is left alone.
   */
  static void removeAbandoned(Path archive) {
    Path dir = archive.toAbsolutePath().getParent();
    String prefix = archive.getFileName() + ".tmp.";
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(dir, prefix + "*")) {
      for (Path entry : entries) {
        String rest = entry.getFileName().toString().substring(prefix.length());
        if (rest.endsWith(".d")) {
          rest = rest.substring(0, rest.length() - 2);
        }
        long owner;
        try {
          owner = Long.parseLong(rest);
        } catch (NumberFormatException e) {
          continue;
        }
        if (owner != ProcessHandle.current().pid() && !ProcessHandle.of(owner).isPresent()) {
          deleteTree(entry);
        }
      }
    } catch (IOException | RuntimeException e) {
      // Left for a later attempt.
    }
  }

  private static void deleteTree(Path dir) {
    if (dir == null || !Files.exists(dir, LinkOption.NOFOLLOW_LINKS)) {
      return;
    }
    try (java.util.stream.Stream<Path> paths = Files.walk(dir)) {
      paths.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    } catch (IOException e) {
      // Found and removed by the next attempt.
    }
  }

  /** A Ping and a Run, so that the classes of a server's first requests are loaded too. */
  private static void exercise(String address, Path cookieFile) {
    ManagedChannel channel = null;
    try {
      String cookie = new String(Files.readAllBytes(cookieFile), StandardCharsets.ISO_8859_1);
      int colon = address.lastIndexOf(':');
      channel =
          NettyChannelBuilder.forAddress(
                  address.substring(0, colon), Integer.parseInt(address.substring(colon + 1)))
              .usePlaintext()
              .build();
      CommandServerGrpc.CommandServerBlockingStub stub =
          CommandServerGrpc.newBlockingStub(channel).withDeadlineAfter(30, TimeUnit.SECONDS);
      stub.ping(PingRequest.newBuilder().setCookie(cookie).build());
      Iterator<?> responses =
          stub.run(
              RunRequest.newBuilder()
                  .setCookie(cookie)
                  .addArg(ByteString.copyFromUtf8("help"))
                  .build());
      while (responses.hasNext()) {
        responses.next();
      }
    } catch (IOException | RuntimeException e) {
      // What was loaded so far is archived all the same.
    } finally {
      if (channel != null) {
        channel.shutdownNow();
      }
    }
  }

  /**
   * The dumping JVM: starts a server on a scratch output base, sends it a first Ping and Run,
   * so that the classes of a server start and of its first requests are loaded, and stops it;
   * the JVM writes the archive as it exits. It also ends when the server that started it is
   * gone.
   */
  public static void main(String[] args) {
    ProcessHandle.current()
        .parent()
        .ifPresent(parent -> parent.onExit().thenRun(() -> Runtime.getRuntime().halt(1)));
    System.setProperty("io.netty.processId", Long.toString(ProcessHandle.current().pid()));
    StartupArgs startup =
        StartupArgs.parse(Arrays.asList("--output_base=" + args[0], "--max_idle_secs=0"));
    CountDownLatch stopped = new CountDownLatch(1);
    VeltoServer server = new VeltoServer(startup, stopped::countDown);
    try {
      server.start();
    } catch (IOException e) {
      System.exit(ExitCodes.ENVIRONMENT_ERROR);
    }
    exercise(server.address(), Paths.get(args[0], "server", "request_cookie"));
    server.shutdown("class archive made");
    try {
      stopped.await(DUMP_TIMEOUT_SECS, TimeUnit.SECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    System.exit(ExitCodes.SUCCESS);
  }
}
