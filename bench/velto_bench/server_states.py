"""1. Warm invocation, continued: the packaged velto against nailgun on a Java server in the
states a user meets it in.

- fresh: the 20th command after a server start, against a command on a long-used server;
- after 60 commands: what a user sees in the first minutes;
- after thousands: a server that has been in use for a long time.

Commands bring a server into its state either at a user's pace, half a second apart (faster
than anyone types them), or back to back as a script sends them: the server's background
warm-up waits while a user's command runs and until the server has had no request for 50 ms,
so it leaves commands that follow each other at once alone.
"""

import os
import subprocess
import time

from .harness import log
from .report import md_table
from .stats import median

VELTO = "velto echo hi"
FLOOR = "floor client"
NG = "ng Hi"
LONG_USE = 3000
PACE = 0.5


def run(bench, ng_hi):
    if not bench.real_velto:
        bench.notes.append("server states: no packaged velto with the Java server")
        return
    if not ng_hi:
        bench.notes.append("server states: no nailgun peer")
        return
    log("server states: fresh, after 60 commands, after thousands")
    quick = bench.quick
    velto = bench.real_velto
    out_long = os.path.join(bench.work, "out-states-long")
    out_new = os.path.join(bench.work, "out-states-new")
    long_use = 300 if quick else LONG_USE

    def cmds(out):
        return {
            VELTO: bench.velto_cmd(out, "echo", "hi", launcher=velto),
            FLOOR: [os.path.join(bench.bin, "floor_client"), bench.output_base(out), "echo",
                    "--rc_source=client", f"--client_cwd={bench.ws}", "hi"],
            NG: ng_hi,
        }

    def serve(out, n, pace):
        c = cmds(out)[VELTO]
        for _ in range(n):
            time.sleep(pace)
            bench.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def restart(out):
        """A new server that has served its first command: the one it was started for."""
        bench.run(bench.velto_cmd(out, "shutdown", launcher=velto), check=False,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        serve(out, 1, 0)
        bench.record_pids()

    def timed(cmd, runs):
        """The median of runs runs of cmd, timed by hyperfine."""
        got = bench.interleaved([{"name": "c", "cmd": cmd}], 1, runs, warmup=0)
        return median(got["c"]["times"])

    def rounds_of(prepare, out, rounds, runs):
        """Per round: prepare(), then velto, the floor client and nailgun, runs each, in an
        order rotated from round to round."""
        res = {name: [] for name in (VELTO, FLOOR, NG)}
        c = cmds(out)
        for r in range(rounds):
            prepare()
            names = [VELTO, FLOOR, NG]
            names = names[r % 3:] + names[:r % 3]
            got = bench.interleaved([{"name": n, "cmd": c[n]} for n in names], 1, runs, warmup=0)
            for n in names:
                res[n].append(got[n]["times"])
        return res

    # The long-used server; extraction and the first start of the install base are no state.
    restart(out_long)
    restart(out_new)
    serve(out_long, long_use - 1, 0)

    runs = 5
    states = []
    for label, pace, rounds, limit in (
            ("after 60 commands at a user's pace", PACE, 2 if quick else 6, 2.0),
            ("after 60 commands sent back to back", 0, 3 if quick else 10, None)):
        res = rounds_of(lambda: (restart(out_new), serve(out_new, 59, pace)), out_new, rounds,
                        runs)
        states.append((label, res, limit, rounds))
    states.append((f"after {long_use} commands",
                   rounds_of(lambda: None, out_long, 3 if quick else 10, 4 * runs), 1.8, None))

    # Fresh: the 20th command after a start, against commands on the long-used server timed
    # the same way right after it.
    fresh = {}
    for label, pace, n in (("at a user's pace", PACE, 3 if quick else 10),
                           ("sent back to back", 0, 5 if quick else 15)):
        got = []
        for _ in range(n):
            restart(out_new)
            serve(out_new, 18, pace)
            time.sleep(pace)
            t20 = timed(cmds(out_new)[VELTO], 1)
            got.append((t20, timed(cmds(out_long)[VELTO], 5)))
        fresh[label] = got
    for out in (out_long, out_new):
        bench.run(bench.velto_cmd(out, "shutdown", launcher=velto), check=False,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def ratios(res, a, b):
        return [median(x) / median(y) for x, y in zip(res[a], res[b])]

    def ms(res, name):
        return median([t for rnd in res[name] for t in rnd]) * 1000

    def span(r):
        return f"{median(r):.2f}x ({min(r):.2f}-{max(r):.2f})"

    rows = []
    verdicts = []
    for label, res, limit, _ in states:
        rv, rf, rl = ratios(res, VELTO, NG), ratios(res, FLOOR, NG), ratios(res, VELTO, FLOOR)
        rows.append([label, f"{ms(res, VELTO):.1f}", f"{ms(res, FLOOR):.1f}", f"{ms(res, NG):.1f}",
                     span(rv), span(rf), span(rl), " ".join(f"{x:.2f}" for x in rv)])
        if limit:
            verdicts.append((f"1. `velto echo hi` on a Java server {label}, at most {limit}x "
                             "nailgun", f"{median(rv):.2f}x (floor client {median(rf):.2f}x)",
                             "meets" if median(rv) <= limit else "misses"))
    fresh_rows = []
    for label, got in fresh.items():
        r = [a / b for a, b in got]
        fresh_rows.append([f"20th command, the 19 before it {label}",
                           f"{median([a for a, _ in got]) * 1000:.1f}",
                           f"{median([b for _, b in got]) * 1000:.1f}", span(r),
                           " ".join(f"{x:.2f}" for x in r)])
        if label == "at a user's pace":
            verdicts.append(("2. the 20th command after a server start (a user's pace) within "
                             "1.3x of a long-used server's", f"{median(r):.2f}x",
                             "meets" if median(r) <= 1.3 else "misses"))
    bench.verdicts[:0] = verdicts
    bench.server_states = (states, fresh)
    paced_rounds = states[0][3]
    bench.sections.append(
        "### The Java server's states\n\n"
        "The packaged velto running `echo hi` on its Java server, the floor client on the same "
        "server, and nailgun printing hi, in the states a user meets the server in. "
        f"\"After 60 commands\": each of {paced_rounds} rounds (at a user's pace; "
        f"{states[1][3]} back to back) starts a new server, sends it 60 commands, "
        f"{PACE:.1f} s apart or one after the other, then times {runs} runs of each contender "
        f"(the three interleaved, their order rotated), so the server has served 60 to "
        f"{60 + 2 * runs} commands while it is timed. \"After {long_use}\": one server that "
        f"has served that many, {4 * runs} runs each per round. Ratios are medians of the "
        "per-round ratios (range in brackets); velto/floor is the launcher's own share.\n\n"
        + md_table(["server", "velto ms", "floor ms", "nailgun ms", "velto/nailgun",
                    "floor/nailgun", "velto/floor", "velto/nailgun per round"], rows)
        + "\n\nFresh: each round starts a new server, sends it 19 commands and times the 20th "
        "(one run), then the median of five commands on the long-used server.\n\n"
        + md_table(["command", "ms", "long-used server ms", "ratio", "per round"], fresh_rows)
        + "\n")
