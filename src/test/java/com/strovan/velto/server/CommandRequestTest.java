package com.strovan.velto.server;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

public class CommandRequestTest {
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

  public void testLauncherRequestIsSplitIntoItsParts() {
    CommandRequest request =
        CommandRequest.parse(request("echo", preamble("TERM=xterm", "HOME=/h", "A=b=c"), "//a"));
    Check.equal("echo", request.command, "command");
    Check.equal(
        Map.of(
            "startup_time", "12",
            "command_wait_time", "3",
            "restart_reason", "new_options",
            "binary_path", "/usr/bin/velto"),
        request.bookkeeping,
        "bookkeeping");
    Check.equal(List.of("client", "/w/tools/velto.rc"), request.rcSources, "rc sources");
    Check.isTrue(request.defaultOverrides.contains("1:build=--jobs=4"), "rc override kept");
    Check.equal(List.of("TERM", "HOME", "A"), List.copyOf(request.clientEnv.keySet()), "env");
    Check.equal("b=c", request.clientEnv.get("A"), "value with '='");
    Check.equal("/w/sub", request.clientCwd, "cwd");
    Check.isTrue(request.isatty, "isatty");
    Check.equal(100, request.terminalColumns, "columns");
    Check.equal(List.of("//a"), request.args, "only the user's arguments remain");
  }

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
    Check.isTrue(!request.emacs, "not in Emacs");
    Check.equal(
        List.of("--emacs", "--client_env=X=1", "--binary_path=/x"), request.args, "user args");
    Check.isTrue(!request.clientEnv.containsKey("X"), "no env from user args");
  }

  public void testEmacsFlagBelongsToThePreambleInsideEmacs() {
    for (String env : new String[] {"EMACS=t", "INSIDE_EMACS=29.1,comint"}) {
      List<String> pre = preamble(env);
      pre.add("--emacs");
      CommandRequest request = CommandRequest.parse(request("echo", pre, "--emacs"));
      Check.isTrue(request.emacs, "emacs with " + env);
      Check.equal(List.of("--emacs"), request.args, "second --emacs is the user's, " + env);
    }
  }

  public void testRequestsWithoutCommandOrPreamble() {
    Check.equal("", CommandRequest.parse(List.of()).command, "empty request");
    Check.equal(List.of(), CommandRequest.parse(List.of()).args, "empty args");
    // A request made by hand: no bookkeeping, no preamble.
    CommandRequest bare = CommandRequest.parse(List.of("echo", "--rc_source=x", "y"));
    Check.isTrue(!bare.hasPreamble, "no preamble");
    Check.equal(List.of("--rc_source=x", "y"), bare.args, "all user args");
    // A command with an empty name: only the preamble and the arguments are sent.
    List<String> nameless = preamble("TERM=xterm");
    nameless.add("z");
    CommandRequest empty = CommandRequest.parse(nameless);
    Check.equal("", empty.command, "nameless command");
    Check.equal(List.of("z"), empty.args, "its argument");
  }

  public void testNonUtf8BytesPassThroughUnchanged() {
    byte[] raw = {(byte) 0xff, (byte) 0xfe, 'a', (byte) 0xc3};
    String arg = new String(raw, StandardCharsets.ISO_8859_1);
    CommandRequest request = CommandRequest.parse(request("echo", preamble(), arg));
    Check.isTrue(
        java.util.Arrays.equals(raw, request.args.get(0).getBytes(StandardCharsets.ISO_8859_1)),
        "bytes unchanged");
  }
}
