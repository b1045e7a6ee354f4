package com.strovan.velto.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;
import org.junit.rules.Timeout;

/**
 * The memory policy on real server directories beside this one, with real processes as the
 * other servers and memory made short through a file in place of /proc/meminfo.
 */
public class MemoryPolicyTest {
  @Rule public final Timeout hang = HangTimeout.rule();
  @Rule public final TemporaryFolder scratch = new TemporaryFolder();

  private static final long NOW = 1_800_000_000_000L;
  private static final String PLENTY = "MemTotal: 1000000 kB\nMemAvailable: 500000 kB\n";
  private static final String SHORT = "MemTotal: 1000000 kB\nMemAvailable: 50000 kB\n";

  private Path root;
  private Path meminfo;
  private Path self;
  private final List<Process> processes = new ArrayList<>();
  private final List<String> stops = new ArrayList<>();
  private MemoryPolicy policy;

  @Before
  public void setUp() throws IOException {
    root = scratch.newFolder("_velto_u").toPath();
    meminfo = scratch.newFile("meminfo").toPath();
    self = root.resolve("self");
    policy =
        new MemoryPolicy(
            10,
            self,
            meminfo,
            false,
            (idleMillis, reason) -> {
              stops.add(idleMillis + " " + reason);
              return true;
            });
  }

  @After
  public void tearDown() {
    for (Process process : processes) {
      process.destroyForcibly();
    }
  }

  /** A process of ours that is not this JVM, as the pid of another server. */
  private long otherProcess() throws IOException {
    Process process = new ProcessBuilder("sleep", "300").start();
    processes.add(process);
    return process.pid();
  }

  private static String startTime(long pid) throws IOException {
    String stat = Files.readString(Paths.get("/proc/" + pid + "/stat"));
    return stat.substring(stat.lastIndexOf(')') + 2).split(" ")[19];
  }

  /** A server directory as a launcher and its server leave it. */
  private void server(Path base, long pid, String startTime, String activity) throws IOException {
    Path dir = base.resolve("server");
    Files.createDirectories(dir);
    Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwx------"));
    Files.writeString(dir.resolve("server.pid.txt"), Long.toString(pid));
    Files.writeString(dir.resolve("server.starttime"), startTime);
    Files.write(dir.resolve("activity"), activity.getBytes(StandardCharsets.US_ASCII));
  }

  private void server(String name, long pid, boolean busy, long sinceMillis) throws IOException {
    server(
        name.equals("self") ? self : root.resolve(name),
        pid,
        startTime(pid),
        (busy ? "busy " : "idle ") + sinceMillis + " " + pid);
  }

  private long ownPid() {
    return ProcessHandle.current().pid();
  }

  @Test
  public void testOnlyShortMemoryStopsAnIdleServer() throws Exception {
    server("self", ownPid(), false, NOW - 60_000);
    Files.writeString(meminfo, PLENTY);
    assertFalse(policy.check(NOW));
    assertEquals("plenty of memory", List.of(), stops);
    Files.writeString(meminfo, SHORT);
    assertTrue(policy.check(NOW));
    assertEquals(1, stops.size());
    assertTrue(
        "through the server's own decision, with the grace: " + stops,
        stops.get(0).startsWith(MemoryPolicy.GRACE_MILLIS + " memory is short (48 MiB of 976 MiB"));
  }

  @Test
  public void testTheLeastRecentlyUsedIdleServerGoesFirst() throws Exception {
    Files.writeString(meminfo, SHORT);
    server("self", ownPid(), false, NOW - 60_000);
    server("older", otherProcess(), false, NOW - 120_000);
    // Neither a busy one nor one in its grace comes first, however old.
    server("busy", otherProcess(), true, NOW - 900_000);
    server("fresh", otherProcess(), false, NOW - MemoryPolicy.GRACE_MILLIS / 2);
    assertFalse("the older one's turn", policy.check(NOW));
    assertFalse(policy.check(NOW + MemoryPolicy.CHECK_MILLIS));
    assertEquals(List.of(), stops);
    // It went: now this one.
    Files.delete(root.resolve("older/server/server.pid.txt"));
    assertTrue(policy.check(NOW + 2 * MemoryPolicy.CHECK_MILLIS));
  }

  @Test
  public void testAServerAheadThatDoesNotGoIsPassedOver() throws Exception {
    Files.writeString(meminfo, SHORT);
    server("self", ownPid(), false, NOW - 60_000);
    server("stuck", otherProcess(), false, NOW - 120_000);
    assertFalse(policy.check(NOW));
    assertFalse(policy.check(NOW + MemoryPolicy.PASS_OVER_MILLIS - 1));
    assertTrue(policy.check(NOW + MemoryPolicy.PASS_OVER_MILLIS));
  }

  @Test
  public void testOnlyLiveServersOfTheUserWithTheirStartTimeStandAhead() throws Exception {
    Files.writeString(meminfo, SHORT);
    server("self", ownPid(), false, NOW - 60_000);
    long other = otherProcess();
    // The number of a live process, but not the start time recorded for it.
    server(root.resolve("reused"), other, startTime(other) + "0", "idle 1 " + other);
    // A process that has ended.
    Process ended = new ProcessBuilder("true").start();
    ended.waitFor();
    server(root.resolve("dead"), ended.pid(), "1", "idle 1 " + ended.pid());
    // A server directory behind a link, and one others may write to.
    Path elsewhere = scratch.newFolder("elsewhere").toPath();
    long linked = otherProcess();
    server(elsewhere, linked, startTime(linked), "idle 1 " + linked);
    Files.createDirectories(root.resolve("linked"));
    Files.createSymbolicLink(root.resolve("linked/server"), elsewhere.resolve("server"));
    server("open", otherProcess(), false, 1);
    Files.setPosixFilePermissions(
        root.resolve("open/server"), PosixFilePermissions.fromString("rwxrwxrwx"));
    // An activity file of another process than the one the PID file names.
    server("mismatch", otherProcess(), false, 1);
    Files.writeString(root.resolve("mismatch/server/activity"), "idle 1 1");
    assertTrue("none of them is ahead", policy.check(NOW));
  }

  @Test
  public void testActivityFileIsTakenOnlyForItsOwnServer() {
    ActivityFile.Parsed idle = ActivityFile.parse("idle 0001700000000 42", 42);
    assertFalse(idle.busy);
    assertEquals(1_700_000_000L, idle.sinceMillis);
    assertTrue(ActivityFile.parse("busy 1700000000123 42", 42).busy);
    for (String text :
        new String[] {
          "idle 1700000000123 43",
          "idle 1700000000123 42\n",
          "idle -1 42",
          "idle  1700000000123 42",
          "idly 1700000000123 42",
          "idle 1700000000123",
          "idle 99999999999999999999 42",
          ""
        }) {
      assertEquals("'" + text + "'", null, ActivityFile.parse(text, 42));
    }
  }
}
