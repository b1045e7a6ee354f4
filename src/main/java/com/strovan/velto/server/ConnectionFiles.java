package com.strovan.velto.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.SecureRandom;

/** The files through which a launcher finds and authenticates this server. */
final class ConnectionFiles {
  static final String COMMAND_PORT = "command_port";
  static final String REQUEST_COOKIE = "request_cookie";
  static final String RESPONSE_COOKIE = "response_cookie";
  static final String ABRUPT_EXIT_CODE = "exit_code_to_use_on_abrupt_exit";

  private static final SecureRandom RANDOM = new SecureRandom();

  private ConnectionFiles() {}

  /** A fresh cookie: 256 random bits as lower-case hex, safe in any file and message. */
  static String newCookie() {
    byte[] bits = new byte[32];
    RANDOM.nextBytes(bits);
    StringBuilder hex = new StringBuilder(64);
    for (byte b : bits) {
      hex.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
    }
    return hex.toString();
  }

  /**
   * Writes a file that only its owner may read, so that a reader sees either nothing or the
   * whole content: the content goes to a temporary file in the same directory first, which is
   * then renamed over the target.
   */
  static void writeAtomically(Path file, String content) throws IOException {
    Path dir = file.toAbsolutePath().getParent();
    Path temp =
        Files.createTempFile(
            dir,
            "." + file.getFileName() + ".",
            ".tmp",
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
    try {
      Files.write(temp, content.getBytes(StandardCharsets.ISO_8859_1));
      // Guard against a umask or inherited ACL: the mode must be exactly 0600.
      Files.setPosixFilePermissions(temp, PosixFilePermissions.fromString("rw-------"));
      try {
        Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE);
      } catch (AtomicMoveNotSupportedException e) {
        Files.move(temp, file, StandardCopyOption.REPLACE_EXISTING);
      }
    } finally {
      Files.deleteIfExists(temp);
    }
  }

  /** Removes the connection files of an earlier server, so that none is mistaken for ours. */
  static void removeStale(Path serverDir) throws IOException {
    Files.deleteIfExists(serverDir.resolve(COMMAND_PORT));
    Files.deleteIfExists(serverDir.resolve(REQUEST_COOKIE));
    Files.deleteIfExists(serverDir.resolve(RESPONSE_COOKIE));
  }

  /**
   * Publishes this server: the cookies first, the address last, so that a launcher that finds
   * the address also finds the cookies that belong to it.
   */
  static void publish(Path serverDir, String address, String requestCookie, String responseCookie)
      throws IOException {
    writeAtomically(serverDir.resolve(REQUEST_COOKIE), requestCookie);
    writeAtomically(serverDir.resolve(RESPONSE_COOKIE), responseCookie);
    writeAtomically(serverDir.resolve(COMMAND_PORT), address);
  }

  /** Withdraws the files on exit, unless a newer server has already replaced them. */
  static void withdraw(Path serverDir, String address) {
    try {
      Path port = serverDir.resolve(COMMAND_PORT);
      if (Files.isRegularFile(port)
          && new String(Files.readAllBytes(port), StandardCharsets.ISO_8859_1).equals(address)) {
        removeStale(serverDir);
      }
    } catch (IOException e) {
      // The files are only a hint; a launcher verifies the server before using them.
    }
  }
}
