package com.strovan.velto.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * Writes what the manual page and the shell completions take from the server, so that they say
 * what this build's server does.
 *
 * <p>Usage: java -cp DIR:velto-server.jar com.strovan.velto.server.Reference OUTPUT_DIR. Writes
 * into OUTPUT_DIR: "commands.txt" and "help_topics.txt" (NAME, a tab and its description, one a
 * line, for the completions), "info_keys.txt" (one name a line), "commands.roff" and
 * "startup_options.roff" (the manual's lists). The startup options are read from the very text
 * that "help startup_options" prints; a text this tool cannot read fails the build instead of
 * giving a manual without options.
 *
 * <p>It lives in the server's package, outside the server's sources, to reach the server's
 * package-private tables without widening them; it is not part of the server's jar.
 */
final class Reference {
  private static final String OPTION_INDENT = "  --";
  private static final String TEXT_INDENT = "      ";
  private static final String DEFAULT_PREFIX = TEXT_INDENT + "default: ";

  private Reference() {}

  public static void main(String[] args) throws IOException {
    if (args.length != 1) {
      System.err.println("usage: Reference OUTPUT_DIR");
      System.exit(2);
    }
    Path out = Paths.get(args[0]);
    Files.createDirectories(out);

    Map<String, String> summaries = Commands.summaries();
    StringBuilder commandRoff = new StringBuilder();
    StringBuilder commandList = new StringBuilder();
    for (Map.Entry<String, String> entry : summaries.entrySet()) {
      commandRoff
          .append(".TP\n.B ")
          .append(roff(entry.getKey()))
          .append('\n')
          .append(roffLine(entry.getValue()))
          .append('\n');
      commandList.append(entry.getKey()).append('\t').append(entry.getValue()).append('\n');
    }
    write(out.resolve("commands.txt"), commandList.toString());
    write(
        out.resolve("help_topics.txt"),
        commandList + "startup_options\t" + Commands.STARTUP_OPTIONS_TOPIC + "\n");
    write(out.resolve("commands.roff"), commandRoff.toString());

    Commands commands = new Commands(StartupArgs.parse(List.of()), false, () -> "");
    write(
        out.resolve("info_keys.txt"),
        lines(commands.infoValues(CommandRequest.parse(List.of("info"))).keySet()));

    write(out.resolve("startup_options.roff"), optionRoff(StartupOptionsHelp.text("velto")));
  }

  /** Turns the blocks of "help startup_options" (syntax, description, default) into roff. */
  private static String optionRoff(String help) {
    String[] text = help.split("\n", -1);
    StringBuilder roff = new StringBuilder();
    int count = 0;
    for (int i = 0; i < text.length; i++) {
      if (!text[i].startsWith(OPTION_INDENT)) {
        continue;
      }
      if (i + 2 >= text.length
          || !text[i + 1].startsWith(TEXT_INDENT)
          || !text[i + 2].startsWith(DEFAULT_PREFIX)) {
        throw new IllegalStateException(
            "help startup_options: no description and default after '" + text[i] + "'");
      }
      String syntax = text[i].substring(2);
      String description = text[i + 1].substring(TEXT_INDENT.length());
      String defaultValue = text[i + 2].substring(DEFAULT_PREFIX.length());
      roff.append(".TP\n").append(syntaxRoff(syntax)).append('\n');
      roff.append(roffLine(description)).append('\n');
      roff.append(".br\nDefault: ").append(roff(defaultValue)).append(".\n");
      count++;
      i += 2;
    }
    if (count == 0) {
      throw new IllegalStateException("help startup_options lists no option");
    }
    return roff.toString();
  }

  /** "--name=<value>" in bold with the placeholder in italics. */
  private static String syntaxRoff(String syntax) {
    int placeholder = syntax.indexOf("=<");
    if (placeholder < 0 || !syntax.endsWith(">")) {
      return "\\fB" + roff(syntax) + "\\fR";
    }
    String value = syntax.substring(placeholder + 2, syntax.length() - 1);
    return "\\fB" + roff(syntax.substring(0, placeholder + 1)) + "\\fR\\fI" + roff(value) + "\\fR";
  }

  /** Text that roff prints as it is: backslashes and dashes escaped. */
  private static String roff(String text) {
    return text.replace("\\", "\\e").replace("-", "\\-");
  }

  /** As roff(), and a line that roff would take for a request starts with a zero-width space. */
  private static String roffLine(String text) {
    String line = roff(text);
    return line.startsWith(".") || line.startsWith("'") ? "\\&" + line : line;
  }

  private static String lines(Iterable<String> names) {
    List<String> all = new ArrayList<>();
    names.forEach(all::add);
    return all.isEmpty() ? "" : String.join("\n", all) + "\n";
  }

  private static void write(Path path, String content) throws IOException {
    Files.write(path, content.getBytes(StandardCharsets.UTF_8));
  }
}
