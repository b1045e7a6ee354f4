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
import java.nio.channels.FileLock;
import java.nio.charset.Charset;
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
 * what it loaded.
 *
 * <p>The launcher names the archive on every command line of the embedded runtime, present or
 * not, so that its appearance changes nothing that the launcher compares; the name carries what
 * the JVM checks the archive against, and the launcher removes whatever unsound file is there
 * before a JVM starts. This server makes the archive its own command line names, in the
 * install base's "class_archive" directory, which it shares with the other servers of the install
 * base: one makes the archive while the others skip, and whoever holds its lock removes what
 * killed attempts and older archives left there.
 */
final class ClassArchive {
  private static final Logger logger = Logger.getLogger(ClassArchive.class.getName());
  private static final long DUMP_TIMEOUT_SECS = 120;
  private static final String FLAG = "-XX:SharedArchiveFile=";
  static final String DIRECTORY = "class_archive";
  static final String LOCK = "lock";
  /** Bytes of the lock: one held by the server that makes the archive, for the whole attempt; */
  private static final long ATTEMPT = 0;
  /** the other by its dumping JVM while it lives, which may outlive a killed server. */
  private static final long DUMPING = 1;
  /** What a dump must leave free on its disk, beside what the archive itself takes. */
  static final long RESERVE_BYTES = 256L << 20;
  /** The dumping JVM's hold on its lock, for as long as it lives. */
  private static FileChannel dumpLock;

  private ClassArchive() {}

  /**
   * The two archives a JVM's arguments name, the runtime's and the server's on top of it, or null:
   * when the server's is not named, or not in {@code <installBase>/class_archive}, or when a later
   * flag overrides it.
   */
  static Path[] namedArchives(List<String> jvmArgs, String installBase) {
    String value = null;
    for (String arg : jvmArgs) {
      if (arg.equals("-jar") || arg.equals("-cp") || arg.equals("-classpath")) {
        break; // What follows is the program's, not the JVM's.
      }
      if (arg.startsWith(FLAG)) {
        if (value != null) {
          return null;
        }
        value = arg.substring(FLAG.length());
      }
    }
    int colon = value == null ? -1 : value.indexOf(':');
    if (colon < 0 || installBase.isEmpty()) {
      return null;
    }
    Path archive = Paths.get(value.substring(colon + 1));
    if (!Paths.get(installBase, DIRECTORY).equals(archive.getParent())
        || !archive.getFileName().toString().endsWith(".jsa")) {
      return null;
    }
    return new Path[] {Paths.get(value.substring(0, colon)), archive};
  }

  /** This JVM's arguments, as the bytes it was given, in the file-name encoding. */
  private static List<String> ownArguments() throws IOException {
    Charset charset;
    try {
      charset = Charset.forName(System.getProperty("sun.jnu.encoding", "ISO-8859-1"));
    } catch (RuntimeException e) {
      charset = StandardCharsets.ISO_8859_1;
    }
    String all = new String(Files.readAllBytes(Paths.get("/proc/self/cmdline")), charset);
    return Arrays.asList(all.split("\0"));
  }

  /** Starts making the archive this server's command line names, unless it exists. */
  static void makeInBackground(StartupArgs startup) {
    Path javaHome = Paths.get(System.getProperty("java.home", ""));
    String classPath = System.getProperty("java.class.path", "");
    Path[] named;
    try {
      named = namedArchives(ownArguments(), startup.installBase);
      // Made by and for this runtime only.
      if (named == null
          || !Files.isSameFile(named[0], javaHome.resolve("lib/server/classes.jsa"))) {
        return;
      }
    } catch (IOException e) {
      return;
    }
    if (classPath.isEmpty() || classPath.contains(File.pathSeparator)) {
      return;
    }
    Path crashLogs = Paths.get(startup.outputBase, "server");
    // The runtime's archive by the name the servers use, which the dump records.
    Path base = named[0];
    Path archive = named[1];
    Thread thread =
        new Thread(
            () -> attempt(javaHome.resolve("bin/java"), base, classPath, archive, crashLogs),
            "class-archive");
    thread.setDaemon(true);
    thread.setPriority(Thread.MIN_PRIORITY);
    thread.start();
  }

  private static void attempt(
      Path java, Path base, String classPath, Path archive, Path crashLogs) {
    Path dir = archive.getParent();
    try {
      Files.createDirectories(dir);
      try (FileChannel lock =
          FileChannel.open(
              dir.resolve(LOCK), StandardOpenOption.CREATE, StandardOpenOption.WRITE)) {
        if (lock.tryLock(ATTEMPT, 1, false) == null) {
          return; // Another server of this install base is at it.
        }
        // Until a killed server's dump, still being written, is done.
        FileLock dumping = lock.lock(DUMPING, 1, false);
        removeLeftovers(dir, archive.getFileName().toString());
        dumping.release();
        if (Files.exists(archive, LinkOption.NOFOLLOW_LINKS)) {
          return;
        }
        long jar = Files.size(Paths.get(classPath));
        long free = Files.getFileStore(dir).getUsableSpace();
        // The archive takes about one and a half times the jar; twice that, to be safe.
        long needed = RESERVE_BYTES + 3 * jar;
        if (free < needed) {
          logger.info(
              "Not archiving the server's classes: "
                  + (free >> 20)
                  + " MiB free in "
                  + dir
                  + ", "
                  + (needed >> 20)
                  + " MiB needed");
          return;
        }
        make(java.toString(), base.toString(), classPath, archive, crashLogs);
      }
    } catch (IOException | RuntimeException e) {
      logger.log(Level.INFO, "Could not archive the server's classes", e);
    }
  }

  /** The JVM's crash log goes beside the server's other files, not to the workspace. */
  private static String crashLogFlag(Path dir) {
    return "-XX:ErrorFile=" + dir.toString().replace("%", "%%") + "/hs_err_pid%p.log";
  }

  private static void make(
      String java, String base, String classPath, Path archive, Path crashLogs) {
    long pid = ProcessHandle.current().pid();
    Path tmp = Paths.get(archive + ".tmp." + pid);
    // The dumping server's output base, which goes with the attempt.
    Path scratch = Paths.get(archive + ".tmp." + pid + ".d");
    Process dump = null;
    try {
      Files.createDirectories(scratch);
      dump =
          run(
              Arrays.asList(
                  java,
                  "-XX:SharedArchiveFile=" + base,
                  "-XX:ArchiveClassesAtExit=" + tmp,
                  crashLogFlag(crashLogs),
                  // What it loads is archived whatever compiles it or collects its garbage:
                  // about a fifth less CPU time and memory than a server's JVM.
                  "-XX:TieredStopAtLevel=1",
                  "-XX:+UseSerialGC",
                  "-Xmx128m",
                  "-XX:-UsePerfData",
                  "-cp",
                  classPath,
                  ClassArchive.class.getName(),
                  scratch.toString(),
                  archive.resolveSibling(LOCK).toString()));
      Process running = dump;
      // Gone with this server, and its files with it, also when the server ends early.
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
                    deleteTree(tmp);
                    deleteTree(scratch);
                  }));
      if (!finished(dump) || !Files.isRegularFile(tmp)) {
        logger.info("Could not archive the server's classes: the dump failed (" + dump + ")");
        return;
      }
      // The JVM writes the archive read-only.
      try (FileChannel channel = FileChannel.open(tmp, StandardOpenOption.READ)) {
        channel.force(true);
      }
      // A damaged archive would stop every later server from starting: it is published only
      // after a JVM has mapped it.
      Process check =
          run(
              Arrays.asList(
                  java,
                  "-Xshare:on",
                  "-XX:SharedArchiveFile=" + base + ":" + tmp,
                  crashLogFlag(crashLogs),
                  "-cp",
                  classPath,
                  "-version"));
      if (!finished(check)) {
        logger.info("Could not archive the server's classes: the archive made cannot be used");
        return;
      }
      Files.move(tmp, archive, StandardCopyOption.ATOMIC_MOVE);
      logger.info("Archived the server's classes in " + archive);
      try (FileChannel directory = FileChannel.open(archive.getParent())) {
        directory.force(true);
      } catch (IOException e) {
        // A crash before the rename reaches the disk loses the archive, not the install base.
      }
    } catch (IOException | InterruptedException | RuntimeException e) {
      logger.log(Level.INFO, "Could not archive the server's classes", e);
    } finally {
      if (dump != null) {
        dump.destroyForcibly();
      }
      deleteTree(tmp);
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
   * Removes from the archive's directory what is neither the archive nor the lock: what killed
   * attempts left ("<archive>.tmp.<pid>" and its ".d" output base, 14 MB and more each) and
   * archives made for an earlier state of the install base. Only the holder of both locks calls
   * it, so nobody is writing any of these.
   */
  static void removeLeftovers(Path dir, String archiveName) {
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(dir)) {
      for (Path entry : entries) {
        String name = entry.getFileName().toString();
        if (!name.equals(archiveName) && !name.equals(LOCK)) {
          deleteTree(entry);
        }
      }
    } catch (IOException | RuntimeException e) {
      // Left for a later server.
    }
  }

  private static void deleteTree(Path dir) {
    if (dir == null || !Files.exists(dir, LinkOption.NOFOLLOW_LINKS)) {
      return;
    }
    try (java.util.stream.Stream<Path> paths = Files.walk(dir)) {
      paths.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    } catch (IOException | RuntimeException e) {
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
  public static void main(String[] args) throws IOException {
    ProcessHandle.current()
        .parent()
        .ifPresent(parent -> parent.onExit().thenRun(() -> Runtime.getRuntime().halt(1)));
    // Held until this JVM has written the archive and ended: until then nobody removes it.
    dumpLock = FileChannel.open(Paths.get(args[1]), StandardOpenOption.WRITE);
    if (dumpLock.tryLock(DUMPING, 1, false) == null) {
      System.exit(ExitCodes.ENVIRONMENT_ERROR);
    }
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
