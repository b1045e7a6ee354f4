package com.strovan.velto.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.logging.Logger;

/**
 * Bounded memory across the user's servers: while less than --low_memory_percent of the memory is
 * available (of the machine, or of a control group the server runs in, whichever is tighter),
 * the idle servers of the output user root exit one after the other, the least recently used
 * first. A server that runs a command never exits for it.
 *
 * <p>There is no coordinator: every server looks every {@link #CHECK_MILLIS} and decides for
 * itself from the same facts, the "activity" files beside its own (only those of servers whose
 * PID file names a live process of the user with the recorded start time count). A server exits
 * when it is first in line: idle for {@link #GRACE_MILLIS} at least, and idle the longest. One
 * that is first in line but does not go within {@link #PASS_OVER_MILLIS} (a stopped process, say)
 * is passed over. A server of a release without this policy keeps no activity file and takes no
 * part.
 */
final class MemoryPolicy {
  /** What the policy needs of its server. */
  interface Server {
    /**
     * Stops the server unless a command runs or a request came within `idleMillis`, in one
     * decision with every request; whether it stopped.
     */
    boolean stopIfIdle(long idleMillis, String reason);
  }

  static final long CHECK_MILLIS = 2_000;
  /** So that a script's next command, a moment after the last, still finds its server. */
  static final long GRACE_MILLIS = 10_000;

  static final long PASS_OVER_MILLIS = 3 * CHECK_MILLIS;
  /** Names a file read in place of /proc/meminfo: tests make memory short with it. */
  static final String MEMINFO_VARIABLE = "VELTO_TEST_MEMINFO";

  private static final Logger logger = Logger.getLogger(MemoryPolicy.class.getName());

  private final int percent;
  private final Path outputBase;
  private final Path meminfo;
  private final boolean withControlGroups;
  private final Server server;
  private final long ownPid = ProcessHandle.current().pid();
  /** When each server ahead of this one was first seen first in line, while memory is short. */
  private final Map<String, Long> aheadSince = new HashMap<>();
  private boolean wasShort;

  MemoryPolicy(
      int percent, Path outputBase, Path meminfo, boolean withControlGroups, Server server) {
    this.percent = percent;
    this.outputBase = outputBase;
    this.meminfo = meminfo;
    this.withControlGroups = withControlGroups;
    this.server = server;
  }

  /** Starts looking in the background, unless the policy is off. */
  static void start(StartupArgs startup, Server server) {
    if (startup.lowMemoryPercent <= 0) {
      return;
    }
    String fake = System.getenv(MEMINFO_VARIABLE);
    boolean real = fake == null || fake.isEmpty();
    MemoryPolicy policy =
        new MemoryPolicy(
            startup.lowMemoryPercent,
            Paths.get(startup.outputBase),
            Paths.get(real ? "/proc/meminfo" : fake),
            real,
            server);
    ScheduledExecutorService timer =
        Executors.newSingleThreadScheduledExecutor(
            r -> {
              Thread thread = new Thread(r, "memory-policy");
              thread.setDaemon(true);
              return thread;
            });
    timer.scheduleWithFixedDelay(
        () -> {
          if (policy.check(System.currentTimeMillis())) {
            timer.shutdown();
          }
        },
        CHECK_MILLIS,
        CHECK_MILLIS,
        TimeUnit.MILLISECONDS);
  }

  /** One look at memory and the servers, at `nowMillis`; true once this server has stopped. */
  boolean check(long nowMillis) {
    Memory memory = tightest();
    boolean isShort = memory != null && memory.availableBytes * 100 < memory.totalBytes * percent;
    String condition = memory + ", under " + percent + "%";
    if (isShort != wasShort) {
      logger.info(
          isShort
              ? "Memory is short (" + condition + "): idle servers exit, least recently used first"
              : "Memory is no longer short");
      wasShort = isShort;
    }
    if (!isShort) {
      aheadSince.clear();
      return false;
    }
    for (Idle idle : idleServers(nowMillis)) {
      if (idle.pid == ownPid && idle.outputBase.equals(outputBase)) {
        return server.stopIfIdle(GRACE_MILLIS, "memory is short (" + condition + ")");
      }
      Long since = aheadSince.putIfAbsent(idle.key(), nowMillis);
      if (since == null || nowMillis - since < PASS_OVER_MILLIS) {
        return false; // Its turn first.
      }
    }
    return false;
  }

  /** Available and total memory of one kind. */
  static final class Memory {
    final long availableBytes;
    final long totalBytes;
    final String where;

    Memory(long availableBytes, long totalBytes, String where) {
      this.availableBytes = availableBytes;
      this.totalBytes = totalBytes;
      this.where = where;
    }

    double share() {
      return (double) availableBytes / totalBytes;
    }

    @Override
    public String toString() {
      return (availableBytes >> 20) + " MiB of " + (totalBytes >> 20) + " MiB available " + where;
    }
  }

  /** The machine's memory, or a control group's where that is tighter; null when unknown. */
  private Memory tightest() {
    Memory tightest = machine();
    if (withControlGroups) {
      for (Memory group : controlGroups()) {
        if (tightest == null || group.share() < tightest.share()) {
          tightest = group;
        }
      }
    }
    return tightest;
  }

  private Memory machine() {
    long total = -1;
    long available = -1;
    for (String line : lines(meminfo)) {
      if (line.startsWith("MemTotal:")) {
        total = kibibytes(line);
      } else if (line.startsWith("MemAvailable:")) {
        available = kibibytes(line);
      }
    }
    return total > 0 && available >= 0 ? new Memory(available, total, "on this machine") : null;
  }

  private static long kibibytes(String line) {
    String[] fields = line.trim().split("\\s+");
    long value = fields.length >= 2 ? number(fields[1]) : -1;
    return value < 0 ? -1 : value * 1024;
  }

  /**
   * Every cgroup v2 group from this process's up to the root that has a memory limit, with what
   * the group holds less the page cache it can drop.
   */
  private static List<Memory> controlGroups() {
    List<Memory> result = new ArrayList<>();
    String path = null;
    for (String line : lines(Paths.get("/proc/self/cgroup"))) {
      if (line.startsWith("0::")) {
        path = line.substring(3);
      }
    }
    if (path == null) {
      return result;
    }
    Path root = Paths.get("/sys/fs/cgroup");
    for (Path dir = root.resolve(path.replaceFirst("^/+", "")).normalize();
        dir != null && dir.startsWith(root);
        dir = dir.getParent()) {
      long limit = number(text(dir.resolve("memory.max")).trim());
      long current = number(text(dir.resolve("memory.current")).trim());
      if (limit <= 0 || current < 0) {
        continue; // "max", or no memory controller here.
      }
      long reclaimable = 0;
      for (String line : lines(dir.resolve("memory.stat"))) {
        if (line.startsWith("inactive_file ")) {
          reclaimable = Math.max(0, number(line.substring("inactive_file ".length()).trim()));
        }
      }
      long used = Math.max(0, current - reclaimable);
      result.add(new Memory(Math.max(0, limit - used), limit, "in control group " + dir));
    }
    return result;
  }

  /** A server of the output user root that may go for memory. */
  private static final class Idle {
    final Path outputBase;
    final long pid;
    final long sinceMillis;

    Idle(Path outputBase, long pid, long sinceMillis) {
      this.outputBase = outputBase;
      this.pid = pid;
      this.sinceMillis = sinceMillis;
    }

    String key() {
      return outputBase + ":" + pid;
    }
  }

  /** The live servers beside this one and itself, idle for the grace at least, longest first. */
  private List<Idle> idleServers(long nowMillis) {
    List<Idle> result = new ArrayList<>();
    Path root = outputBase.getParent();
    int uid = ownUid();
    if (root == null || uid < 0) {
      return result;
    }
    try (DirectoryStream<Path> bases = Files.newDirectoryStream(root)) {
      for (Path base : bases) {
        Path serverDir = base.resolve("server");
        if (!isPrivateDirectory(serverDir, uid)) {
          continue;
        }
        long pid = number(trusted(serverDir, "server.pid.txt", uid));
        String startTime = trusted(serverDir, "server.starttime", uid);
        if (pid <= 0 || startTime.isEmpty() || !isLive(pid, startTime, uid)) {
          continue;
        }
        ActivityFile.Parsed activity =
            ActivityFile.parse(trusted(serverDir, ActivityFile.NAME, uid), pid);
        if (activity != null
            && !activity.busy
            && nowMillis - activity.sinceMillis >= GRACE_MILLIS) {
          result.add(new Idle(base, pid, activity.sinceMillis));
        }
      }
    } catch (IOException | RuntimeException e) {
      // A root that cannot be read shows no server ahead of this one.
    }
    result.sort(
        Comparator.comparingLong((Idle idle) -> idle.sinceMillis)
            .thenComparing(idle -> idle.outputBase.toString()));
    return result;
  }

  private static int ownUid() {
    try {
      return (Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
    } catch (IOException | RuntimeException e) {
      return -1;
    }
  }

  /** A real directory of the user that nobody else may write to, as the launcher requires. */
  private static boolean isPrivateDirectory(Path dir, int uid) {
    try {
      PosixFileAttributes attributes =
          Files.readAttributes(dir, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      return attributes.isDirectory()
          && (Integer) Files.getAttribute(dir, "unix:uid", LinkOption.NOFOLLOW_LINKS) == uid
          && !attributes.permissions().contains(PosixFilePermission.GROUP_WRITE)
          && !attributes.permissions().contains(PosixFilePermission.OTHERS_WRITE);
    } catch (IOException | RuntimeException e) {
      return false;
    }
  }

  /** A small regular file of the user in such a directory, else "". */
  private static String trusted(Path dir, String name, int uid) {
    Path file = dir.resolve(name);
    try {
      if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)
          || (Integer) Files.getAttribute(file, "unix:uid", LinkOption.NOFOLLOW_LINKS) != uid
          || Files.size(file) > 256) {
        return "";
      }
      return new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
    } catch (IOException | RuntimeException e) {
      return "";
    }
  }

  /** Whether `pid` is a live process of the user with the kernel start time `startTime`. */
  static boolean isLive(long pid, String startTime, int uid) {
    Path proc = Paths.get("/proc", Long.toString(pid));
    String stat = text(proc.resolve("stat"));
    // The command name, in parentheses, may hold spaces itself.
    int close = stat.lastIndexOf(')');
    if (close < 0) {
      return false;
    }
    String[] fields = stat.substring(close + 1).trim().split(" ");
    try {
      return fields.length > 19
          && !fields[0].equals("Z")
          && !fields[0].equals("X")
          && fields[19].equals(startTime)
          && (Integer) Files.getAttribute(proc, "unix:uid") == uid;
    } catch (IOException | RuntimeException e) {
      return false;
    }
  }

  private static String text(Path file) {
    try {
      return new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
    } catch (IOException | RuntimeException e) {
      return "";
    }
  }

  private static List<String> lines(Path file) {
    return List.of(text(file).split("\n"));
  }

  private static long number(String text) {
    try {
      return Long.parseLong(text);
    } catch (NumberFormatException e) {
      return -1;
    }
  }
}
