package com.strovan.velto.server;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Set;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The server directory's "activity" file: whether this server runs a command, since when, and
 * its pid, as "idle MILLIS PID" or "busy MILLIS PID" (MILLIS the wall clock in milliseconds since
 * the epoch, 13 digits), without a line end. The launcher's list of servers, its cap on live
 * servers and the memory policy of the servers beside this one read it.
 *
 * <p>Each change rewrites it in place with one positional write of the same length, so that a
 * command creates no file; a reader that catches a write half done sees a text that does not
 * parse, which counts as unknown.
 */
final class ActivityFile {
  static final String NAME = "activity";
  private static final Logger logger = Logger.getLogger(ActivityFile.class.getName());

  private final FileChannel channel; // null when the file could not be made
  private final long pid = ProcessHandle.current().pid();

  private ActivityFile(FileChannel channel) {
    this.channel = channel;
  }

  /** Makes the file afresh, readable by its owner only, saying idle since now. */
  static ActivityFile create(Path serverDir) {
    Path file = serverDir.resolve(NAME);
    FileChannel channel = null;
    try {
      // Whatever is there, a link among others, is replaced and not written through.
      Files.deleteIfExists(file);
      Set<OpenOption> options =
          Set.of(
              StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
      channel =
          FileChannel.open(
              file,
              options,
              PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
    } catch (IOException | UnsupportedOperationException e) {
      logger.log(Level.WARNING, "Cannot keep " + file + "; others will not see this state", e);
    }
    ActivityFile activity = new ActivityFile(channel);
    activity.record(false);
    return activity;
  }

  /** Records that the server has become busy (a command runs) or idle (none does). */
  synchronized void record(boolean busy) {
    if (channel == null) {
      return;
    }
    String text =
        String.format("%s %013d %d", busy ? "busy" : "idle", System.currentTimeMillis(), pid);
    try {
      channel.write(ByteBuffer.wrap(text.getBytes(StandardCharsets.US_ASCII)), 0);
    } catch (IOException e) {
      // Only a hint for others; the next change writes it again.
    }
  }

  /** Reads a text of the file; null unless it is one of a server that is process `pid`. */
  static Parsed parse(String text, long pid) {
    String[] fields = text.split(" ", -1);
    if (fields.length != 3
        || !(fields[0].equals("idle") || fields[0].equals("busy"))
        || !fields[1].matches("[0-9]{1,18}")
        || !fields[2].matches("[0-9]{1,18}")
        || Long.parseLong(fields[2]) != pid) {
      return null;
    }
    return new Parsed(fields[0].equals("busy"), Long.parseLong(fields[1]));
  }

  /** What a file said. */
  static final class Parsed {
    final boolean busy;
    final long sinceMillis;

    Parsed(boolean busy, long sinceMillis) {
      this.busy = busy;
      this.sinceMillis = sinceMillis;
    }
  }
}
