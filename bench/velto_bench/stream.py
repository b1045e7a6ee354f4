"""2. Streaming: throughput and peak memory of large outputs."""

import os
import subprocess

from .harness import MIB, GIB, log
from .report import md_table
from .stats import median, round_ratios, summary


def run(bench):
    log("streaming")
    out_t = os.path.join(bench.work, "out-test")
    bench.start_velto_server(out_t, "noop", javabase=bench.jdk_test)
    ob = bench.output_base(out_t)
    fc = os.path.join(bench.bin, "floor_client")
    big = 64 * MIB if bench.quick else GIB
    chunk = 64 * 1024

    def step(nbytes):
        return f"--test_step=large:{nbytes // chunk}:{chunk}"

    def cont(nbytes):
        return [
            {"name": "floor client", "cmd": [fc, ob, "noop", step(nbytes), "--test_step=exit:0"]},
            {"name": "velto", "cmd": bench.velto_cmd(out_t, "noop", step(nbytes), "--test_step=exit:0",
                                                    javabase=bench.jdk_test)},
        ]
    rounds, runs = (2, 2) if bench.quick else (8, 2)
    rows = []
    tput = {}
    ratios = {}
    for output, label in (("null", "/dev/null"), ("pipe", "a pipe (read by hyperfine)")):
        res = bench.interleaved(cont(big), rounds, runs, warmup=0, output=output)
        for name in ("floor client", "velto"):
            s = summary(res[name])
            tput[(output, name)] = big / MIB / (s["median"] / 1000)
        rr = round_ratios(res["floor client"], res["velto"])  # time ratio = throughput ratio
        ratios[output] = median(rr)
        rows.append([label, f"{tput[(output, 'floor client')]:.0f}", f"{tput[(output, 'velto')]:.0f}",
                     f"{median(rr):.2f}x ({min(rr):.2f}-{max(rr):.2f})"])
    # Peak RSS as the output grows, both clients interleaved.
    sizes = [10 * MIB, 100 * MIB, big] if not bench.quick else [10 * MIB, big]
    reps = 2 if bench.quick else 5
    rss = {}
    for rep in range(reps):
        for nbytes in sizes:
            for c in cont(nbytes)[:: 1 if rep % 2 == 0 else -1]:
                r = bench.run(["/usr/bin/time", "-f", "%M"] + c["cmd"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
                kb = int(r.stderr.strip().splitlines()[-1])
                rss.setdefault((c["name"], nbytes), []).append(kb / 1024)
    rss_rows = []
    for nbytes in sizes:
        rss_rows.append([f"{nbytes // MIB} MiB",
                         f"{median(rss[('floor client', nbytes)]):.1f} "
                         f"({min(rss[('floor client', nbytes)]):.1f}-{max(rss[('floor client', nbytes)]):.1f})",
                         f"{median(rss[('velto', nbytes)]):.1f} "
                         f"({min(rss[('velto', nbytes)]):.1f}-{max(rss[('velto', nbytes)]):.1f})"])
    dat = os.path.join(bench.work, "rss.dat")
    with open(dat, "w") as f:
        for nbytes in sizes:
            f.write(f"{nbytes / MIB} {median(rss[('floor client', nbytes)])} {median(rss[('velto', nbytes)])}\n")
    bench.plot("stream_rss", f"""
set title 'Peak RSS while streaming server output to /dev/null (median of {reps})'
set xlabel 'output (MiB)'; set ylabel 'peak RSS (MiB)'; set logscale x
set key top left; set grid; set yrange [0:*]; set xrange [7:1500]
plot '{dat}' using 1:2 with linespoints lw 2 title 'floor client', \\
     '{dat}' using 1:3 with linespoints lw 2 title 'velto', \\
     20 with lines dt 2 lc rgb 'red' title '20 MiB target'
""")
    v_big = median(rss[("velto", big)])
    v_small = median(rss[("velto", 10 * MIB)])
    t_ratio = min(ratios.values())
    verdict_t = "meets" if t_ratio >= 0.95 else "misses"
    verdict_m = "meets" if v_big < 20 and v_big <= v_small + 2 else "misses"
    bench.verdicts.append(("streaming at least 0.95x the floor's throughput",
                          f"{t_ratio:.2f}x (worst of /dev/null and pipe)", verdict_t))
    bench.verdicts.append(("streaming peak RSS flat (at most +2 MiB over 10 MiB of output) and under 20 MiB",
                          f"{v_small:.1f} MiB at 10 MiB, {v_big:.1f} MiB at {big // MIB} MiB",
                          verdict_m))
    bench.stream = {"tput": tput, "rss": rss}
    bench.sections.append(
        "## 2. Streaming\n\n"
        f"{big // MIB} MiB of standard output from the test server, in 64 KiB messages, "
        f"through each client; {rounds} interleaved rounds of {runs} runs. Throughput is "
        "the output size over the median wall time of the whole process (start-up "
        "included, under 2% of it).\n\n"
        + md_table(["output to", "floor MiB/s", "velto MiB/s", "velto/floor throughput"], rows)
        + f"\n\n**Target: at least 0.95x the floor's throughput** (the floor client keeps "
          "the C library's default malloc arenas, as velto did before it set its own; velto "
          "then streamed at 0.97-1.10x the floor). Worst case (median of the "
          f"per-round ratios) {t_ratio:.2f}x: "
          f"velto **{verdict_t}** the target.\n\n"
        "Peak RSS (MiB, /usr/bin/time, median and range of "
        f"{reps} runs each, interleaved):\n\n"
        + md_table(["output", "floor client", "velto"], rss_rows)
        + f"\n\n![peak RSS](benchmarks/stream_rss.png)\n\n"
          f"**Target: peak RSS flat (at most 2 MiB more than at 10 MiB of output) and under "
          f"20 MiB.** velto: {v_small:.1f} MiB at 10 MiB of "
          f"output, {v_big:.1f} MiB at {big // MIB} MiB: it **{verdict_m}** the target.\n")
    stream_knobs(bench, ob, big)


def stream_knobs(bench, ob, big):
    """Where the floor's memory goes: the same client with channel knobs."""
    knobs = os.path.join(bench.bin, "floor_client_knobs")
    chunk = 64 * 1024
    small = min(big, 256 * MIB)
    # BDP probing off is slow enough to run on a quarter of the output only.
    variants = [("as built", {}, big), ("MALLOC_ARENA_MAX=1", {"MALLOC_ARENA_MAX": "1"}, big),
                ("resource quota 16 MiB", {"FLOOR_QUOTA_MB": "16"}, big),
                ("resource quota 32 MiB", {"FLOOR_QUOTA_MB": "32"}, big),
                ("as built", {}, small),
                ("BDP probe off", {"FLOOR_NO_BDP": "1"}, small)]
    reps = 1 if bench.quick else 3
    got = {}
    for rep in range(reps):
        for name, extra, nbytes in variants:
            step = f"--test_step=large:{nbytes // chunk}:{chunk}"
            r = bench.run(["/usr/bin/time", "-f", "%e %M", knobs, ob, "noop", step, "--test_step=exit:0"],
                         env=dict(bench.env, **extra), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=False)
            last = r.stderr.strip().splitlines()[-1].split()
            ok = r.returncode == 0
            got.setdefault((name, nbytes), []).append((float(last[0]), int(last[1]) / 1024, ok))
    rows = []
    for name, _, nbytes in variants:
        runs = got[(name, nbytes)]
        okn = sum(1 for x in runs if x[2])
        rows.append([name, f"{nbytes // MIB}", f"{nbytes / MIB / median([x[0] for x in runs]):.0f}",
                     f"{median([x[1] for x in runs]):.1f}", f"{okn}/{len(runs)}"])
    bench.sections.append(
        "Where the memory goes: the floor client with the channel settings changed, output "
        f"to /dev/null (median of {reps}; a failed run would end with gRPC's \"Buffers "
        "full\"):\n\n"
        + md_table(["variant", "output MiB", "MiB/s", "peak RSS MiB", "runs that succeeded"], rows))
