"""6. The user's first impression: a server start and a first run, against java -version.

The packaged velto with its real Java server and embedded runtime, timed whole by
hyperfine, interleaved with a bare `java -version` of the system's default JDK (the
reference the targets are stated in) and of the embedded runtime:

- server start with no extraction: the command right after `velto shutdown`, with the
  install base and its class archive in place;
- first run on a fresh install: the output root removed, so the run extracts, starts a
  server (with no class archive of its own yet) and runs the command.
"""

import glob
import os
import shutil
import subprocess
import time

from .harness import log, quote
from .report import md_table
from .stats import median, round_ratios, summary

SERVER_START_TARGET = 6.0
FIRST_RUN_TARGET = 10.0


def system_java():
    java = shutil.which("java")
    return os.path.realpath(java) if java else ""


def sh(script):
    """hyperfine -N runs its preparation commands without a shell too."""
    return "sh -c " + quote(script)


def wait_for_class_archive(out_root, seconds=120):
    """The first server of an install base archives its classes in the background."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if glob.glob(os.path.join(out_root, "*", "install", "*", "class_archive", "*.jsa")) or \
                glob.glob(os.path.join(out_root, "install", "*", "class_archive", "*.jsa")):
            return True
        time.sleep(0.2)
    return False


def run(bench):
    if not bench.real_velto:
        bench.notes.append("first run and server start: no packaged velto with the Java server")
        return
    java = system_java()
    if not java:
        bench.notes.append("first run and server start: no system java on PATH")
        return
    log("server start and first run against java -version")
    velto = bench.real_velto
    warm_root = os.path.join(bench.work, "out-first-warm")
    fresh_root = os.path.join(bench.work, "out-first-fresh")
    # Extract once and let the first server archive its classes.
    bench.start_velto_server(warm_root, "echo", "x", launcher=velto)
    archived = wait_for_class_archive(warm_root)
    embedded = glob.glob(os.path.join(warm_root, "install", "*", "_embedded_binaries",
                                      "embedded_tools", "jdk", "bin", "java"))
    shutdown_warm = " ".join(quote(a) for a in bench.velto_cmd(warm_root, "shutdown",
                                                               launcher=velto))
    shutdown_fresh = " ".join(quote(a) for a in bench.velto_cmd(fresh_root, "shutdown",
                                                                launcher=velto))
    cont = [
        {"name": "java -version (system JDK)", "cmd": [java, "-version"]},
        {"name": "server start, no extraction",
         "cmd": bench.velto_cmd(warm_root, "echo", "x", launcher=velto),
         "prepare": sh(f"{shutdown_warm} >/dev/null 2>&1 || true")},
        {"name": "first run, fresh install",
         "cmd": bench.velto_cmd(fresh_root, "echo", "x", launcher=velto),
         "prepare": sh(f"{shutdown_fresh} >/dev/null 2>&1; rm -rf {quote(fresh_root)}; sync")},
    ]
    if embedded:
        cont.insert(1, {"name": "java -version (embedded runtime)",
                        "cmd": [embedded[0], "-version"]})
    rounds, runs = (3, 2) if bench.quick else (10, 3)
    res = bench.interleaved(cont, rounds, runs, warmup=0, output="null")
    bench.record_pids()
    for root in (warm_root, fresh_root):
        bench.run(bench.velto_cmd(root, "shutdown", launcher=velto), check=False,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ref = "java -version (system JDK)"
    base = summary(res[ref])["median"]
    rows = []
    ratios = {}
    for c in cont:
        s = summary(res[c["name"]])
        if c["name"] == ref:
            ratio = "1.00x (reference)"
        else:
            rr = round_ratios(res[c["name"]], res[ref])
            ratios[c["name"]] = median(rr)
            ratio = f"{median(rr):.2f}x ({min(rr):.2f}-{max(rr):.2f})"
        rows.append([c["name"], f"{s['median']:.0f}", f"{s['p25']:.0f}-{s['p75']:.0f}",
                     ratio, str(len(res[c["name"]]["times"]))])
    start = ratios["server start, no extraction"]
    first = ratios["first run, fresh install"]
    v_start = "meets" if start <= SERVER_START_TARGET else "misses"
    v_first = "meets" if first <= FIRST_RUN_TARGET else "misses"
    bench.verdicts.append((f"server start with no extraction at most {SERVER_START_TARGET:.0f}x "
                           "java -version of the system JDK", f"{start:.2f}x", v_start))
    bench.verdicts.append((f"first run on a fresh install at most {FIRST_RUN_TARGET:.0f}x "
                           "java -version of the system JDK", f"{first:.2f}x", v_first))
    bench.first_run = (res, ratios)
    bench.sections.append(
        "## 6. First impression: server start and first run\n\n"
        f"The packaged velto with its Java server and embedded runtime, `velto echo x`, "
        f"against a bare `java -version` of the system's default JDK (`java` on PATH, "
        f"{os.path.basename(os.path.dirname(os.path.dirname(java)))}, with its "
        "class-data archive); all interleaved, "
        f"{rounds} rounds of {runs} runs. \"Server start\" runs right after `velto shutdown` "
        "with the install base and the server's class archive in place; \"first run\" "
        "starts from a removed output root: it extracts the install data, starts a server "
        "that has no class archive of its own yet, and runs the command. Ratios are medians "
        "of the per-round ratios to the reference.\n\n"
        + md_table(["contender", "wall median ms", "wall p25-p75 ms", "vs java -version",
                    "runs"], rows)
        + ("" if archived else
           "\n\nThe first server did not archive its classes within two minutes.")
        + f"\n\n**Target: a server start at most {SERVER_START_TARGET:.0f}x and a first run "
          f"at most {FIRST_RUN_TARGET:.0f}x the reference.** Server start {start:.2f}x "
          f"(**{v_start}**), first run {first:.2f}x (**{v_first}**); the reference took "
          f"{base:.0f} ms.\n")
