package com.strovan.velto.server;

import java.util.List;

/** The text of "help startup_options": every startup option the launcher accepts. */
final class StartupOptionsHelp {
  private StartupOptionsHelp() {}

  static String text(String product) {
    StringBuilder text = new StringBuilder();
    text.append("Startup options, given before the command (velto [startup options] command):\n");
    // Syntax, default and description of each option, from the launcher's option table.
    for (List<String> option : StartupOptionTable.HELP) {
      text.append("\n  ")
          .append(option.get(0))
          .append("\n      ")
          .append(option.get(2))
          .append("\n      default: ")
          .append(option.get(1))
          .append('\n');
    }
    text.append(
        "\nStartup options may also come from rc files, on lines starting with \"startup\".\n");
    return text.toString().replace("velto", product);
  }
}
