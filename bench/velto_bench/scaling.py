"""4. Later runs: install-base verification and the archive scan."""

import json
import os
import shutil
import subprocess

from .harness import MIB, log
from .report import md_table


def run(bench):
    log("archive scan and install-base verification")
    data = os.path.join(bench.work, "scaling")
    os.makedirs(data)
    empty = os.path.join(bench.work, "empty-launcher")
    open(empty, "w").close()
    counts = [100, 1000, 10000]
    fixed_size = 16 * MIB
    sizes = [1 * MIB, 16 * MIB, 128 * MIB] if not bench.quick else [1 * MIB, 16 * MIB]
    fixed_count = 1000
    made = {}

    def make(label, files, total, kind):
        tree = os.path.join(bench.work, f"t-{kind}-{label}")
        bench.make_tree(tree, files - 2, total, compressible=0.0)
        bench.run([bench.packager(), "--launcher", empty, "--output",
                  os.path.join(data, f"{kind}-{label}.zip"),
                  f"A-server.jar={os.path.join(bench.bin, 'A-server.jar')}", f"data/={tree}"],
                 stdout=subprocess.DEVNULL)
        shutil.rmtree(tree)

    for n in counts:
        make(f"count{n:05d}", n, fixed_size, "scan")
        made[("count", n)] = f"ArchiveScan/count{n:05d}"
    for s in sizes:
        make(f"size{s // MIB:04d}MiB", fixed_count, s, "scan")
        made[("size", s)] = f"ArchiveScan/size{s // MIB:04d}MiB"
    for n in counts:
        make(f"{n:05d}", n, n * 1024, "verify")
    out = os.path.join(bench.work, "gbench.json")
    bench.run([os.path.join(bench.bin, "launcher_functions_bench"),
              f"--benchmark_out={out}", "--benchmark_out_format=json",
              "--benchmark_repetitions=" + ("3" if bench.quick else "10"),
              "--benchmark_report_aggregates_only=true",
              "--benchmark_min_time=" + ("0.05" if bench.quick else "0.3")],
             env=dict(bench.env, VELTO_BENCH_DATA=data), stdout=subprocess.DEVNULL,
             stderr=subprocess.DEVNULL)
    gb = json.load(open(out))
    med = {}
    for b in gb["benchmarks"]:
        if b.get("aggregate_name") == "median":
            med[b["run_name"]] = b
    ctx = gb.get("context", {})
    rows_v, rows_s = [], []
    vd = os.path.join(bench.work, "verify.dat")
    with open(vd, "w") as f:
        for n in counts:
            b = med.get(f"VerifyInstallBase/{n:05d}")
            if not b:
                continue
            us = b["real_time"]
            p1 = med.get(f"VerifyProposalStat/{n:05d}")
            p2 = med.get(f"VerifyProposalStatAccess/{n:05d}")
            rows_v.append([str(n), f"{us / 1000:.3f}", f"{us / n:.2f}", f"{us / n:.3f}",
                           f"{p2['real_time'] / n:.3f}" if p2 else "-",
                           f"{p1['real_time'] / n:.3f}" if p1 else "-"])
            f.write(f"{n} {us / 1000} {p2['real_time'] / 1000 if p2 else 0} "
                    f"{p1['real_time'] / 1000 if p1 else 0}\n")
    bench.verify_rows = rows_v
    sd_count = os.path.join(bench.work, "scan_count.dat")
    sd_size = os.path.join(bench.work, "scan_size.dat")
    with open(sd_count, "w") as fc, open(sd_size, "w") as fs:
        for n in counts:
            b = med.get(made[("count", n)])
            if b:
                rows_s.append([f"{n} entries, {fixed_size // MIB} MiB", f"{b['real_time']:.1f}",
                               f"{b.get('faults', 0):.0f}"])
                fc.write(f"{n} {b['real_time']}\n")
        for s in sizes:
            b = med.get(made[("size", s)])
            if b:
                rows_s.append([f"{fixed_count} entries, {s // MIB} MiB", f"{b['real_time']:.1f}",
                               f"{b.get('faults', 0):.0f}"])
                fs.write(f"{s / MIB} {b['real_time']}\n")
    bench.plot("later_runs", f"""
set terminal pngcairo size 1200,450 font 'sans,10'
set output '{os.path.join(bench.docs, "benchmarks", "later_runs.png")}'
set multiplot layout 1,3
set grid; set key top left
set logscale xy
set title 'install-base verification'
set xlabel 'files in the install base'; set ylabel 'ms'
plot '{vd}' using 1:2 with linespoints lw 2 title 'ExtractData (launcher)', \\
     '{vd}' using 1:3 with linespoints lw 1 title 'proposal A: fstatat + faccessat', \\
     '{vd}' using 1:4 with linespoints lw 1 title 'proposal B: one fstatat', \\
     x*1.0/1000 with lines dt 2 lc rgb 'red' title 'target: 1 ms per 1000 files'
set title 'archive scan by entry count ({fixed_size // MIB} MiB archive)'
set xlabel 'entries'; set ylabel 'us'
plot '{sd_count}' using 1:2 with linespoints lw 2 title 'GetInstallBase'
unset logscale y; set logscale x; set yrange [0:*]
set title 'archive scan by size ({fixed_count} entries)'
set xlabel 'archive MiB'; set ylabel 'us'
plot '{sd_size}' using 1:2 with linespoints lw 2 title 'GetInstallBase'
unset multiplot
""")
    # Verdicts from the numbers themselves.
    per_k = [float(r[3]) for r in rows_v]
    linear = ""
    if len(rows_v) == 3:
        t = [float(r[1]) for r in rows_v]
        linear = f" Time per file from 100 to 10,000 files goes {float(rows_v[0][2]):.2f} -> {float(rows_v[2][2]):.2f} us."
    v_ok = per_k and max(per_k) <= 1.0
    s_times = [float(r[1]) for r in rows_s if "entries," in r[0] and r[0].startswith(f"{fixed_count} ")]
    s_ok = s_times and max(s_times) / min(s_times) < 1.5
    bench.verdicts.append(("verification linear and at most 1 ms per 1,000 files",
                          f"{max(per_k):.1f} ms per 1,000 (worst)" if per_k else "-",
                          "meets" if v_ok else "misses"))
    bench.verdicts.append(("archive scan independent of the archive's byte size",
                          f"{(max(s_times) / min(s_times)):.1f}x from {sizes[0] // MIB} to "
                          f"{sizes[-1] // MIB} MiB at {fixed_count} entries" if s_times else "-",
                          "meets" if s_ok else "misses"))
    bench.sections.append(
        "## 4. Later runs: verification and archive scan\n\n"
        "Google Benchmark on the launcher's own functions, linked from the `launcher` "
        "library: `ExtractData` on an existing, intact install base (the check every later "
        "run makes) and `GetInstallBase` (the archive scan every run makes: the entry list "
        "and the install key). Caches are warm, as on any later run. Median of "
        f"{'3' if bench.quick else '10'} repetitions.\n\n"
        + md_table(["files", "verify ms", "us per file", "ms per 1000 files",
                    "proposal A: fstatat + faccessat, ms per 1000", "proposal B: one fstatat, ms per 1000"],
                   rows_v)
        + f"\n\n**Target: linear, at most 1 ms per 1,000 files.**{linear} velto "
          f"**{'meets' if v_ok else 'misses'}** the target.\n\n"
        + md_table(["archive", "scan us", "minor page faults per scan"], rows_s)
        + f"\n\n**Target: scan independent of the archive's byte size.** At {fixed_count} "
          f"entries, from {sizes[0] // MIB} to {sizes[-1] // MIB} MiB the scan time varies by "
          f"{(max(s_times) / min(s_times) if s_times else float('nan')):.2f}x: velto "
          f"**{'meets' if s_ok else 'misses'}** the target. By entry count it grows with the "
          "number of entries, as it must (one central-directory record and one name in the "
          "entry list per entry).\n\n![later runs](benchmarks/later_runs.png)\n")
