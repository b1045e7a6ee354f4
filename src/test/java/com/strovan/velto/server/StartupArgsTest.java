package com.strovan.velto.server;

import static org.hamcrest.CoreMatchers.containsString;
import static org.hamcrest.MatcherAssert.assertThat;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.Timeout;

public class StartupArgsTest {
  @Rule public final Timeout hang = HangTimeout.rule();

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

  @Test
  public void testServerLineIsUnderstoodWithoutProblems() {
    StartupArgs args = StartupArgs.parse(SERVER_LINE);
    assertEquals("problems", List.of(), args.problems);
    assertFalse("server mode", args.batch);
    assertEquals("max_idle_secs", 15, args.maxIdleSecs);
    assertEquals("command_port", 4242, args.commandPort);
    assertEquals("output base", "/u/abcd", args.outputBase);
    assertEquals("install base", "/u/install/0123", args.installBase);
    assertEquals("install key", "0123", args.installMd5);
    assertEquals("workspace", "/w", args.workspace);
    assertTrue("client_debug", args.clientDebug);
    assertEquals("host JVM args in order", List.of("-Xmx1g", "-Da=b"), args.hostJvmArgs);
    assertEquals("no command in server mode", List.of(), args.command);
  }

  @Test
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
      assertTrue("batch", args.batch);
      assertEquals("output base of " + List.of(command), "/u/abcd", args.outputBase);
      assertEquals("command", List.of(command), args.command);
    }
  }

  @Test
  public void testWithoutOptionSourcesTheFirstUnknownWordStartsTheCommand() {
    StartupArgs args = StartupArgs.parse(List.of("--batch", "--output_base=/o", "echo", "x"));
    assertEquals("command", List.of("echo", "x"), args.command);
    assertEquals("problems", List.of(), args.problems);
  }

  @Test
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
    assertEquals("max_idle_secs kept", StartupArgs.DEFAULT_MAX_IDLE_SECS, args.maxIdleSecs);
    assertEquals("port kept", 0, args.commandPort);
    assertEquals("timeout kept", 10, args.connectTimeoutSecs);
    assertEquals("one problem each: " + args.problems, 5, args.problems.size());
    assertThat(
        "unknown one named", String.join("|", args.problems), containsString("--frobnicate"));
  }

  @Test
  public void testOptionSourcesDecode() {
    Map<String, String> sources =
        StartupArgs.decodeOptionSources("batch:/home/u/.veltorc:max_Uidle_Usecs::a_Cb:c_U_Cd");
    assertEquals(
        "decoded",
        Map.of("batch", "/home/u/.veltorc", "max_idle_secs", "", "a:b", "c_:d"),
        sources);
    assertEquals("empty", Map.of(), StartupArgs.decodeOptionSources(""));
  }
}
