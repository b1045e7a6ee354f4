package com.strovan.velto.server;

import static java.nio.file.LinkOption.NOFOLLOW_LINKS;
import static org.hamcrest.CoreMatchers.containsString;
import static org.hamcrest.MatcherAssert.assertThat;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.strovan.devtools.build.lib.util.SingleLineFormatter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.logging.FileHandler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;
import org.junit.rules.Timeout;

/** The log formatter, the atomic file writes, the fatal-error path and the class archive's leftovers. */
public class SupportTest {
  @Rule public final Timeout hang = HangTimeout.rule();
  @Rule public final TemporaryFolder scratch = new TemporaryFolder();

  @Test
  public void testEveryLogRecordIsOneLine() throws Exception {
    Path dir = scratch.getRoot().toPath();
    Path log = dir.resolve("java.log");
    FileHandler handler = new FileHandler(log.toString());
    handler.setFormatter(new SingleLineFormatter());
    Logger logger = Logger.getLogger("velto.test.formatter");
    logger.setUseParentHandlers(false);
    logger.addHandler(handler);
    try {
      logger.info("plain");
      logger.warning("two\nlines\r\nand a \\ backslash");
      logger.log(Level.SEVERE, "with a trace", new IllegalStateException("bad\nstate"));
    } finally {
      logger.removeHandler(handler);
      handler.close();
    }
    String text = Files.readString(log, StandardCharsets.UTF_8);
    String[] lines = text.split("\n", -1);
    assertEquals("three lines and the final line end: " + text, 4, lines.length);
    assertThat("level", lines[0], containsString("INFO"));
    assertThat(
        "escaped message", lines[1], containsString("two\\nlines\\r\\nand a \\\\ backslash"));
    assertThat(
        "exception on the line", lines[2], containsString("IllegalStateException: bad\\nstate"));
    assertThat("stack trace on the line", lines[2], containsString("\\n\tat com.strovan"));
  }

  @Test
  public void testFormatterFallsBackToTheLoggerName() {
    LogRecord record = new LogRecord(Level.INFO, "m {0}");
    record.setParameters(new Object[] {"x"});
    record.setLoggerName("some.logger");
    record.setSourceClassName(null);
    String line = new SingleLineFormatter().format(record);
    assertTrue(line, line.endsWith("some.logger: m x\n"));
  }

  @Test
  public void testAtomicWriteReplacesWithPrivateModeAndExactContent() throws Exception {
    Path dir = scratch.getRoot().toPath();
    Path file = dir.resolve("request_cookie");
    Files.writeString(file, "old and longer content");
    Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rwxrwxrwx"));
    ConnectionFiles.writeAtomically(file, "new");
    assertEquals("content without a line end", "new", Files.readString(file));
    assertEquals(
        "mode", "rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
    try (var files = Files.list(dir)) {
      assertEquals("no temporary file left", 1L, files.count());
    }
    assertFalse("fresh", ConnectionFiles.newCookie().equals(ConnectionFiles.newCookie()));
  }

  @Test
  public void testFatalErrorLeavesExitCodeThenHalts() throws Exception {
    Path outputBase = scratch.getRoot().toPath();
    Object[][] cases = {
      {new IllegalStateException("bug"), 37},
      {new RuntimeException(new OutOfMemoryError("heap")), 33},
    };
    for (Object[] c : cases) {
      int[] halted = {-1};
      new FatalErrors(outputBase, code -> halted[0] = code)
          .handle(Thread.currentThread(), (Throwable) c[0]);
      assertEquals("halted with", c[1], halted[0]);
      assertEquals(
          "decimal code, no line end",
          String.valueOf(c[1]),
          Files.readString(outputBase.resolve("exit_code_to_use_on_abrupt_exit")));
    }
    // In batch mode no launcher is waiting for a code, and there is no output base to use.
    int[] halted = {-1};
    new FatalErrors(null, code -> halted[0] = code)
        .handle(Thread.currentThread(), new IllegalStateException("bug"));
    assertEquals("batch halt", 37, halted[0]);
  }

  @Test
  public void testClassArchiveIsMadeOnlyWhereTheLauncherNamesIt() {
    String base = "-XX:SharedArchiveFile=/r/classes.jsa";
    String named = base + ":/ib/class_archive/k.jsa";
    Object[][] cases = {
      // JVM arguments, install base, the server's archive or null
      {List.of("velto(x)", named, "-jar", "j.jar"), "/ib", "/ib/class_archive/k.jsa"},
      {List.of(named, "-jar", "j.jar", base), "/ib", "/ib/class_archive/k.jsa"},
      {List.of(named, base, "-jar", "j.jar"), "/ib", null},
      {List.of(base, "-jar", "j.jar"), "/ib", null},
      {List.of("-jar", "j.jar"), "/ib", null},
      {List.of(named, "-jar", "j.jar"), "/other", null},
      {List.of(named, "-jar", "j.jar"), "", null},
      {List.of(base + ":/home/u/k.jsa"), "/home/u", null},
      {List.of(base + ":/ib/class_archive/lock"), "/ib", null},
    };
    for (Object[] c : cases) {
      @SuppressWarnings("unchecked")
      Path[] archives = ClassArchive.namedArchives((List<String>) c[0], (String) c[1]);
      String what = c[0] + " " + c[1];
      if (c[2] == null) {
        assertNull(what, archives);
      } else {
        assertEquals(what, Path.of("/r/classes.jsa"), archives[0]);
        assertEquals(what, Path.of((String) c[2]), archives[1]);
      }
    }
  }

  @Test
  public void testClassArchiveLeftoversGoButNotTheArchiveOrItsLock() throws Exception {
    Path dir = scratch.newFolder("class_archive").toPath();
    String[] removed = {"k.jsa.tmp.12", "k.jsa.tmp.12.d", "old.jsa", "old.jsa.tmp.7"};
    String[] kept = {"k.jsa", "lock"};
    for (String name : removed) {
      create(dir.resolve(name));
    }
    for (String name : kept) {
      create(dir.resolve(name));
    }
    Path elsewhere = scratch.newFile("elsewhere").toPath();
    Files.createSymbolicLink(dir.resolve("k.jsa.tmp.13"), elsewhere);
    ClassArchive.removeLeftovers(dir, "k.jsa");
    for (String name : removed) {
      assertFalse(name + " removed", Files.exists(dir.resolve(name)));
    }
    for (String name : kept) {
      assertTrue(name + " kept", Files.exists(dir.resolve(name)));
    }
    assertFalse("link removed", Files.exists(dir.resolve("k.jsa.tmp.13"), NOFOLLOW_LINKS));
    assertTrue("not what it led to", Files.exists(elsewhere));
  }

  /** A scratch directory with a file in it for names ending in ".d", else a file. */
  private static void create(Path path) throws Exception {
    if (path.getFileName().toString().endsWith(".d")) {
      Files.createDirectories(path.resolve("server"));
      Files.writeString(path.resolve("server/command_port"), "127.0.0.1:1");
    } else {
      Files.writeString(path, "x");
    }
  }
}
