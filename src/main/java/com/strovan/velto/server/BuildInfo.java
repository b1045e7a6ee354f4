package com.strovan.velto.server;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Properties;

/** The build identity of this server, and of the launcher whose install data holds it. */
final class BuildInfo {
  /** Name of the install-data entry that carries the launcher's build label. */
  static final String LAUNCHER_LABEL_ENTRY = "build-label.txt";

  private BuildInfo() {}

  /** The label stamped into the jar at build time, e.g. "0.1.0 (3f2c1ab)". */
  static String serverLabel() {
    Properties properties = new Properties();
    try (InputStream in = BuildInfo.class.getResourceAsStream("build-info.properties")) {
      if (in != null) {
        properties.load(in);
      }
    } catch (IOException e) {
      // Fall through to "unknown".
    }
    return properties.getProperty("label", "unknown");
  }

  /** The launcher's label from the extracted install data, or "unknown" when it has none. */
  static String launcherLabel(String installBase) {
    if (installBase.isEmpty()) {
      return "unknown";
    }
    Path file = Paths.get(installBase, "_embedded_binaries", LAUNCHER_LABEL_ENTRY);
    try {
      String label = new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1).strip();
      return label.isEmpty() ? "unknown" : label;
    } catch (IOException | RuntimeException e) {
      return "unknown";
    }
  }
}
