"""The page: markdown helpers and docs/benchmarks.md itself."""

import os
import subprocess
import time

from .harness import log
from .stats import median, round_ratios, summary


def md_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |")
    return "\n".join(out)


def table_rows(results, base_name, names=None):
    rows = []
    base = results.get(base_name)
    for name in names or results:
        s = summary(results[name])
        ratio = ""
        if base is not None and name != base_name:
            rr = round_ratios(results[name], base)
            ratio = f"{median(rr):.2f}x ({min(rr):.2f}-{max(rr):.2f})"
        elif name == base_name:
            ratio = "1.00x (base)"
        rows.append([name, f"{s['median']:.1f}", f"{s['p25']:.1f}-{s['p75']:.1f}",
                     f"{s['user']:.1f}", f"{s['sys']:.1f}", ratio, str(s["n"])])
    return md_table(["contender", "wall median ms", "wall p25-p75 ms", "user ms", "sys ms",
                     f"vs {base_name}", "runs"], rows)


def write_report(bench, started):
    commit = subprocess.run(["git", "-C", bench.root, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    # The page and its plots are this run's own output, written before this point: they
    # do not make the tree that was measured dirty.
    dirty = subprocess.run(["git", "-C", bench.root, "status", "--porcelain", "--untracked-files=no",
                            "--", ".", ":(exclude)docs/benchmarks.md", ":(exclude)docs/benchmarks"],
                           capture_output=True, text=True).stdout.strip()
    cpu = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    load_end = open("/proc/loadavg").read().split()[:3]
    head = [
        "# Velto launcher benchmarks\n",
        "Made by `bench/run.sh` (see the end of this page); every number below comes from "
        "that one run.\n",
        md_table(["", ""], [
            ["date", started.strftime("%Y-%m-%d %H:%M UTC")],
            ["commit", (commit + (" (dirty)" if dirty else "")) if commit
             else "unknown (not a git checkout)"],
            ["cores", str(os.cpu_count())],
            ["CPU", cpu],
            ["load average at start (1, 5, 15 min)", " ".join(bench.load_start)],
            ["load average at end", " ".join(load_end)],
            ["mode", "quick (development run)" if bench.quick else "full"],
            ["packaged velto with the Java server", real_velto_label(bench)],
            ["duration", f"{(time.time() - bench.t0) / 60:.1f} min"],
        ]),
        "\nThe machine is a shared virtual machine; other work ran beside the bench (see the "
        "load averages), which is why every comparison is interleaved and quoted as medians "
        "and per-round ratios rather than as absolute times.\n",
    ]
    if bench.headline:
        head.insert(2, bench.headline)
    if bench.verdicts:
        head.append("## Targets at a glance\n\n" + md_table(
            ["target", "measured", "result"],
            [[t, m, f"**{v}**"] for t, m, v in bench.verdicts])
            + "\n\nEach is explained in its section and in the analysis at the end.\n")
    body = "\n\n".join(bench.sections)
    tail = ""
    if bench.analysis:
        tail += "\n\n" + bench.analysis
    if bench.notes:
        tail += "\n\n## Notes from this run\n\n" + "\n".join(f"- {n}" for n in bench.notes)
    tail += ("\n\n## Running it\n\n`bench/run.sh` (add `--quick` for a short development run). "
             "It configures and builds a Release tree in build-bench with "
             "-DVELTO_BUILD_BENCH=ON, runs everything above in a temporary directory, stops "
             "every server it started (also on failure or Ctrl-C), and rewrites this page "
             "and docs/benchmarks/*.png. It needs hyperfine, gnuplot, perf (for the phase "
             "table), /usr/bin/time, unzip, nailgun and a JDK; it is not part of the test "
             "suite.\n")
    os.makedirs(bench.docs, exist_ok=True)
    path = os.path.join(bench.docs, "benchmarks.md")
    with open(path, "w") as f:
        f.write(neutral(bench, "\n".join(head) + "\n" + body + tail))
    log(f"wrote {path}")


def real_velto_label(bench):
    source = getattr(bench, "real_velto_source", "")
    if not source:
        return "none found"
    rel = os.path.relpath(os.path.abspath(source), bench.root)
    return rel if not rel.startswith("..") else os.path.basename(source) + " (outside the tree)"


def neutral(bench, text):
    """The page names no path of the machine it was made on: notes quote
    commands and errors, which hold the scratch and build directories."""
    for path, name in ((bench.work, "$WORK"), (bench.build, os.path.relpath(bench.build, bench.root)),
                       (bench.root, ".")):
        text = text.replace(path, name)
    return text
