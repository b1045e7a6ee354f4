#!/usr/bin/env python3
"""Runs the launcher benchmarks and writes docs/benchmarks.md.

Called by bench/run.sh, which builds the binaries first. The harness, the
statistics, the report and one module per experiment live in velto_bench/.
Every comparison runs its contenders interleaved: hyperfine is called once per
round with all contenders (in an order rotated from round to round), so that
drift in the machine's load hits all of them alike. Results are medians over all runs;
ratios are medians of the per-round ratios, with their range.
"""

import argparse
import datetime
import os
import signal

from velto_bench import cold, extract, first_run, scaling, stream, warm
from velto_bench.harness import Bench
from velto_bench.report import write_report

# In the order they run: extraction quotes the warm figure when it has one.
EXPERIMENTS = (("warm", warm), ("stream", stream), ("extract", extract),
               ("scaling", scaling), ("cold", cold), ("first", first_run))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--real-velto", default="")
    ap.add_argument("--other-grpc", default="shared", choices=["shared", "static"],
                    help="how the experiment variants link gRPC: the opposite of the product")
    ap.add_argument("--tmp", default="/tmp")
    ap.add_argument("--docs", default="", help="where benchmarks.md and its plots go (default: docs/)")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--only", default="", help="comma-separated figures: warm,stream,extract,scaling,cold,first")
    ap.add_argument("--analysis", default="", help="markdown file appended as the analysis")
    args = ap.parse_args()
    only = set(filter(None, args.only.split(",")))
    unknown = only - {name for name, _ in EXPERIMENTS}
    if unknown:
        ap.error("unknown experiment: " + ", ".join(sorted(unknown)))

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    b = Bench(args)
    started = datetime.datetime.utcnow()
    print(b.work)
    try:
        for name, module in EXPERIMENTS:
            if not only or name in only:
                module.run(b)
        if args.analysis and os.path.exists(args.analysis):
            b.analysis = open(args.analysis).read()
        write_report(b, started)
        print("\n\n".join(b.sections))
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
