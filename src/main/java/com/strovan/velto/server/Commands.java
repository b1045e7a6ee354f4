package com.strovan.velto.server;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collection;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.function.Supplier;

/** The commands this server understands, run the same way in server and in batch mode. */
final class Commands {
  /** The one-line descriptions shown by "help", in the order shown. */
  private static final Map<String, String> SUMMARIES = new LinkedHashMap<>();

  static {
    SUMMARIES.put("echo", "Prints its arguments, one per line.");
    SUMMARIES.put("exit", "Ends with the given exit code (0 to 255): exit N.");
    SUMMARIES.put("help", "Prints help: help [command | startup_options].");
    SUMMARIES.put("info", "Prints facts about the server and workspace: info [key...].");
    SUMMARIES.put("shutdown", "Stops the server.");
    SUMMARIES.put("sleep", "Waits, showing progress, until done or cancelled: sleep SECONDS.");
    SUMMARIES.put("spew", "Writes BYTES bytes of text as fast as possible: spew BYTES[k|m|g].");
    SUMMARIES.put("version", "Prints the launcher's and the server's build identity.");
  }

  /** What "help startup_options" gives, for "help" and the completions. */
  static final String STARTUP_OPTIONS_TOPIC = "Lists the startup options and their defaults.";

  private static final int SPEW_CHUNK = 64 * 1024;

  /** Every command with its one-line description, in the order "help" shows them. */
  static Map<String, String> summaries() {
    return Collections.unmodifiableMap(SUMMARIES);
  }

  private final StartupArgs startup;
  private final boolean serverMode;
  private final Supplier<String> commandAddress;

  /**
   * @param commandAddress the address the server listens on, for "info"; empty in batch mode
   */
  Commands(StartupArgs startup, boolean serverMode, Supplier<String> commandAddress) {
    this.startup = startup;
    this.serverMode = serverMode;
    this.commandAddress = commandAddress;
  }

  /** Runs one command to its end and returns its exit code. */
  int run(CommandRequest request, CommandContext context, CommandOutput output) {
    Printer printer = new Printer(output);
    List<String> args = request.args;
    switch (request.command) {
      case "":
      case "help":
      case "--help":
      case "-help":
      case "-h":
        return help(printer, args);
      case "version":
        return noArgs("version", args, printer) ? version(printer, request) : usageError();
      case "info":
        return info(printer, request);
      case "shutdown":
        return noArgs("shutdown", args, printer) ? ExitCodes.SUCCESS : usageError();
      case "echo":
        for (String arg : args) {
          if (!printer.out(arg + "\n")) {
            return ExitCodes.ENVIRONMENT_ERROR;
          }
        }
        return ExitCodes.SUCCESS;
      case "exit":
        return exit(printer, args);
      case "sleep":
        return sleep(printer, request, context);
      case "spew":
        return spew(printer, output, args, context);
      default:
        printer.err(
            "ERROR: Command '"
                + request.command
                + "' not found. "
                + suggestion(request.command, SUMMARIES.keySet(), "Try '" + product() + " help'.")
                + "\n");
        return ExitCodes.COMMAND_LINE_ERROR;
    }
  }

  /**
   * "Did you mean 'X'?" for the names nearest to a mistyped word, or {@code otherwise} when none
   * is near enough to be a slip of the keyboard: up to one edit in three letters, a swap of two
   * neighbours counting as one, and case ignored.
   */
  static String suggestion(String word, Collection<String> names, String otherwise) {
    String typed = word.toLowerCase(Locale.ROOT);
    int best = Math.max(1, typed.length() / 3);
    List<String> nearest = new ArrayList<>();
    for (String name : names) {
      int distance = editDistance(typed, name);
      if (distance < best) {
        best = distance;
        nearest.clear();
      }
      if (distance == best) {
        nearest.add("'" + name + "'");
      }
    }
    if (nearest.isEmpty()) {
      return otherwise;
    }
    int last = nearest.size() - 1;
    String choices =
        last == 0
            ? nearest.get(0)
            : String.join(", ", nearest.subList(0, last)) + " or " + nearest.get(last);
    return "Did you mean " + choices + "?";
  }

  /** Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b. */
  static int editDistance(String a, String b) {
    int[][] d = new int[a.length() + 1][b.length() + 1];
    for (int i = 0; i <= a.length(); i++) {
      for (int j = 0; j <= b.length(); j++) {
        if (i == 0 || j == 0) {
          d[i][j] = i + j;
          continue;
        }
        int cost = a.charAt(i - 1) == b.charAt(j - 1) ? 0 : 1;
        d[i][j] = Math.min(Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + cost);
        if (i > 1
            && j > 1
            && a.charAt(i - 1) == b.charAt(j - 2)
            && a.charAt(i - 2) == b.charAt(j - 1)) {
          d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.length()][b.length()];
  }

  private String product() {
    return startup.productName.toLowerCase(Locale.ROOT);
  }

  private static int usageError() {
    return ExitCodes.COMMAND_LINE_ERROR;
  }

  private static boolean noArgs(String command, List<String> args, Printer printer) {
    if (args.isEmpty()) {
      return true;
    }
    printer.err("ERROR: '" + command + "' takes no arguments, got '" + args.get(0) + "'.\n");
    return false;
  }

  private int help(Printer printer, List<String> args) {
    String product = product();
    if (args.isEmpty()) {
      StringBuilder text = new StringBuilder();
      text.append("Usage: ").append(product).append(" [startup options] <command> [args]\n\n");
      text.append("Commands:\n");
      for (Map.Entry<String, String> entry : SUMMARIES.entrySet()) {
        text.append(String.format("  %-10s %s%n", entry.getKey(), entry.getValue()));
      }
      text.append("\nGetting more help:\n")
          .append("  ")
          .append(product)
          .append(" help <command>\n      Prints help for the command.\n")
          .append("  ")
          .append(product)
          .append(" help startup_options\n      ")
          .append(STARTUP_OPTIONS_TOPIC)
          .append('\n');
      printer.out(text.toString());
      return ExitCodes.SUCCESS;
    }
    String topic = args.get(0);
    if (args.size() > 1) {
      printer.err("ERROR: 'help' takes at most one topic.\n");
      return ExitCodes.COMMAND_LINE_ERROR;
    }
    if (topic.equals("startup_options")) {
      printer.out(StartupOptionsHelp.text(product));
      return ExitCodes.SUCCESS;
    }
    String summary = SUMMARIES.get(topic);
    if (summary == null) {
      List<String> topics = new ArrayList<>(SUMMARIES.keySet());
      topics.add("startup_options");
      printer.err(
          "ERROR: No help for '"
              + topic
              + "': no such command. "
              + suggestion(topic, topics, "Try '" + product + " help'.")
              + "\n");
      return ExitCodes.COMMAND_LINE_ERROR;
    }
    printer.out(product + " " + topic + ": " + summary + "\n");
    return ExitCodes.SUCCESS;
  }

  private int version(Printer printer, CommandRequest request) {
    String label = BuildInfo.serverLabel();
    StringBuilder text = new StringBuilder();
    text.append(startup.productName).append(' ').append(label).append('\n');
    text.append("Launcher:    ")
        .append(request.bookkeeping.getOrDefault("binary_path", "unknown"))
        .append(" (install data ")
        .append(BuildInfo.launcherLabel(startup.installBase))
        .append(")\n");
    text.append("Install key: ")
        .append(startup.installMd5.isEmpty() ? "unknown" : startup.installMd5)
        .append('\n');
    text.append("Server:      velto-server ")
        .append(label)
        .append(serverMode ? ", pid " + ProcessHandle.current().pid() : ", batch mode")
        .append('\n');
    text.append("Java:        ")
        .append(System.getProperty("java.runtime.version", "unknown"))
        .append(" (")
        .append(System.getProperty("java.vm.name", "unknown JVM"))
        .append(") at ")
        .append(System.getProperty("java.home", "?"))
        .append('\n');
    printer.out(text.toString());
    return ExitCodes.SUCCESS;
  }

  /** The facts "info" knows, in the order it prints them. */
  Map<String, String> infoValues(CommandRequest request) {
    Map<String, String> values = new LinkedHashMap<>();
    values.put("release", BuildInfo.serverLabel());
    values.put("install_key", startup.installMd5);
    values.put("workspace", startup.workspace);
    values.put("output_base", startup.outputBase);
    values.put("install_base", startup.installBase);
    String userRoot = parentOf(startup.outputBase);
    values.put("output_user_root", userRoot);
    // The default per-user root is named "_<product>_<user>" inside the output root; an output
    // base placed elsewhere by hand tells nothing about the output root.
    String prefix = "_" + product() + "_";
    String userRootName = userRoot.isEmpty() ? "" : nameOf(userRoot);
    values.put("output_root", userRootName.startsWith(prefix) ? parentOf(userRoot) : "");
    values.put("server_log", join(startup.outputBase, "java.log"));
    values.put("server_pid", String.valueOf(ProcessHandle.current().pid()));
    values.put("server_mode", serverMode ? "server" : "batch");
    values.put("command_address", commandAddress.get());
    values.put("max_idle_secs", String.valueOf(startup.maxIdleSecs));
    values.put("java_version", System.getProperty("java.version", ""));
    values.put("java_home", System.getProperty("java.home", ""));
    values.put("client_cwd", request.clientCwd);
    values.put("client_isatty", request.hasPreamble ? String.valueOf(request.isatty) : "");
    values.put(
        "terminal_columns", request.hasPreamble ? String.valueOf(request.terminalColumns) : "");
    return values;
  }

  private int info(Printer printer, CommandRequest request) {
    Map<String, String> values = infoValues(request);
    for (String key : request.args) {
      if (!values.containsKey(key)) {
        printer.err(
            "ERROR: unknown key: '"
                + key
                + "'. Known keys: "
                + String.join(", ", values.keySet())
                + ".\n");
        return ExitCodes.COMMAND_LINE_ERROR;
      }
    }
    StringBuilder text = new StringBuilder();
    if (request.args.size() == 1) {
      text.append(values.get(request.args.get(0))).append('\n');
    } else {
      Iterable<String> keys = request.args.isEmpty() ? values.keySet() : request.args;
      for (String key : keys) {
        text.append(key).append(": ").append(values.get(key)).append('\n');
      }
    }
    return printer.out(text.toString()) ? ExitCodes.SUCCESS : ExitCodes.ENVIRONMENT_ERROR;
  }

  private static int exit(Printer printer, List<String> args) {
    if (args.size() != 1) {
      printer.err("ERROR: usage: exit N, with N from 0 to 255.\n");
      return ExitCodes.COMMAND_LINE_ERROR;
    }
    try {
      int code = Integer.parseInt(args.get(0));
      if (code >= 0 && code <= 255) {
        return code;
      }
    } catch (NumberFormatException e) {
      // Reported below.
    }
    printer.err("ERROR: exit: '" + args.get(0) + "' is not an exit code from 0 to 255.\n");
    return ExitCodes.COMMAND_LINE_ERROR;
  }

  private static int sleep(Printer printer, CommandRequest request, CommandContext context) {
    double seconds = -1;
    if (request.args.size() == 1) {
      try {
        seconds = Double.parseDouble(request.args.get(0));
      } catch (NumberFormatException e) {
        seconds = -1;
      }
    }
    if (!(seconds >= 0 && seconds <= 365 * 86400.0)) {
      printer.err("ERROR: usage: sleep SECONDS, with SECONDS a number from 0 to 31536000.\n");
      return ExitCodes.COMMAND_LINE_ERROR;
    }
    long total = (long) (seconds * 1000);
    long start = System.nanoTime();
    long reported = -1;
    String totalText = request.args.get(0);
    while (true) {
      long elapsed = (System.nanoTime() - start) / 1_000_000;
      if (context.isCancelled()) {
        printer.err(
            (request.isatty ? "\n" : "")
                + "sleep: interrupted after "
                + (elapsed / 1000)
                + " of "
                + totalText
                + " seconds\n");
        return ExitCodes.INTERRUPTED;
      }
      if (elapsed >= total) {
        if (request.isatty && reported >= 0) {
          printer.err("\n");
        }
        return ExitCodes.SUCCESS;
      }
      long second = elapsed / 1000;
      if (second != reported) {
        reported = second;
        String progress = "sleep: " + second + " of " + totalText + " seconds";
        printer.err(request.isatty ? "\r\033[K" + progress : progress + "\n");
      }
      long untilNext = Math.min(total - elapsed, 1000 - elapsed % 1000);
      try {
        Thread.sleep(Math.max(1, untilNext));
      } catch (InterruptedException e) {
        // A cancel interrupts the sleep; the loop reports it.
      }
    }
  }

  /** Parses a byte count with an optional binary suffix k, m or g; -1 when malformed. */
  static long parseSize(String text) {
    if (text.isEmpty()) {
      return -1;
    }
    long factor = 1;
    char last = Character.toLowerCase(text.charAt(text.length() - 1));
    if (last == 'k' || last == 'm' || last == 'g') {
      factor = last == 'k' ? 1L << 10 : last == 'm' ? 1L << 20 : 1L << 30;
      text = text.substring(0, text.length() - 1);
    }
    if (text.isEmpty() || !text.chars().allMatch(c -> c >= '0' && c <= '9')) {
      return -1;
    }
    try {
      return Math.multiplyExact(Long.parseLong(text), factor);
    } catch (ArithmeticException | NumberFormatException e) {
      return -1;
    }
  }

  private static int spew(
      Printer printer, CommandOutput output, List<String> args, CommandContext context) {
    long size = args.size() == 1 ? parseSize(args.get(0)) : -1;
    if (size < 0) {
      printer.err("ERROR: usage: spew BYTES, a byte count with an optional k, m or g.\n");
      return ExitCodes.COMMAND_LINE_ERROR;
    }
    byte[] chunk = spewChunk();
    long left = size;
    while (left > 0) {
      if (context.isCancelled()) {
        printer.err("\nspew: interrupted after " + (size - left) + " bytes\n");
        return ExitCodes.INTERRUPTED;
      }
      int length = (int) Math.min(left, chunk.length);
      if (!output.out(chunk, 0, length)) {
        return ExitCodes.ENVIRONMENT_ERROR;
      }
      left -= length;
    }
    return ExitCodes.SUCCESS;
  }

  /** Lines of 64 bytes, each a line number-free printable pattern ending in a newline. */
  static byte[] spewChunk() {
    byte[] line =
        "velto spew: the quick brown fox jumps over the lazy dog 0123456\n"
            .getBytes(StandardCharsets.US_ASCII);
    byte[] chunk = new byte[SPEW_CHUNK];
    for (int i = 0; i < chunk.length; i += line.length) {
      System.arraycopy(line, 0, chunk, i, Math.min(line.length, chunk.length - i));
    }
    return chunk;
  }

  private static String parentOf(String path) {
    if (path.isEmpty()) {
      return "";
    }
    Path parent = Paths.get(path).getParent();
    return parent == null ? "" : parent.toString();
  }

  private static String nameOf(String path) {
    Path name = Paths.get(path).getFileName();
    return name == null ? "" : name.toString();
  }

  private static String join(String dir, String name) {
    return dir.isEmpty() ? "" : Paths.get(dir, name).toString();
  }

  /** Writes text as raw bytes, one byte per char. */
  static final class Printer {
    private final CommandOutput output;

    Printer(CommandOutput output) {
      this.output = output;
    }

    boolean out(String text) {
      byte[] bytes = text.getBytes(StandardCharsets.ISO_8859_1);
      return output.out(bytes, 0, bytes.length);
    }

    boolean err(String text) {
      byte[] bytes = text.getBytes(StandardCharsets.ISO_8859_1);
      return output.err(bytes, 0, bytes.length);
    }
  }
}
