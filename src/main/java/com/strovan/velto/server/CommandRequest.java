package com.strovan.velto.server;

import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * One command as the launcher sends it: the command word, the launcher's bookkeeping arguments,
 * the preamble that describes the client (terminal, rc files, environment, working directory),
 * and finally the user's own arguments.
 *
 * <p>Strings hold raw bytes, one char per byte (ISO-8859-1), so arguments in any encoding come
 * back out unchanged.
 */
final class CommandRequest {
  private static final List<String> BOOKKEEPING_PREFIXES =
      List.of(
          "--startup_time=",
          "--command_wait_time=",
          "--extract_data_time=",
          "--restart_reason=",
          "--binary_path=");

  String command = "";
  /** Bookkeeping arguments by name (without the leading dashes), e.g. "binary_path". */
  final Map<String, String> bookkeeping = new LinkedHashMap<>();
  /** Option sources in the order sent; number 0 is the launcher itself. */
  final List<String> rcSources = new ArrayList<>();
  /** The values of "--default_override=": source number, ":", command, "=", option. */
  final List<String> defaultOverrides = new ArrayList<>();
  /** The client's environment, in the client's order. */
  final Map<String, String> clientEnv = new LinkedHashMap<>();
  String clientCwd = "";
  boolean isatty;
  int terminalColumns = 80;
  boolean emacs;
  /** Whether a preamble was present at all. */
  boolean hasPreamble;
  List<String> args = Collections.emptyList();

  /** Parses the argument list of a request, whose first element is the command word. */
  static CommandRequest parse(List<String> argv) {
    CommandRequest request = new CommandRequest();
    if (argv.isEmpty()) {
      return request;
    }
    // Without a command word the launcher sends neither bookkeeping nor preamble, so a first
    // element that is a preamble option means the command word was left out.
    int i = 0;
    if (!argv.get(0).startsWith("--rc_source=")) {
      request.command = argv.get(0);
      i = 1;
    }
    i = request.parseBookkeeping(argv, i);
    i = request.parsePreamble(argv, i);
    request.args = List.copyOf(argv.subList(i, argv.size()));
    return request;
  }

  private int parseBookkeeping(List<String> argv, int i) {
    // They come in a fixed order, ending with --binary_path=; a user argument that happens to
    // look like one of them after that is the user's.
    int next = 0;
    while (i < argv.size()) {
      String arg = argv.get(i);
      int found = -1;
      for (int p = next; p < BOOKKEEPING_PREFIXES.size(); p++) {
        if (arg.startsWith(BOOKKEEPING_PREFIXES.get(p))) {
          found = p;
          break;
        }
      }
      if (found < 0) {
        break;
      }
      String prefix = BOOKKEEPING_PREFIXES.get(found);
      bookkeeping.put(prefix.substring(2, prefix.length() - 1), arg.substring(prefix.length()));
      next = found + 1;
      i++;
    }
    return i;
  }

  private int parsePreamble(List<String> argv, int i) {
    // The preamble always starts with the launcher's own source and ends with the working
    // directory (and "--emacs" inside Emacs); anything else is not a preamble.
    if (i >= argv.size() || !argv.get(i).equals("--rc_source=client")) {
      return i;
    }
    hasPreamble = true;
    while (i < argv.size()) {
      String arg = argv.get(i);
      if (arg.startsWith("--rc_source=")) {
        rcSources.add(arg.substring("--rc_source=".length()));
      } else if (arg.startsWith("--default_override=")) {
        addOverride(arg.substring("--default_override=".length()));
      } else if (arg.startsWith("--client_env=")) {
        String entry = arg.substring("--client_env=".length());
        int eq = entry.indexOf('=');
        if (eq < 0) {
          clientEnv.put(entry, "");
        } else {
          clientEnv.put(entry.substring(0, eq), entry.substring(eq + 1));
        }
      } else if (arg.startsWith("--client_cwd=")) {
        clientCwd = arg.substring("--client_cwd=".length());
        i++;
        // "--emacs" belongs to the preamble only when the client really runs inside Emacs;
        // otherwise it is the user's first argument.
        if (i < argv.size() && argv.get(i).equals("--emacs") && clientInsideEmacs()) {
          emacs = true;
          i++;
        }
        return i;
      } else {
        break;
      }
      i++;
    }
    return i;
  }

  private boolean clientInsideEmacs() {
    return "t".equals(clientEnv.get("EMACS"))
        || !clientEnv.getOrDefault("INSIDE_EMACS", "").isEmpty();
  }

  private void addOverride(String value) {
    defaultOverrides.add(value);
    // The launcher describes the terminal through overrides of source 0 for all commands.
    if (value.startsWith("0:common=--isatty=")) {
      isatty = value.endsWith("=1");
    } else if (value.startsWith("0:common=--terminal_columns=")) {
      try {
        int columns = Integer.parseInt(value.substring("0:common=--terminal_columns=".length()));
        if (columns > 0) {
          terminalColumns = columns;
        }
      } catch (NumberFormatException e) {
        // Keep the default width.
      }
    }
  }
}
