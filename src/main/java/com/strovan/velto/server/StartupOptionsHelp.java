package com.strovan.velto.server;

import java.util.List;

/** The text of "help startup_options": every startup option the launcher accepts. */
final class StartupOptionsHelp {
  private static final class Option {
    final String syntax;
    final String defaultValue;
    final String description;

    Option(String syntax, String defaultValue, String description) {
      this.syntax = syntax;
      this.defaultValue = defaultValue;
      this.description = description;
    }
  }

  private static final List<Option> OPTIONS =
      List.of(
          new Option(
              "--[no]allow_configurable_attributes", "false",
              "Passed on to the server: allow configurable attributes."),
          new Option(
              "--[no]batch", "false (true outside a workspace)",
              "Run the command in the foreground in a fresh JVM instead of a server."),
          new Option(
              "--[no]batch_cpu_scheduling", "false",
              "Run the server with the batch CPU scheduling policy."),
          new Option(
              "--noblock_for_lock", "(lock is waited for)",
              "Fail at once instead of waiting when another command holds the output base."),
          new Option(
              "--[no]client_debug", "false",
              "Print the launcher's debug messages (CLIENT: lines) on standard error."),
          new Option(
              "--command_port=<0..65535>", "0 (any free port)",
              "Loopback port the server listens on."),
          new Option(
              "--connect_timeout_secs=<1..120>", "10",
              "Seconds one connection attempt to the server may take."),
          new Option(
              "--[no]deep_execroot", "true",
              "Passed on to the server: keep the execution root below the workspace name."),
          new Option(
              "--[no]experimental_oom_more_eagerly", "false",
              "Passed on to the server: give up on memory pressure earlier."),
          new Option(
              "--experimental_oom_more_eagerly_threshold=<n>", "100",
              "Passed on to the server: memory threshold in percent for the above."),
          new Option(
              "--[no]fatal_event_bus_exceptions", "false",
              "Passed on to the server: treat event-bus exceptions as fatal."),
          new Option(
              "--host_javabase=<dir>", "(embedded runtime, else JAVA_HOME or javac on PATH)",
              "Java home whose bin/java runs the server."),
          new Option(
              "--host_jvm_args=<flag>", "(none)",
              "One flag for the server's JVM; may be given several times."),
          new Option(
              "--host_jvm_debug", "false",
              "Start the server's JVM waiting for a debugger on TCP port 5005."),
          new Option(
              "--host_jvm_profile=<profiler>", "\"\"",
              "Passed on to the server: name of a profiler for its JVM."),
          new Option(
              "--install_base=<dir>", "<output_user_root>/install/<install key>",
              "Directory the launcher's install data is extracted into."),
          new Option(
              "--invocation_policy=<policy>", "(unset)",
              "Policy sent with every command; may be given once."),
          new Option(
              "--io_nice_level=<n>", "-1 (unchanged)",
              "Best-effort I/O priority 0 (high) to 7 (low) for the server."),
          new Option(
              "--[no]master_veltorc", "true",
              "Read the workspace, system and launcher-side rc files (alias: master_tamsorc)."),
          new Option(
              "--max_idle_secs=<n>", "10800 (15 when TEST_TMPDIR is set)",
              "Seconds without work after which the server exits (0: never)."),
          new Option(
              "--output_base=<dir>", "<output_user_root>/<MD5 of the workspace path>",
              "Directory for all output and state of this workspace."),
          new Option(
              "--output_user_root=<dir>", "~/.cache/velto/_velto_$USER",
              "Directory holding the install bases and output bases of this user."),
          new Option(
              "--veltorc=<file>", "~/.veltorc",
              "The user's rc file; /dev/null reads none (alias: tamsorc)."),
          new Option(
              "--[no]watchfs", "false",
              "Passed on to the server: watch the file system for changes."),
          new Option(
              "--[no]write_command_log", "true",
              "Passed on to the server: keep a log of each command's output."));

  private StartupOptionsHelp() {}

  static String text(String product) {
    StringBuilder text = new StringBuilder();
    text.append("Startup options, given before the command (velto [startup options] command):\n");
    for (Option option : OPTIONS) {
      text.append("\n  ")
          .append(option.syntax)
          .append("\n      ")
          .append(option.description)
          .append("\n      default: ")
          .append(option.defaultValue)
          .append('\n');
    }
    text.append(
        "\nStartup options may also come from rc files, on lines starting with \"startup\".\n");
    return text.toString().replace("velto", product);
  }
}
