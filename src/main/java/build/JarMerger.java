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
import java.util.Arrays;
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
 * of classes and resources or a jar. Inputs may share a path only with equal bytes: otherwise the
 * merge fails, naming the path and both inputs, since the jar could hold only one of them.
 * Service registrations under META-INF/services and netty's version records are merged instead.
 * Licence and notice files are kept, each input's under META-INF/licenses/NAME/ with NAME the
 * input's file name without ".jar", so that none hides another. Signatures, manifests, module
 * descriptors and versioned entries of the inputs are dropped: they describe the input jars, not
 * the merged one. Entries get a fixed time, so equal inputs give a byte-identical jar.
 */
public final class JarMerger {
  // Stored as the zip's local date and time fields as they are: setTime would convert an
  // instant through the machine's time zone.
  private static final LocalDateTime FIXED_TIME = LocalDateTime.of(1980, 1, 6, 0, 0);
  private static final String SERVICES = "META-INF/services/";
  private static final String LICENSES = "META-INF/licenses/";
  private static final String[] LICENSE_PREFIXES = {
    "LICENSE", "LICENCE", "NOTICE", "COPYING", "COPYRIGHT",
  };
  // Netty reads every copy of this file on the class path, one per module and each with keys of
  // its own, so the copies appended say in one file what they said in many.
  private static final Set<String> APPENDED = Set.of("META-INF/io.netty.versions.properties");

  /** Two inputs hold different bytes under one path. */
  static final class ConflictException extends Exception {
    ConflictException(String message) {
      super(message);
    }
  }

  private static final class Entry {
    final byte[] data;
    final String input;

    Entry(byte[] data, String input) {
      this.data = data;
      this.input = input;
    }
  }

  private final Map<String, Entry> entries = new LinkedHashMap<>();
  private final Map<String, Set<String>> services = new LinkedHashMap<>();
  private final Map<String, ByteArrayOutputStream> appended = new LinkedHashMap<>();

  public static void main(String[] args) throws IOException {
    if (args.length < 3) {
      System.err.println("usage: JarMerger OUTPUT.jar MAIN-CLASS INPUT...");
      System.exit(2);
    }
    JarMerger merger = new JarMerger();
    try {
      for (int i = 2; i < args.length; i++) {
        Path input = Paths.get(args[i]);
        if (Files.isDirectory(input)) {
          merger.addDirectory(input);
        } else {
          merger.addJar(input);
        }
      }
    } catch (ConflictException e) {
      System.err.println("JarMerger: " + e.getMessage());
      System.exit(1);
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

  /**
   * Whether an entry is a licence or notice text: a file at the top of the input, or a file or
   * directory right in META-INF, whose name starts like one (a class named License stays put).
   */
  static boolean isLicense(String name) {
    String upper = name.toUpperCase(Locale.ROOT);
    String rest = upper.startsWith("META-INF/") ? upper.substring("META-INF/".length()) : upper;
    int slash = rest.indexOf('/');
    if (slash >= 0 && rest.length() == upper.length()) {
      return false;
    }
    String first = slash < 0 ? rest : rest.substring(0, slash);
    for (String prefix : LICENSE_PREFIXES) {
      if (first.startsWith(prefix)) {
        return true;
      }
    }
    return false;
  }

  /** The directory that holds an input's licences: its file name without ".jar". */
  private static String licenseDirectory(Path input) {
    String file = input.getFileName().toString();
    return LICENSES + (file.endsWith(".jar") ? file.substring(0, file.length() - 4) : file) + "/";
  }

  private void add(Path input, String name, byte[] data) throws ConflictException {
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
    if (APPENDED.contains(name)) {
      ByteArrayOutputStream text = appended.computeIfAbsent(name, k -> new ByteArrayOutputStream());
      text.writeBytes(data);
      if (data.length > 0 && data[data.length - 1] != '\n') {
        text.write('\n');
      }
      return;
    }
    if (isLicense(name)) {
      name = licenseDirectory(input) + name;
    }
    Entry first = entries.putIfAbsent(name, new Entry(data, input.toString()));
    if (first != null && !Arrays.equals(first.data, data)) {
      throw new ConflictException(
          name + " differs between " + first.input + " and " + input + ": a jar holds only one");
    }
  }

  void addDirectory(Path dir) throws IOException, ConflictException {
    List<Path> files;
    try (Stream<Path> walk = Files.walk(dir)) {
      files = walk.filter(Files::isRegularFile).sorted().collect(Collectors.toList());
    }
    for (Path file : files) {
      String name = dir.relativize(file).toString().replace('\\', '/');
      add(dir, name, Files.readAllBytes(file));
    }
  }

  void addJar(Path jar) throws IOException, ConflictException {
    try (ZipInputStream in = new ZipInputStream(Files.newInputStream(jar))) {
      for (ZipEntry entry; (entry = in.getNextEntry()) != null; ) {
        if (!entry.isDirectory()) {
          add(jar, entry.getName(), readAll(in));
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
      names.addAll(services.keySet());
      names.addAll(appended.keySet());
      for (String name : names) {
        for (int slash = name.indexOf('/'); slash >= 0; slash = name.indexOf('/', slash + 1)) {
          String dir = name.substring(0, slash + 1);
          if (dirs.add(dir)) {
            put(zip, dir, null);
          }
        }
        put(zip, name, contentOf(name));
      }
    }
    Files.move(temp, output, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
  }

  private byte[] contentOf(String name) {
    Entry entry = entries.get(name);
    if (entry != null) {
      return entry.data;
    }
    Set<String> providers = services.get(name);
    if (providers != null) {
      return (String.join("\n", providers) + "\n").getBytes(StandardCharsets.UTF_8);
    }
    return appended.get(name).toByteArray();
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
