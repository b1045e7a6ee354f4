package com.strovan.velto.server;

import static org.hamcrest.CoreMatchers.containsString;
import static org.hamcrest.MatcherAssert.assertThat;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.Timeout;

public class CommandsTest {
  @Rule public final Timeout hang = HangTimeout.rule();

  /** Collects a command's output. */
  static final class Captured implements CommandOutput {
    final ByteArrayOutputStream out = new ByteArrayOutputStream();
    final ByteArrayOutputStream err = new ByteArrayOutputStream();

    @Override
    public synchronized boolean out(byte[] data, int offset, int length) {
      out.write(data, offset, length);
      return true;
    }

    @Override
    public synchronized boolean err(byte[] data, int offset, int length) {
      err.write(data, offset, length);
      return true;
    }

    String out() {
      return out.toString(StandardCharsets.ISO_8859_1);
    }

    String err() {
      return err.toString(StandardCharsets.ISO_8859_1);
    }
  }

  private final Commands commands =
      new Commands(
          StartupArgs.parse(
              List.of(
                  "--output_base=/home/u/.cache/velto/_velto_u/0123abcd",
                  "--install_base=/home/u/.cache/velto/_velto_u/install/ffff",
                  "--workspace_directory=/w",
                  "--option_sources=")),
          true,
          () -> "127.0.0.1:1");

  private int run(Captured output, String command, String... args) {
    List<String> argv = new ArrayList<>();
    argv.add(command);
    argv.addAll(List.of("--rc_source=client", "--client_cwd=/w/sub"));
    argv.addAll(List.of(args));
    return commands.run(CommandRequest.parse(argv), new CommandContext("t"), output);
  }

  @Test
  public void testExitCodesOfCommandsAndTheirMisuse() {
    Object[][] cases = {
      {0, "echo", new String[] {}},
      {0, "exit", new String[] {"0"}},
      {255, "exit", new String[] {"255"}},
      {2, "exit", new String[] {"256"}},
      {2, "exit", new String[] {"-1"}},
      {2, "exit", new String[] {"x"}},
      {2, "exit", new String[] {}},
      {2, "sleep", new String[] {"-1"}},
      {2, "sleep", new String[] {"soon"}},
      {0, "sleep", new String[] {"0"}},
      {2, "spew", new String[] {"12q"}},
      {0, "spew", new String[] {"0"}},
      {2, "shutdown", new String[] {"now"}},
      {2, "version", new String[] {"x"}},
      {2, "help", new String[] {"nosuchcommand"}},
      {2, "info", new String[] {"nosuchkey"}},
      {2, "build", new String[] {"//a"}},
    };
    for (Object[] c : cases) {
      Captured output = new Captured();
      String[] args = (String[]) c[2];
      int code = run(output, (String) c[1], args);
      String what = c[1] + " " + String.join(" ", args);
      assertEquals(what, c[0], code);
      if (code == 2) {
        assertThat(what + " explains itself", output.err(), containsString("ERROR: "));
      }
    }
  }

  @Test
  public void testUnknownCommandSuggestsTheNearestOneOrPointsToHelp() {
    String[][] cases = {
      {"ecoh", "ERROR: Command 'ecoh' not found. Did you mean 'echo'?\n"},
      {"shtudown", "ERROR: Command 'shtudown' not found. Did you mean 'shutdown'?\n"},
      {"slep", "ERROR: Command 'slep' not found. Did you mean 'sleep'?\n"},
      {"Version", "ERROR: Command 'Version' not found. Did you mean 'version'?\n"},
      {"inf", "ERROR: Command 'inf' not found. Did you mean 'info'?\n"},
      // Nothing near enough: two edits in four letters is another word.
      {"ex", "ERROR: Command 'ex' not found. Try 'velto help'.\n"},
      {"shell", "ERROR: Command 'shell' not found. Try 'velto help'.\n"},
      {"build", "ERROR: Command 'build' not found. Try 'velto help'.\n"},
    };
    for (String[] c : cases) {
      Captured output = new Captured();
      assertEquals(c[0], ExitCodes.COMMAND_LINE_ERROR, run(output, c[0], "//a"));
      assertEquals(c[0], c[1], output.err());
    }
    Captured topic = new Captured();
    run(topic, "help", "startup_option");
    assertEquals(
        "a help topic",
        "ERROR: No help for 'startup_option': no such command. Did you mean 'startup_options'?\n",
        topic.err());
  }

  @Test
  public void testSuggestionNamesEveryNameEquallyNear() {
    String none = "none";
    assertEquals(
        "Did you mean 'bat' or 'cap'?",
        Commands.suggestion("cat", List.of("bat", "dog", "cap"), none));
    assertEquals(
        "Did you mean 'xbc', 'acb' or 'abx'?",
        Commands.suggestion("abc", List.of("xbc", "zzz", "acb", "abx"), none));
    assertEquals(none, Commands.suggestion("cat", List.of("dog"), none));
  }

  @Test
  public void testInfoReportsPreambleAndDirectories() {
    Captured all = new Captured();
    run(all, "info");
    assertThat("workspace", all.out(), containsString("workspace: /w\n"));
    assertThat(
        "output base",
        all.out(),
        containsString("output_base: /home/u/.cache/velto/_velto_u/0123abcd\n"));
    assertThat(
        "user root",
        all.out(),
        containsString("output_user_root: /home/u/.cache/velto/_velto_u\n"));
    assertThat("output root", all.out(), containsString("output_root: /home/u/.cache/velto\n"));
    assertThat("client cwd", all.out(), containsString("client_cwd: /w/sub\n"));
    Captured one = new Captured();
    run(one, "info", "server_pid");
    assertEquals("one key prints its value", ProcessHandle.current().pid() + "\n", one.out());
    Captured two = new Captured();
    run(two, "info", "workspace", "client_cwd");
    assertEquals("several keys", "workspace: /w\nclient_cwd: /w/sub\n", two.out());
  }

  @Test
  public void testHelpListsEveryStartupOptionOfTheLauncher() {
    Captured output = new Captured();
    assertEquals("exit code", 0, run(output, "help", "startup_options"));
    String[] names = {
      "output_base", "install_base", "output_user_root", "deep_execroot", "block_for_lock",
      "host_jvm_debug", "host_jvm_profile", "host_javabase", "host_jvm_args", "veltorc",
      "master_veltorc", "batch", "batch_cpu_scheduling", "allow_configurable_attributes",
      "fatal_event_bus_exceptions", "io_nice_level", "max_idle_secs",
      "experimental_oom_more_eagerly", "experimental_oom_more_eagerly_threshold",
      "write_command_log", "watchfs", "client_debug", "connect_timeout_secs", "command_port",
      "invocation_policy", "version",
    };
    for (String name : names) {
      assertTrue(
          name + " listed",
          output.out().matches("(?s).*\n  --(\\[no\\])?(no)?" + name + "[=\n].*"));
    }
    assertThat("max_idle_secs default", output.out(), containsString("default: 10800"));
    Captured general = new Captured();
    run(general, "help");
    for (String command : new String[] {"echo", "exit", "info", "shutdown", "sleep", "spew"}) {
      assertThat(command + " in help", general.out(), containsString("  " + command + " "));
    }
  }

  @Test
  public void testSizesForSpew() {
    Object[][] cases = {
      {"0", 0L}, {"17", 17L}, {"2k", 2048L}, {"3M", 3L << 20}, {"1g", 1L << 30},
      {"", -1L}, {"k", -1L}, {"-5", -1L}, {"1.5k", -1L}, {"99999999999999999999", -1L},
      {"9999999999g", -1L},
    };
    for (Object[] c : cases) {
      assertEquals("size of '" + c[0] + "'", c[1], Commands.parseSize((String) c[0]));
    }
    Captured output = new Captured();
    run(output, "spew", "100000");
    assertEquals("spew writes exactly the count", 100000, output.out.size());
  }

  @Test
  public void testSleepStopsSoonAfterCancelFromAnotherThread() throws Exception {
    CommandContext context = new CommandContext("s");
    Captured output = new Captured();
    int[] code = {-1};
    Thread worker =
        new Thread(
            () ->
                code[0] =
                    commands.run(
                        CommandRequest.parse(List.of("sleep", "60")), context, output));
    context.attach(worker);
    worker.start();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    while (!output.err().contains("sleep: 0 of 60") && System.nanoTime() < deadline) {
      Thread.sleep(10);
    }
    assertThat("progress on stderr", output.err(), containsString("sleep: 0 of 60 seconds\n"));
    long cancelled = System.nanoTime();
    context.cancel();
    // Half the sleep tells a cancelled sleep from one that ran out, also on a
    // loaded machine.
    worker.join(30_000);
    assertFalse("sleep ended", worker.isAlive());
    assertTrue(
        "ended well before the sleep would have",
        TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - cancelled) < 30_000);
    assertEquals("exit code", ExitCodes.INTERRUPTED, code[0]);
  }

  @Test
  public void testLateCancelLeavesTheThreadAloneOnceTheCommandIsDone() {
    // Threads run one command after another: a cancel that comes after its command ended must
    // not interrupt whatever the thread runs next.
    CommandContext context = new CommandContext("done");
    context.attach(Thread.currentThread());
    context.detach();
    context.cancel();
    assertFalse("thread interrupted by an earlier command's cancel", Thread.interrupted());
    assertTrue("the command counts as cancelled", context.isCancelled());
  }
}
