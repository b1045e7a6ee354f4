import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.LocalDateTime;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;
import java.util.zip.ZipOutputStream;

/**
 * Packs class directories and dependency jars into one self-contained, runnable jar.
 *
 * <p>Usage: java JarMerger.java OUTPUT.jar MAIN-CLASS INPUT... where each input is a directory
 * of classes and resources or a jar. The first input to supply a path wins, except for service
 * registrations under META-INF/services, which are merged. Signatures, manifests, module
 * descriptors and versioned entries of the inputs are dropped: they describe the input jars, not
 * the merged one. Entries get a fixed time, so equal inputs give a byte-identical jar.
 */
public final class JarMerger {
  // Stored as the zip's local date and time fields as they are: setTime would convert an
  // instant through the machine's time zone.
  private static final LocalDateTime FIXED_TIME = LocalDateTime.of(1980, 1, 6, 0, 0);
  private static final String SERVICES = "META-INF/services/";

  private final Map<String, byte[]> entries = new LinkedHashMap<>();
  private final Map<String, Set<String>> services = new LinkedHashMap<>();

  public static void main(String[] args) throws IOException {
    if (args.length < 3) {
      System.err.println("usage: JarMerger OUTPUT.jar MAIN-CLASS INPUT...");
      System.exit(2);
    }
    JarMerger merger = new JarMerger();
    for (int i = 2; i < args.length; i++) {
      Path input = Paths.get(args[i]);
      if (Files.isDirectory(input)) {
        merger.addDirectory(input);
      } else {
        merger.addJar(input);
      }
    }
    merger.write(Paths.get(args[0]), args[1]);
  }

  static boolean dropped(String name) {
    String upper = name.toUpperCase(Locale.ROOT);
    if (upper.startsWith("META-INF/")) {
      if (upper.equals("META-INF/MANIFEST.MF") || upper.equals("META-INF/INDEX.LIST")) {
        return true;
      }
      if (upper.startsWith("META-INF/VERSIONS/")) {
        return true;
      }
      String last = upper.substring(upper.lastIndexOf('/') + 1);
      if (upper.indexOf('/', "META-INF/".length()) < 0
          && (last.endsWith(".SF")
              || last.endsWith(".DSA")
              || last.endsWith(".RSA")
              || last.endsWith(".EC")
              || last.startsWith("SIG-"))) {
        return true;
      }
    }
    return name.equals("module-info.class") || name.endsWith("/");
  }

  private void add(String name, byte[] data) {
    if (dropped(name)) {
      return;
    }
    if (name.startsWith(SERVICES) && name.length() > SERVICES.length()) {
      Set<String> providers = services.computeIfAbsent(name, k -> new LinkedHashSet<>());
      for (String line : new String(data, StandardCharsets.UTF_8).split("\r?\n")) {
        String provider = line.replaceAll("#.*", "").trim();
        if (!provider.isEmpty()) {
          providers.add(provider);
        }
      }
      return;
    }
    entries.putIfAbsent(name, data);
  }

  void addDirectory(Path dir) throws IOException {
    List<Path> files;
    try (Stream<Path> walk = Files.walk(dir)) {
      files = walk.filter(Files::isRegularFile).sorted().collect(Collectors.toList());
    }
    for (Path file : files) {
      String name = dir.relativize(file).toString().replace('\\', '/');
      add(name, Files.readAllBytes(file));
    }
  }

  void addJar(Path jar) throws IOException {
    try (ZipInputStream in = new ZipInputStream(Files.newInputStream(jar))) {
      for (ZipEntry entry; (entry = in.getNextEntry()) != null; ) {
        if (!entry.isDirectory()) {
          add(entry.getName(), readAll(in));
        }
      }
    }
  }

  private static byte[] readAll(InputStream in) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    in.transferTo(out);
    return out.toByteArray();
  }

  void write(Path output, String mainClass) throws IOException {
    Path temp = output.resolveSibling(output.getFileName() + ".tmp");
    try (OutputStream file = Files.newOutputStream(temp);
        ZipOutputStream zip = new ZipOutputStream(file)) {
      String manifest =
          "Manifest-Version: 1.0\r\nMain-Class: " + mainClass + "\r\nCreated-By: velto build\r\n\r\n";
      put(zip, "META-INF/", null);
      put(zip, "META-INF/MANIFEST.MF", manifest.getBytes(StandardCharsets.UTF_8));
      Set<String> dirs = new LinkedHashSet<>();
      dirs.add("META-INF/");
      List<String> names = new ArrayList<>(entries.keySet());
      for (Map.Entry<String, Set<String>> service : services.entrySet()) {
        names.add(service.getKey());
      }
      for (String name : names) {
        for (int slash = name.indexOf('/'); slash >= 0; slash = name.indexOf('/', slash + 1)) {
          String dir = name.substring(0, slash + 1);
          if (dirs.add(dir)) {
            put(zip, dir, null);
          }
        }
        byte[] data = entries.get(name);
        if (data == null) {
          data = (String.join("\n", services.get(name)) + "\n").getBytes(StandardCharsets.UTF_8);
        }
        put(zip, name, data);
      }
    }
    Files.move(temp, output, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
  }

  private static void put(ZipOutputStream zip, String name, byte[] data) throws IOException {
    ZipEntry entry = new ZipEntry(name);
    entry.setTimeLocal(FIXED_TIME);
    zip.putNextEntry(entry);
    if (data != null) {
      zip.write(data);
    }
    zip.closeEntry();
  }
}
