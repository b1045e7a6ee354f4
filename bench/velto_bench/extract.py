"""3. First run: extraction against unzip."""

import glob
import os
import re
import shutil
import time

from .harness import MIB, log, quote
from .report import md_table
from .stats import median, round_ratios, summary


def sh(script):
    """hyperfine -N runs its preparation commands without a shell too."""
    return "sh -c " + quote(script)


def fsync_cost(bench):
    d = os.path.join(bench.work, "fsync-probe")
    os.makedirs(d, exist_ok=True)
    times = []
    for i in range(50):
        fd = os.open(os.path.join(d, f"f{i}"), os.O_WRONLY | os.O_CREAT, 0o644)
        os.write(fd, b"x" * 10240)
        t = time.monotonic()
        os.fsync(fd)
        times.append((time.monotonic() - t) * 1000)
        os.close(fd)
    shutil.rmtree(d)
    return median(times)


def run(bench):
    log("first-run extraction")
    cases = [(100, MIB)] if bench.quick else [(100, MIB), (5000, 200 * MIB)]
    rows = []
    bench.extract = {}
    for files, total in cases:
        tree = os.path.join(bench.work, f"tree-{files}")
        bench.make_tree(tree, files, total)
        exe = bench.package(f"velto-x{files}", tree)
        out_root = os.path.join(bench.work, f"out-x{files}")
        rec = os.path.join(bench.work, f"records-{files}")
        os.makedirs(rec)
        # This server records what it is sent: the launcher reports its
        # extraction time in each request.
        bench.start_velto_server(out_root, "noop", launcher=exe, javabase=bench.jdk_test,
                                env=dict(bench.env, VELTO_TEST_RECORD_DIR=rec))
        for f in glob.glob(os.path.join(rec, "*")):
            os.unlink(f)
        install = glob.glob(os.path.join(out_root, "install", "*"))
        install = [p for p in install if re.fullmatch(r"[0-9a-f]{32}", os.path.basename(p))][0]
        dest = os.path.join(bench.work, f"unzip-{files}")
        dest2 = os.path.join(bench.work, f"unzip-sync-{files}")
        dest3 = os.path.join(bench.work, f"unzip-fsync-{files}")
        vcmd = bench.velto_cmd(out_root, "noop", "--test_step=exit:0", launcher=exe,
                              javabase=bench.jdk_test)
        # Same prepare for both: drop the previous result and the page cache's
        # dirty data so each run starts alike (the archive itself stays cached).
        cont = [
            {"name": "velto first run", "cmd": vcmd,
             "prepare": sh(f"rm -rf {quote(install)} {quote(install)}.tmp.*; sync")},
            {"name": "unzip -q", "cmd": ["unzip", "-q", "-o", exe, "-d", dest],
             "prepare": sh(f"rm -rf {quote(dest)}; sync")},
            {"name": "unzip -q, then one sync", "cmd": [
                "sh", "-c", f"unzip -q -o {quote(exe)} -d {quote(dest2)} && sync"],
             "prepare": sh(f"rm -rf {quote(dest2)}; sync")},
            # What velto did before: an fsync per file (sync(1) with file names).
            {"name": "unzip -q, then an fsync per file", "cmd": [
                "sh", "-c", f"unzip -q -o {quote(exe)} -d {quote(dest3)} && "
                            f"find {quote(dest3)} -type f -exec sync {{}} +"],
             "prepare": sh(f"rm -rf {quote(dest3)}; sync")},
        ]
        rounds, runs = (2, 1) if bench.quick else ((5, 2) if files > 1000 else (8, 3))
        res = bench.interleaved(cont, rounds, runs, warmup=0, output="null")
        # The launcher's own count, as it reported it to the server in each
        # of the timed runs above.
        times = []
        for f in glob.glob(os.path.join(rec, "run.*")):
            m = re.search(rb"--extract_data_time=(\d+)", open(f, "rb").read())
            if m:
                times.append(int(m.group(1)))
        sv, su = summary(res["velto first run"]), summary(res["unzip -q"])
        sus = summary(res["unzip -q, then one sync"])
        suf = summary(res["unzip -q, then an fsync per file"])
        rr = round_ratios(res["velto first run"], res["unzip -q"])
        warm = summary(bench.warm["velto"])["median"] if hasattr(bench, "warm") else 0
        own = median(times) / su["median"] if times else float("nan")
        bench.extract[files] = (sv, su, rr, times, own)
        rows.append([f"{files} files, {total // MIB} MiB", f"{sv['median']:.0f}",
                     f"{median(times):.0f}" if times else "-",
                     f"{su['median']:.0f}", f"{sus['median']:.0f}", f"{suf['median']:.0f}",
                     f"{median(rr):.2f}x ({min(rr):.2f}-{max(rr):.2f})", f"{own:.2f}x"])
    ratios = [v[4] for v in bench.extract.values()]
    warm_text = (f" of about {summary(bench.warm['velto'])['median']:.0f} ms"
                 if hasattr(bench, "warm") else "")
    verdict = "meets" if max(ratios) <= 1.2 else "misses"
    bench.verdicts.append(("extraction within 1.2x of unzip -q, durable before the rename",
                          f"{max(ratios):.2f}x (worst archive)", verdict))
    bench.sections.append(
        "## 3. First run: extraction\n\n"
        "A launcher packaged by velto-packager with the archive below, run with no install "
        "base (it extracts, then runs a no-op command on a running test server), against "
        "`unzip -q` of the same file into the same file system. Each timed run is "
        "preceded by removing the previous result and a `sync`, for both alike. "
        "The extraction column is the launcher's own count of its extraction, as it "
        "reported it to the server (`--extract_data_time=`) in the same timed runs.\n\n"
        + md_table(["archive", "velto whole run ms", "of which extraction ms", "unzip -q ms",
                    "unzip -q + one sync ms", "unzip -q + fsync per file ms",
                    "whole run / unzip (per round)",
                    "extraction / unzip"], rows)
        + f"\n\nOne `fsync` of a freshly written 10 KiB file on this file system takes "
          f"{fsync_cost(bench):.2f} ms (median of 50)."
        + "\n\nvelto starts each file's writeback as it writes it, stamps every file and "
          "then, before the rename puts the copy in place, makes it durable with one "
          "`syncfs` when little else waits to be written (as here, after the `sync`), and "
          "with an fsync of each file and directory otherwise, so as not to wait for other "
          "programs' dirty data (see analysis.md); the \"fsync per file\" column is what "
          "per-file syncs cost on top of unzip when nothing was started before."
        + f"\n\n**Target: extraction within 1.2x of unzip -q, durable before the rename.** "
          f"Taking the launcher's own extraction time (the whole run also "
          f"holds a warm invocation{warm_text}), the worst case is {max(ratios):.2f}x: "
          f"velto **{verdict}** the target.\n")
