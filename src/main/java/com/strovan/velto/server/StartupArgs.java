package com.strovan.velto.server;

import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;

/**
 * The server's own command line: the startup arguments the launcher puts after the jar and, in
 * batch mode, the command with its arguments.
 *
 * <p>Parsing never fails: an argument it does not understand is recorded in {@link #problems} and
 * otherwise ignored, so that a launcher newer than this server still gets a working server.
 */
final class StartupArgs {
  static final int DEFAULT_MAX_IDLE_SECS = 10800;

  /**
   * Startup arguments that carry a value after "=": the launcher's startup options that it sends
   * so (from its option table), and the arguments of its own that say where the server is.
   */
  private static final Set<String> VALUED =
      union(
          StartupOptionTable.VALUED,
          Set.of("install_md5", "workspace_directory", "product_name", "option_sources"));

  /** Startup switches, each in the forms the launcher sends (from its option table). */
  private static final Set<String> SWITCHES = StartupOptionTable.SWITCHES;

  boolean batch;
  int maxIdleSecs = DEFAULT_MAX_IDLE_SECS;
  int commandPort;
  int connectTimeoutSecs = 10;
  /** Idle servers exit while less than this share of memory is available; 0 never. */
  int lowMemoryPercent = 10;
  String outputBase = "";
  String installBase = "";
  String installMd5 = "";
  String workspace = "";
  String productName = "Velto";
  String hostJavabase = "";
  String invocationPolicy = "";
  String optionSources = "";
  boolean clientDebug;
  final List<String> hostJvmArgs = new ArrayList<>();
  /** Every recognised startup argument by name, the last value winning ("" for switches). */
  final Map<String, String> values = new TreeMap<>();
  /** Arguments that were not understood, as human-readable complaints. */
  final List<String> problems = new ArrayList<>();
  /** The command and its arguments (batch mode); empty when none was given. */
  List<String> command = Collections.emptyList();

  static StartupArgs parse(List<String> args) {
    StartupArgs result = new StartupArgs();
    // The launcher ends its startup arguments with --option_sources=; when that is present,
    // everything after it is the command, even a command word that looks like an option.
    int end = -1;
    for (int i = 0; i < args.size(); i++) {
      if (args.get(i).startsWith("--option_sources=")) {
        end = i + 1;
        break;
      }
    }
    int i = 0;
    for (; i < args.size(); i++) {
      String arg = args.get(i);
      if (end >= 0) {
        if (i >= end) {
          break;
        }
      } else if (!result.isKnown(arg)) {
        break;
      }
      result.apply(arg);
    }
    result.command = List.copyOf(args.subList(i, args.size()));
    return result;
  }

  private static Set<String> union(Set<String> a, Set<String> b) {
    Set<String> all = new HashSet<>(a);
    all.addAll(b);
    return Set.copyOf(all);
  }

  private boolean isKnown(String arg) {
    if (!arg.startsWith("--")) {
      return false;
    }
    String body = arg.substring(2);
    int eq = body.indexOf('=');
    return eq >= 0 ? VALUED.contains(body.substring(0, eq)) : SWITCHES.contains(body);
  }

  private void apply(String arg) {
    if (!isKnown(arg)) {
      problems.add("unknown startup argument '" + arg + "'");
      return;
    }
    String body = arg.substring(2);
    int eq = body.indexOf('=');
    if (eq < 0) {
      values.put(body, "");
      if (body.equals("batch")) {
        batch = true;
      }
      return;
    }
    String name = body.substring(0, eq);
    String value = body.substring(eq + 1);
    values.put(name, value);
    switch (name) {
      case "max_idle_secs":
        maxIdleSecs = parseInt(arg, value, 0, Integer.MAX_VALUE, maxIdleSecs);
        break;
      case "command_port":
        commandPort = parseInt(arg, value, 0, 65535, commandPort);
        break;
      case "connect_timeout_secs":
        connectTimeoutSecs = parseInt(arg, value, 1, 120, connectTimeoutSecs);
        break;
      case "low_memory_percent":
        lowMemoryPercent = parseInt(arg, value, 0, 99, lowMemoryPercent);
        break;
      case "output_base":
        outputBase = value;
        break;
      case "install_base":
        installBase = value;
        break;
      case "install_md5":
        installMd5 = value;
        break;
      case "workspace_directory":
        workspace = value;
        break;
      case "product_name":
        productName = value.isEmpty() ? productName : value;
        break;
      case "host_javabase":
        hostJavabase = value;
        break;
      case "host_jvm_args":
        hostJvmArgs.add(value);
        break;
      case "invocation_policy":
        invocationPolicy = value;
        break;
      case "option_sources":
        optionSources = value;
        break;
      case "client_debug":
        if (value.equals("true") || value.equals("false")) {
          clientDebug = value.equals("true");
        } else {
          problems.add("startup argument '" + arg + "' is neither true nor false");
        }
        break;
      case "experimental_oom_more_eagerly_threshold":
        parseInt(arg, value, 0, Integer.MAX_VALUE, 0);
        break;
      default:
        break;
    }
  }

  private int parseInt(String arg, String value, int min, int max, int fallback) {
    try {
      int parsed = Integer.parseInt(value);
      if (parsed >= min && parsed <= max) {
        return parsed;
      }
    } catch (NumberFormatException e) {
      // Reported below.
    }
    problems.add(
        "startup argument '" + arg + "' needs a whole number from " + min + " to " + max);
    return fallback;
  }

  /**
   * Decodes the launcher's record of where each startup option came from: entries of key ":"
   * value joined by ":", in which "_" is written "_U" and ":" is written "_C".
   */
  static Map<String, String> decodeOptionSources(String encoded) {
    Map<String, String> result = new TreeMap<>();
    if (encoded.isEmpty()) {
      return result;
    }
    String[] parts = encoded.split(":", -1);
    for (int i = 0; i + 1 < parts.length; i += 2) {
      result.put(unescape(parts[i]), unescape(parts[i + 1]));
    }
    return result;
  }

  private static String unescape(String text) {
    StringBuilder out = new StringBuilder(text.length());
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (c == '_' && i + 1 < text.length()) {
        char next = text.charAt(i + 1);
        if (next == 'U' || next == 'C') {
          out.append(next == 'U' ? '_' : ':');
          i++;
          continue;
        }
      }
      out.append(c);
    }
    return out.toString();
  }
}
