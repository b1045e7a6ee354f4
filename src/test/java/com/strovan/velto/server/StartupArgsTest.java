package com.strovan.velto.server;

import java.util.List;
import java.util.Map;

public class StartupArgsTest {
  /** The startup arguments a launcher sends in server mode, in its order. */
  private static final List<String> SERVER_LINE =
      List.of(
          "--max_idle_secs=15",
          "--command_port=4242",
          "--connect_timeout_secs=10",
          "--install_base=/u/install/0123",
          "--install_md5=0123",
          "--output_base=/u/abcd",
          "--workspace_directory=/w",
          "--nodeep_execroot",
          "--experimental_oom_more_eagerly_threshold=100",
          "--nowrite_command_log",
          "--nofatal_event_bus_exceptions",
          "--client_debug=true",
          "--host_jvm_args=-Xmx1g",
          "--host_jvm_args=-Da=b",
          "--product_name=Velto",
          "--option_sources=host_Ujvm_Uargs:/w/tools/velto.rc:max_Uidle_Usecs:");

  public void testServerLineIsUnderstoodWithoutProblems() {
    StartupArgs args = StartupArgs.parse(SERVER_LINE);
    Check.equal(List.of(), args.problems, "problems");
    Check.isTrue(!args.batch, "server mode");
    Check.equal(15, args.maxIdleSecs, "max_idle_secs");
    Check.equal(4242, args.commandPort, "command_port");
    Check.equal("/u/abcd", args.outputBase, "output base");
    Check.equal("/u/install/0123", args.installBase, "install base");
    Check.equal("0123", args.installMd5, "install key");
    Check.equal("/w", args.workspace, "workspace");
    Check.isTrue(args.clientDebug, "client_debug");
    Check.equal(List.of("-Xmx1g", "-Da=b"), args.hostJvmArgs, "host JVM args in order");
    Check.equal(List.of(), args.command, "no command in server mode");
  }

  public void testBatchCommandStartsAfterTheOptionSources() {
    // A command word that looks like an option, and user arguments that look like startup
    // options, still belong to the command once the startup arguments have ended.
    String[][] cases = {
      {"echo", "--batch"},
      {"--help"},
      {"echo", "--output_base=/elsewhere"},
    };
    for (String[] command : cases) {
      List<String> line =
          new java.util.ArrayList<>(
              List.of("--batch", "--output_base=/u/abcd", "--product_name=Velto"));
      line.add("--option_sources=");
      line.addAll(List.of(command));
      StartupArgs args = StartupArgs.parse(line);
      Check.isTrue(args.batch, "batch");
      Check.equal("/u/abcd", args.outputBase, "output base of " + List.of(command));
      Check.equal(List.of(command), args.command, "command");
    }
  }

  public void testWithoutOptionSourcesTheFirstUnknownWordStartsTheCommand() {
    StartupArgs args = StartupArgs.parse(List.of("--batch", "--output_base=/o", "echo", "x"));
    Check.equal(List.of("echo", "x"), args.command, "command");
    Check.equal(List.of(), args.problems, "problems");
  }

  public void testBadArgumentsAreReportedAndDefaultsKept() {
    StartupArgs args =
        StartupArgs.parse(
            List.of(
                "--max_idle_secs=abc",
                "--command_port=70000",
                "--connect_timeout_secs=0",
                "--client_debug=maybe",
                "--frobnicate",
                "--option_sources="));
    Check.equal(StartupArgs.DEFAULT_MAX_IDLE_SECS, args.maxIdleSecs, "max_idle_secs kept");
    Check.equal(0, args.commandPort, "port kept");
    Check.equal(10, args.connectTimeoutSecs, "timeout kept");
    Check.equal(5, args.problems.size(), "one problem each: " + args.problems);
    Check.contains(String.join("|", args.problems), "--frobnicate", "unknown one named");
  }

  public void testOptionSourcesDecode() {
    Map<String, String> sources =
        StartupArgs.decodeOptionSources("batch:/home/u/.veltorc:max_Uidle_Usecs::a_Cb:c_U_Cd");
    Check.equal(
        Map.of("batch", "/home/u/.veltorc", "max_idle_secs", "", "a:b", "c_:d"),
        sources,
        "decoded");
    Check.equal(Map.of(), StartupArgs.decodeOptionSources(""), "empty");
  }
}
