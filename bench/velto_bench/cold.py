"""5. Cold start: fork to the first byte with no server running."""

import os
import subprocess
import time

from .harness import log
from .report import md_table
from .stats import median


def ttfb(bench, cmd, env):
    """Milliseconds from fork to the first byte on stdout, and to exit."""
    r, w = os.pipe()
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=w, stderr=subprocess.DEVNULL, cwd=bench.ws, env=env)
    os.close(w)
    first = None
    while True:
        b = os.read(r, 65536)
        if not b:
            break
        if first is None:
            first = time.monotonic()
    p.wait()
    end = time.monotonic()
    os.close(r)
    bench.record_pids()
    if p.returncode != 0 or first is None:
        raise RuntimeError(f"{cmd} failed: {p.returncode}")
    return (first - t0) * 1000, (end - t0) * 1000, t0


def run(bench):
    log("cold start")
    reps = 3 if bench.quick else 10
    rows = []
    out_b = os.path.join(bench.work, "out-cold-bench")
    out_t = os.path.join(bench.work, "out-cold-test")
    cases = [
        ("test server", out_t, bench.velto_cmd(out_t, "noop", "--test_step=out:x\\n",
                                              "--test_step=exit:0", javabase=bench.jdk_test)),
        ("bench server (stamps its exec and ready times)", out_b,
         bench.velto_cmd(out_b, "noop", "--bench_say=x", javabase=bench.jdk_bench)),
    ]
    if bench.real_velto:
        out_j = os.path.join(bench.work, "out-cold-java")
        cases.append(("real Java server", out_j,
                      bench.velto_cmd(out_j, "echo", "x", launcher=bench.real_velto)))
    stamps = []
    got = {}
    for rep in range(reps):
        for name, root, cmd in cases:
            # No server: shut down the one the previous run started.
            bench.run(bench.velto_cmd(root, "shutdown", launcher=cmd[0]), check=False,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            first, end, t0 = ttfb(bench, cmd, bench.env)
            got.setdefault(name, []).append((first, end))
            if "bench server" in name:
                sd = os.path.join(bench.output_base(root), "server")
                try:
                    ex = int(open(os.path.join(sd, "bench_exec_ns")).read()) / 1e6 - t0 * 1000
                    rd = int(open(os.path.join(sd, "bench_ready_ns")).read()) / 1e6 - t0 * 1000
                    stamps.append((ex, rd, first))
                except (OSError, ValueError):
                    pass
    for name, _, _ in cases:
        v = got[name]
        rows.append([name, f"{median([x[0] for x in v]):.0f}",
                     f"{min(x[0] for x in v):.0f}-{max(x[0] for x in v):.0f}",
                     f"{median([x[1] for x in v]):.0f}"])
    for name, root, cmd in cases:
        bench.run(bench.velto_cmd(root, "shutdown", launcher=cmd[0]), check=False,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = ("## 5. Cold start\n\n"
            "Time from fork to the first byte of the command's output, with no server "
            f"running (each run first shuts the server down); {reps} runs each, "
            "interleaved.\n\n"
            + md_table(["server", "first byte median ms", "range ms", "exit median ms"], rows))
    if stamps:
        ex = median([s[0] for s in stamps])
        rd = median([s[1] for s in stamps])
        fb = median([s[2] for s in stamps])
        text += (
            "\n\nWith the bench server, which stamps the moment it was exec'd and the moment "
            "it could serve (CLOCK_MONOTONIC, the same clock as the fork stamp):\n\n"
            + md_table(["segment", "median ms"], [
                ["fork to server exec (launcher up to the daemon start, and the daemon handshake)",
                 f"{ex:.1f}"],
                ["server exec to ready (the server's own start)", f"{rd - ex:.1f}"],
                ["ready to first byte (the launcher's polling, Connect, Run)", f"{fb - rd:.1f}"],
                ["total", f"{fb:.1f}"]])
            + "\n\nThe launcher polls `Connect` at least 100 ms apart while a server starts, "
              "so a server that is ready a few milliseconds after its exec is still only "
              "found by the second attempt, about 100 ms after the first: that wait is the "
              "launcher's largest share of a cold start with a fast server. With the JVM, "
              "whose own start dominates, the same granularity adds at most 100 ms, about "
              "50 ms on average.\n")
    bench.sections.append(text)
    bench.cold = (got, stamps)
