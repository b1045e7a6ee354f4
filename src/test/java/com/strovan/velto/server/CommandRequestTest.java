package com.strovan.velto.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.Timeout;

public class CommandRequestTest {
  @Rule public final Timeout hang = HangTimeout.rule();

  private static List<String> preamble(String... env) {
    List<String> args = new ArrayList<>();
    args.add("--rc_source=client");
    args.add("--default_override=0:common=--isatty=1");
    args.add("--default_override=0:common=--terminal_columns=100");
    args.add("--rc_source=/w/tools/velto.rc");
    args.add("--default_override=1:build=--jobs=4");
    for (String entry : env) {
      args.add("--client_env=" + entry);
    }
    args.add("--client_cwd=/w/sub");
    return args;
  }

  private static List<String> request(String command, List<String> preamble, String... user) {
    List<String> args = new ArrayList<>();
    args.add(command);
    args.add("--startup_time=12");
    args.add("--command_wait_time=3");
    args.add("--restart_reason=new_options");
    args.add("--binary_path=/usr/bin/velto");
    args.addAll(preamble);
    args.addAll(List.of(user));
    return args;
  }

  @Test
  public void testLauncherRequestIsSplitIntoItsParts() {
    CommandRequest request =
        CommandRequest.parse(request("echo", preamble("TERM=xterm", "HOME=/h", "A=b=c"), "//a"));
    assertEquals("command", "echo", request.command);
    assertEquals(
        "bookkeeping",
        Map.of(
            "startup_time", "12",
            "command_wait_time", "3",
            "restart_reason", "new_options",
            "binary_path", "/usr/bin/velto"),
        request.bookkeeping);
    assertEquals("rc sources", List.of("client", "/w/tools/velto.rc"), request.rcSources);
    assertTrue("rc override kept", request.defaultOverrides.contains("1:build=--jobs=4"));
    assertEquals("env", List.of("TERM", "HOME", "A"), List.copyOf(request.clientEnv.keySet()));
    assertEquals("value with '='", "b=c", request.clientEnv.get("A"));
    assertEquals("cwd", "/w/sub", request.clientCwd);
    assertTrue("isatty", request.isatty);
    assertEquals("columns", 100, request.terminalColumns);
    assertEquals("only the user's arguments remain", List.of("//a"), request.args);
  }

  @Test
  public void testUserArgumentsThatLookLikePreambleStayTheUsers() {
    // Outside Emacs a trailing --emacs is the user's; so are preamble-like words after it.
    CommandRequest request =
        CommandRequest.parse(
            request(
                "echo",
                preamble("TERM=xterm"),
                "--emacs",
                "--client_env=X=1",
                "--binary_path=/x"));
    assertFalse("not in Emacs", request.emacs);
    assertEquals(
        "user args", List.of("--emacs", "--client_env=X=1", "--binary_path=/x"), request.args);
    assertFalse("no env from user args", request.clientEnv.containsKey("X"));
  }

  @Test
  public void testEmacsFlagBelongsToThePreambleInsideEmacs() {
    for (String env : new String[] {"EMACS=t", "INSIDE_EMACS=29.1,comint"}) {
      List<String> pre = preamble(env);
      pre.add("--emacs");
      CommandRequest request = CommandRequest.parse(request("echo", pre, "--emacs"));
      assertTrue("emacs with " + env, request.emacs);
      assertEquals("second --emacs is the user's, " + env, List.of("--emacs"), request.args);
    }
  }

  @Test
  public void testRequestsWithoutCommandOrPreamble() {
    assertEquals("empty request", "", CommandRequest.parse(List.of()).command);
    assertEquals("empty args", List.of(), CommandRequest.parse(List.of()).args);
    // A request made by hand: no bookkeeping, no preamble.
    CommandRequest bare = CommandRequest.parse(List.of("echo", "--rc_source=x", "y"));
    assertFalse("no preamble", bare.hasPreamble);
    assertEquals("all user args", List.of("--rc_source=x", "y"), bare.args);
    // A command with an empty name: only the preamble and the arguments are sent.
    List<String> nameless = preamble("TERM=xterm");
    nameless.add("z");
    CommandRequest empty = CommandRequest.parse(nameless);
    assertEquals("nameless command", "", empty.command);
    assertEquals("its argument", List.of("z"), empty.args);
  }

  @Test
  public void testNonUtf8BytesPassThroughUnchanged() {
    byte[] raw = {(byte) 0xff, (byte) 0xfe, 'a', (byte) 0xc3};
    String arg = new String(raw, StandardCharsets.ISO_8859_1);
    CommandRequest request = CommandRequest.parse(request("echo", preamble(), arg));
    assertTrue(
        "bytes unchanged",
        java.util.Arrays.equals(raw, request.args.get(0).getBytes(StandardCharsets.ISO_8859_1)));
  }
}
