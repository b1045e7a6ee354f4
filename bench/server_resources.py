#!/usr/bin/env python3
"""What the real Java server costs an ordinary user: its memory after a burst of output
and after an idle minute, its start with and without the class archive of its own
classes, and what making that archive costs.

    bench/server_resources.py memory  [--rounds N] [--idle S] NAME=VELTO...
    bench/server_resources.py archive [--rounds N] NAME=VELTO...

Each NAME=VELTO is a packaged velto (copied first, so the tree it came from may be
rebuilt meanwhile), optionally followed by startup options for it, separated by commas
(NAME=VELTO,--host_jvm_args=-XX:...); several are measured round by round, interleaved,
and the medians printed. Run as root, every velto runs as nobody (65534), in a tree that user owns, as a
user would run it. Every server started is shut down, or killed with its group, at the
end.

memory: a server started with `info`, then fifty concurrent `spew 64m` (each read to the
end), then the server's VmRSS every 5 s of the idle time that follows.

archive: per round, a fresh install; the first server makes the archive (its dumping
JVM's command line is taken from the process table); then, interleaved, a command right
after `shutdown` with the archive, and with the runtime's archive alone (the last
-XX:SharedArchiveFile, given as a startup option, wins and names no archive of the
server's classes); then the captured dump again, under /usr/bin/time, for its CPU time
and peak memory.
"""

import argparse
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

NOBODY = 65534
ROOT = os.geteuid() == 0


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def as_user():
    if ROOT:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


class Tree:
    """A scratch tree the velto user owns: a home, a workspace and the launchers."""

    def __init__(self, launchers):
        self.dir = tempfile.mkdtemp(prefix="velto-res.", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.launchers = {}
        self.options = {}
        copies = {}
        for name, described in launchers:
            path, *options = described.split(",")
            if path not in copies:
                copies[path] = os.path.join(self.dir, f"velto-{len(copies)}")
                shutil.copy2(path, copies[path])
            self.launchers[name] = copies[path]
            self.options[name] = options
        self.ws = os.path.join(self.dir, "ws")
        os.makedirs(self.ws)
        open(os.path.join(self.ws, "WORKSPACE"), "w").close()
        self.chown(self.dir)

    def chown(self, path):
        if ROOT:
            for d, dirs, files in os.walk(path):
                for n in [d] + [os.path.join(d, f) for f in dirs + files]:
                    os.lchown(n, NOBODY, NOBODY)

    def home(self, label):
        home = os.path.join(self.dir, "home-" + label)
        os.makedirs(home, exist_ok=True)
        self.chown(home)
        return home

    @staticmethod
    def env(home):
        env = dict(os.environ, HOME=home)
        env.pop("VERBOSE_TAMSO_CLIENT", None)
        if ROOT:
            env.update(USER="nobody", LOGNAME="nobody")
        return env

    def run(self, name, home, *args, timeout=300, out=subprocess.DEVNULL):
        return subprocess.run([self.launchers[name], *self.options[name], *args], cwd=self.ws,
                              env=self.env(home),
                              stdout=out, stderr=subprocess.DEVNULL, timeout=timeout,
                              preexec_fn=as_user)

    def popen(self, name, home, *args):
        return subprocess.Popen([self.launchers[name], *self.options[name], *args], cwd=self.ws,
                                env=self.env(home), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=as_user)

    def server_pids(self):
        pids = []
        for f in glob.glob(os.path.join(self.dir, "home-*", ".cache", "velto", "*", "*",
                                        "server", "server.pid.txt")):
            try:
                pids.append(int(open(f).read().strip()))
            except (OSError, ValueError):
                pass
        return pids

    def cleanup(self):
        for pid in self.server_pids():
            try:
                if b"velto-server.jar" in open(f"/proc/{pid}/cmdline", "rb").read():
                    os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


def server_pid(tree, name, home):
    out = tree.run(name, home, "info", "server_pid", out=subprocess.PIPE).stdout
    return int(out.decode().strip())


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def med(values):
    return statistics.median(values) if values else float("nan")


def memory(args, tree):
    samples = {}  # (name, label) -> [MB per round]
    idle_cpu = {}  # name -> [CPU-s during the idle time per round]
    quiet_cpu = {}
    checkpoints = list(range(0, args.idle + 1, 5))
    for r in range(args.rounds):
        for name in tree.launchers:
            home = tree.home(f"{name}-m{r}")
            pid = server_pid(tree, name, home)
            time.sleep(2)
            samples.setdefault((name, "started"), []).append(rss_mb(pid))
            t0 = time.monotonic()
            spews = [tree.popen(name, home, "spew", "64m") for _ in range(args.burst)]
            for p in spews:
                p.wait(timeout=600)
            burst = time.monotonic() - t0
            start = time.monotonic()
            for c in checkpoints:
                time.sleep(max(0.0, start + c - time.monotonic()))
                samples.setdefault((name, f"idle {c:>2} s"), []).append(rss_mb(pid))
                if c == checkpoints[0]:
                    cpu = cpu_seconds(pid)
            idle_cpu.setdefault(name, []).append(cpu_seconds(pid) - cpu)
            if args.quiet:
                # A long idle stretch, for what the server costs while nobody uses it.
                cpu = cpu_seconds(pid)
                time.sleep(args.quiet)
                quiet_cpu.setdefault(name, []).append(cpu_seconds(pid) - cpu)
            tree.run(name, home, "shutdown")
            log(f"round {r + 1} {name}: burst {burst:.1f} s, RSS "
                + ", ".join(f"{samples[(name, k)][-1]:.0f}" for k in
                            ["started"] + [f"idle {c:>2} s" for c in checkpoints]) + " MB")
    labels = ["started"] + [f"idle {c:>2} s" for c in checkpoints]
    print(f"\nServer VmRSS in MB, medians of {args.rounds} interleaved rounds "
          f"({args.burst} concurrent spew 64m, then idle):")
    print("| | " + " | ".join(tree.launchers) + " |")
    print("|---|" + "---:|" * len(tree.launchers))
    for label in labels:
        label_text = "after the burst" if label == "idle  0 s" else label
        print(f"| {label_text} | "
              + " | ".join(f"{med(samples[(n, label)]):.0f}" for n in tree.launchers) + " |")
    print(f"| CPU-s in the {args.idle} s idle | "
          + " | ".join(f"{med(idle_cpu[n]):.2f}" for n in tree.launchers) + " |")
    if args.quiet:
        print(f"| CPU-s in the {args.quiet} s after | "
              + " | ".join(f"{med(quiet_cpu[n]):.2f}" for n in tree.launchers) + " |")


def dump_processes():
    found = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            cmd = open(d + "/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if b"com.strovan.velto.server.ClassArchive" in cmd:
            found.append((int(d[6:]), [c.decode("latin-1") for c in cmd if c]))
    return found


def archive(args, tree):
    times = {}
    dumps = []
    for r in range(args.rounds):
        for name in tree.launchers:
            home = tree.home(f"{name}-a{r}")
            captured = None
            pid = server_pid(tree, name, home)
            deadline = time.monotonic() + 120
            pattern = os.path.join(home, ".cache/velto/*/install/*/class_archive/*.jsa")
            while time.monotonic() < deadline:
                procs = dump_processes()
                if procs and captured is None:
                    captured = procs[0][1]
                if captured and not procs:
                    break
                time.sleep(0.02)
            # Published once a JVM has mapped it.
            while time.monotonic() < deadline and captured and not glob.glob(pattern):
                time.sleep(0.1)
            jsa = glob.glob(pattern)
            base = glob.glob(os.path.join(home, ".cache/velto/*/install/*/_embedded_binaries/"
                                                "embedded_tools/jdk/lib/server/classes.jsa"))
            variants = [("with archive", [])]
            if base:
                variants.append(("runtime's archive only",
                                 [f"--host_jvm_args=-XX:SharedArchiveFile={base[0]}"]))
            mapped = False
            for _ in range(args.starts):
                for label, flags in variants:
                    tree.run(name, home, *flags, "shutdown")
                    t0 = time.monotonic()
                    tree.run(name, home, *flags, "echo", "x")
                    times.setdefault((name, label), []).append(time.monotonic() - t0)
                    if not flags and jsa:
                        maps = open(f"/proc/{server_pid(tree, name, home)}/maps").read()
                        mapped = jsa[0] in maps
            tree.run(name, home, "shutdown")
            if captured and r == 0:
                dumps.append((name, captured))
            log(f"round {r + 1} {name}: archive {'made' if jsa else 'not made'}"
                f"{', mapped' if mapped else ''}, dump {'seen' if captured else 'not seen'}")
    print(f"\nA command right after `shutdown`, as {'nobody' if ROOT else 'this user'}, "
          f"ms, medians of {args.rounds} x {args.starts} interleaved runs:")
    for key, values in sorted(times.items()):
        print(f"  {key[0]:>10} {key[1]:<24} {1000 * med(values):7.0f}  (n={len(values)})")
    for name, cmd in dumps:
        # The dump again, on a scratch output base and into a scratch file.
        scratch = tempfile.mkdtemp(prefix="dump.", dir=tree.dir)
        tree.chown(scratch)
        cmd = [c if not c.startswith("-XX:ArchiveClassesAtExit=")
               else "-XX:ArchiveClassesAtExit=" + os.path.join(scratch, "out.jsa")
               for c in cmd]
        # Its output base, which the dump removes nothing from.
        cmd[cmd.index("com.strovan.velto.server.ClassArchive") + 1] = os.path.join(scratch, "d")
        results = []
        for _ in range(args.rounds):
            shutil.rmtree(os.path.join(scratch, "d"), ignore_errors=True)
            p = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", *cmd], cwd=scratch,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               preexec_fn=as_user, timeout=300)
            wall, user, system, kb = p.stderr.decode().strip().splitlines()[-1].split()
            results.append((float(wall), float(user) + float(system), int(kb) / 1024))
        print(f"  {name}: dump {med([x[0] for x in results]):.2f} s wall, "
              f"{med([x[1] for x in results]):.2f} CPU-s, "
              f"{med([x[2] for x in results]):.0f} MB peak RSS "
              f"(medians of {len(results)}); flags: "
              + " ".join(c for c in cmd if c.startswith("-X")))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["memory", "archive"])
    parser.add_argument("launchers", nargs="+", metavar="NAME=VELTO")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--starts", type=int, default=5, help="archive: starts per round")
    parser.add_argument("--idle", type=int, default=60, help="memory: idle seconds")
    parser.add_argument("--burst", type=int, default=50, help="memory: concurrent spews")
    parser.add_argument("--quiet", type=int, default=0,
                        help="memory: seconds more of idling, for its CPU time")
    args = parser.parse_args()
    launchers = [tuple(s.split("=", 1)) for s in args.launchers]
    tree = Tree(launchers)
    try:
        if args.what == "memory":
            memory(args, tree)
        else:
            archive(args, tree)
    finally:
        tree.cleanup()


if __name__ == "__main__":
    main()
