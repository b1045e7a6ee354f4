package com.strovan.velto.server;

import com.strovan.devtools.build.lib.util.SingleLineFormatter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.logging.FileHandler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/** The log formatter, the atomic file writes, the fatal-error path and the class archive's leftovers. */
public class SupportTest {
  public void testEveryLogRecordIsOneLine() throws Exception {
    Path dir = Files.createTempDirectory("velto-log-test");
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
    Check.deleteTree(dir);
    String[] lines = text.split("\n", -1);
    Check.equal(4, lines.length, "three lines and the final line end: " + text);
    Check.contains(lines[0], "INFO", "level");
    Check.contains(lines[1], "two\\nlines\\r\\nand a \\\\ backslash", "escaped message");
    Check.contains(lines[2], "IllegalStateException: bad\\nstate", "exception on the line");
    Check.contains(lines[2], "\\n\tat com.strovan", "stack trace on the line");
  }

  public void testFormatterFallsBackToTheLoggerName() {
    LogRecord record = new LogRecord(Level.INFO, "m {0}");
    record.setParameters(new Object[] {"x"});
    record.setLoggerName("some.logger");
    record.setSourceClassName(null);
    String line = new SingleLineFormatter().format(record);
    Check.isTrue(line.endsWith("some.logger: m x\n"), line);
  }

  public void testAtomicWriteReplacesWithPrivateModeAndExactContent() throws Exception {
    Path dir = Files.createTempDirectory("velto-files-test");
    Path file = dir.resolve("request_cookie");
    Files.writeString(file, "old and longer content");
    Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rwxrwxrwx"));
    ConnectionFiles.writeAtomically(file, "new");
    Check.equal("new", Files.readString(file), "content without a line end");
    Check.equal(
        "rw-------",
        PosixFilePermissions.toString(Files.getPosixFilePermissions(file)),
        "mode");
    try (var files = Files.list(dir)) {
      Check.equal(1L, files.count(), "no temporary file left");
    }
    Check.deleteTree(dir);
    Check.isTrue(!ConnectionFiles.newCookie().equals(ConnectionFiles.newCookie()), "fresh");
  }

  public void testFatalErrorLeavesExitCodeThenHalts() throws Exception {
    Path outputBase = Files.createTempDirectory("velto-fatal-test");
    Object[][] cases = {
      {new IllegalStateException("bug"), 37},
      {new RuntimeException(new OutOfMemoryError("heap")), 33},
    };
    for (Object[] c : cases) {
      int[] halted = {-1};
      new FatalErrors(outputBase, code -> halted[0] = code)
          .handle(Thread.currentThread(), (Throwable) c[0]);
      Check.equal(c[1], halted[0], "halted with");
      Check.equal(
          String.valueOf(c[1]),
          Files.readString(outputBase.resolve("exit_code_to_use_on_abrupt_exit")),
          "decimal code, no line end");
    }
    Check.deleteTree(outputBase);
    // In batch mode no launcher is waiting for a code, and there is no output base to use.
    int[] halted = {-1};
    new FatalErrors(null, code -> halted[0] = code)
        .handle(Thread.currentThread(), new IllegalStateException("bug"));
    Check.equal(37, halted[0], "batch halt");
  }

  public void testClassArchiveRemovesOnlyWhatGoneServersLeft() throws Exception {
    Path dir = Files.createTempDirectory("velto-archive-test");
    Path archive = dir.resolve("key.jsa");
    // Above the kernel's largest pid: no process can have it.
    long gone = 1L << 23;
    long live = ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(1L);
    String[] removed = {"key.jsa.tmp." + gone, "key.jsa.tmp." + gone + ".d"};
    String[] kept = {
      "key.jsa", "key.jsa.tmp." + live, "key.jsa.tmp." + live + ".d", "key.jsa.tmp.x",
      "other.jsa.tmp." + gone,
    };
    for (String name : removed) {
      create(dir.resolve(name));
    }
    for (String name : kept) {
      create(dir.resolve(name));
    }
    ClassArchive.removeAbandoned(archive);
    for (String name : removed) {
      Check.isTrue(!Files.exists(dir.resolve(name)), name + " removed");
    }
    for (String name : kept) {
      Check.isTrue(Files.exists(dir.resolve(name)), name + " kept");
    }
    Check.deleteTree(dir);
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
