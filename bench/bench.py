#!/usr/bin/env python3
"""Runs the launcher benchmarks and writes docs/benchmarks.md.

Called by bench/run.sh, which builds the binaries first. Every comparison
runs its contenders interleaved: hyperfine is called once per round with all
contenders (in an order rotated from round to round), so that drift in the
machine's load hits all of them alike. Results are medians over all runs;
ratios are medians of the per-round ratios, with their range.
"""

import argparse
import datetime
import glob
import hashlib
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GIB = 1 << 30


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def quantile(xs, q):
    if not xs:
        return float("nan")
    s = sorted(xs)
    i = (len(s) - 1) * q
    lo, hi = int(i), min(int(i) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (i - lo)


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.root = os.path.abspath(args.root)
        self.docs = os.path.abspath(args.docs or os.path.join(self.root, "docs"))
        self.build = os.path.abspath(args.build)
        self.bin = os.path.join(self.build, "bench")
        self.work = tempfile.mkdtemp(prefix="velto-bench.", dir=args.tmp)
        self.pid_file = os.path.join(self.work, "pids")
        self.procs = []  # Popen objects we started (nailgun server)
        self.output_roots = []
        self.sections = []  # markdown chunks, in order
        self.plots = []
        self.notes = []
        self.verdicts = []  # (target, measured, verdict)
        self.ws = os.path.join(self.work, "ws")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.ws)
        os.makedirs(self.home)
        open(os.path.join(self.ws, "WORKSPACE"), "w").close()
        self.env = dict(os.environ)
        self.env["HOME"] = self.home
        # The test server's own safety net; the bench shuts it down itself.
        self.env["VELTO_TEST_SERVER_MAX_LIFETIME_SECS"] = "1800"
        self.env.pop("VERBOSE_TAMSO_CLIENT", None)
        self.jdk_test = self.fake_java_home("jdk-test", "bench_test_server")
        self.jdk_bench = self.fake_java_home("jdk-bench", "bench_server")
        self.velto = os.path.join(self.bin, "velto-bench")
        # How gRPC is linked: the product one way, the experiment variants the other.
        self.other = args.other_grpc
        self.product = "static" if self.other == "shared" else "shared"
        self.real_velto = ""
        if args.real_velto:
            # A private copy: the tree it came from may be rebuilt meanwhile.
            self.real_velto = os.path.join(self.work, "velto-real")
            shutil.copy2(args.real_velto, self.real_velto)
            self.real_velto_source = args.real_velto

    # ----------------------------------------------------------------- setup

    def fake_java_home(self, name, server):
        home = os.path.join(self.work, name)
        os.makedirs(os.path.join(home, "bin"))
        os.makedirs(os.path.join(home, "lib"))
        open(os.path.join(home, "lib", "rt.jar"), "w").close()
        os.symlink(os.path.join(self.bin, server), os.path.join(home, "bin", "java"))
        return home

    def velto_cmd(self, out_root, *command, launcher=None, javabase=None):
        """A velto command line against the output root out_root."""
        if out_root not in self.output_roots:
            self.output_roots.append(out_root)
        cmd = [launcher or self.velto, f"--output_user_root={out_root}", "--max_idle_secs=1800"]
        if javabase:
            cmd.append(f"--host_javabase={javabase}")
        return cmd + list(command)

    def output_base(self, out_root):
        digest = hashlib.md5(os.path.realpath(self.ws).encode()).hexdigest()
        return os.path.join(out_root, digest)

    def run(self, cmd, check=True, **kw):
        kw.setdefault("cwd", self.ws)
        kw.setdefault("env", self.env)
        return subprocess.run(cmd, check=check, **kw)

    def record_pids(self):
        """Notes every server pid, so that run.sh's trap can kill them too."""
        pids = set()
        for root in self.output_roots:
            for f in glob.glob(os.path.join(root, "*", "server", "server.pid.txt")):
                try:
                    pids.add(int(open(f).read().strip()))
                except (OSError, ValueError):
                    pass
        for p in self.procs:
            pids.add(p.pid)
        with open(self.pid_file, "w") as f:
            f.write("".join(f"{p}\n" for p in sorted(pids)))
        return pids

    def start_velto_server(self, out_root, *cmd, env=None, **kw):
        self.run(self.velto_cmd(out_root, *cmd, **kw), stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, timeout=180, env=env or self.env)
        self.record_pids()

    def shutdown_all(self):
        for root in self.output_roots:
            for pidf in glob.glob(os.path.join(root, "*", "server", "server.pid.txt")):
                try:
                    pid = int(open(pidf).read().strip())
                except (OSError, ValueError):
                    continue
                try:
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
        self.procs = []

    def cleanup(self):
        self.shutdown_all()
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    # -------------------------------------------------------------- measuring

    def interleaved(self, contenders, rounds, runs, warmup=2, output="null", shell=False):
        """Runs hyperfine once per round over all contenders.

        contenders: list of dicts with name, cmd (list) and optionally
        prepare (a shell command run before each timed run) and env (extra
        environment for that contender, passed through env(1) for all of
        them alike when any has one).
        Returns {name: {"times": [...s], "user": [...], "sys": [...], "rounds": [[...]]}}.
        """
        results = {c["name"]: {"times": [], "user": [], "sys": [], "rounds": []} for c in contenders}
        out = os.path.join(self.work, "hyperfine.json")
        for r in range(rounds):
            k = r % len(contenders)
            order = contenders[k:] + contenders[:k]
            cmd = ["hyperfine", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
                   "--export-json", out, "--output", output]
            if not shell:
                cmd.append("-N")
            if any("prepare" in c for c in order):
                for c in order:
                    cmd += ["--prepare", c.get("prepare", "true")]
            for c in order:
                cmd += ["-n", c["name"], " ".join(quote(a) for a in c["cmd"])]
            r = self.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
            if r.returncode != 0:
                sys.stderr.write(r.stderr.decode(errors="replace"))
                raise RuntimeError("hyperfine failed: " + " ".join(c["name"] for c in order))
            for res in json.load(open(out))["results"]:
                slot = results[res["command"]]
                slot["times"] += res["times"]
                slot["rounds"].append(res["times"])
                slot["user"].append(res["user"])
                slot["sys"].append(res["system"])
        return results

    @staticmethod
    def summary(res):
        t = res["times"]
        return {
            "median": median(t) * 1000,
            "p25": quantile(t, 0.25) * 1000,
            "p75": quantile(t, 0.75) * 1000,
            "user": median(res["user"]) * 1000,
            "sys": median(res["sys"]) * 1000,
            "n": len(t),
        }

    @staticmethod
    def round_ratios(res, base):
        """Per-round ratio of medians, contender over base."""
        return [median(a) / median(b) for a, b in zip(res["rounds"], base["rounds"])]

    def table_rows(self, results, base_name, names=None):
        rows = []
        base = results.get(base_name)
        for name in names or results:
            s = self.summary(results[name])
            ratio = ""
            if base is not None and name != base_name:
                rr = self.round_ratios(results[name], base)
                ratio = f"{median(rr):.2f}x ({min(rr):.2f}-{max(rr):.2f})"
            elif name == base_name:
                ratio = "1.00x (base)"
            rows.append([name, f"{s['median']:.1f}", f"{s['p25']:.1f}-{s['p75']:.1f}",
                         f"{s['user']:.1f}", f"{s['sys']:.1f}", ratio, str(s["n"])])
        return md_table(["contender", "wall median ms", "wall p25-p75 ms", "user ms", "sys ms",
                         f"vs {base_name}", "runs"], rows)

    def plot(self, name, script):
        png = os.path.join(self.docs, "benchmarks", name + ".png")
        os.makedirs(os.path.dirname(png), exist_ok=True)
        full = f"set terminal pngcairo size 900,560 font 'sans,11'\nset output '{png}'\n" + script
        try:
            subprocess.run(["gnuplot"], input=full.encode(), check=True, stderr=subprocess.PIPE)
        except (OSError, subprocess.CalledProcessError) as e:
            try:
                full = full.replace("pngcairo", "png")
                subprocess.run(["gnuplot"], input=full.encode(), check=True)
            except (OSError, subprocess.CalledProcessError):
                self.notes.append(f"plot {name} failed: {e}")
                return
        self.plots.append(name)

    # ------------------------------------------------------- 1. warm invocation

    def start_nailgun(self):
        jar = "/usr/share/java/nailgun-server.jar"
        ng = shutil.which("ng-nailgun")
        if not ng or not os.path.exists(jar):
            return None
        classes = os.path.join(self.work, "ngclasses")
        os.makedirs(classes)
        shutil.copy(os.path.join(self.root, "bench", "nailgun", "Noop.java"), classes)
        self.run(["javac", "-d", classes, os.path.join(classes, "Noop.java")])
        port = free_port()
        p = subprocess.Popen(["java", "-cp", f"{jar}:{classes}",
                              "com.martiansoftware.nailgun.NGServer", f"127.0.0.1:{port}"],
                             cwd=self.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        self.procs.append(p)
        self.record_pids()
        cmd = [ng, "--nailgun-server", "127.0.0.1", "--nailgun-port", str(port), "Noop"]
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.run(cmd, check=False, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0:
                return cmd
            time.sleep(0.2)
        self.notes.append("the nailgun server did not answer within 60 s; no peer row")
        return None

    def fig_warm(self):
        log("warm invocation")
        out_t = os.path.join(self.work, "out-test")
        self.start_velto_server(out_t, "noop", javabase=self.jdk_test)
        ob_t = self.output_base(out_t)
        cont = [
            {"name": "/bin/true", "cmd": ["/bin/true"]},
            {"name": "gRPC load only", "cmd": [os.path.join(self.bin, "grpc_load_only")]},
            {"name": f"gRPC load only, {self.other} gRPC",
             "cmd": [os.path.join(self.bin, f"grpc_load_only_{self.other}")]},
            {"name": "floor client", "cmd": [os.path.join(self.bin, "floor_client"), ob_t, "noop"]},
            {"name": "velto", "cmd": self.velto_cmd(out_t, "noop", javabase=self.jdk_test)},
        ]
        other_velto = os.path.join(self.bin, f"velto-bench-{self.other}")
        other_floor = os.path.join(self.bin, f"floor_client_{self.other}")
        out_s = None
        if os.path.exists(other_velto) and os.path.exists(other_floor):
            # Its own output root: another launcher binary has another install
            # key, and sharing a server would restart it on every switch.
            out_s = os.path.join(self.work, "out-other")
            self.start_velto_server(out_s, "noop", launcher=other_velto, javabase=self.jdk_test)
            cont += [
                {"name": f"floor client, {self.other} gRPC",
                 "cmd": [other_floor, self.output_base(out_s), "noop"]},
                {"name": f"velto, {self.other} gRPC",
                 "cmd": self.velto_cmd(out_s, "noop", launcher=other_velto, javabase=self.jdk_test)},
            ]
        java = None
        if self.real_velto:
            out_j = os.path.join(self.work, "out-java")
            try:
                self.run(self.velto_cmd(out_j, "echo", launcher=self.real_velto),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
                self.record_pids()
                ob_j = self.output_base(out_j)
                java = [
                    {"name": "floor client, Java server",
                     "cmd": [os.path.join(self.bin, "floor_client"), ob_j, "echo",
                             "--rc_source=client", f"--client_cwd={self.ws}"]},
                    {"name": "velto, Java server",
                     "cmd": self.velto_cmd(out_j, "echo", launcher=self.real_velto)},
                ]
                for c in java:  # both must work before they are timed
                    self.run(c["cmd"], stdout=subprocess.DEVNULL, timeout=60)
                cont += java
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
                self.notes.append(f"real Java server rows skipped: {e}")
                java = None
        else:
            self.notes.append("no packaged velto with the Java server was found; "
                              "pass --real-velto to bench.py to add those rows")
        ng = self.start_nailgun()
        if ng:
            cont.append({"name": "nailgun client, nailgun server", "cmd": ng})
        rounds, runs = (4, 5) if self.quick else (15, 20)
        res = self.interleaved(cont, rounds, runs, warmup=3)
        self.warm = res
        text = [f"## 1. Warm invocation\n",
                f"A command that does nothing, against a running server; gRPC, protobuf and "
                f"abseil are linked {'statically' if self.product == 'static' else 'as shared libraries'} "
                f"as the product builds them, and the rows marked \"{self.other} gRPC\" link "
                f"them the other way for comparison. {rounds} interleaved "
                f"rounds of {runs} runs each (hyperfine, 3 warm-up runs per round). The C++ "
                "test server of the end-to-end tests answers in microseconds, so its rows "
                "are the launcher's own cost; the floor client reads the three connection "
                "files, pings, runs and copies the stream, nothing else. The peer is "
                "Debian's nailgun client on a warm nailgun server running a class whose "
                "main does nothing.\n",
                self.table_rows(res, "floor client")]
        s_floor = self.summary(res["floor client"])
        s_velto = self.summary(res["velto"])
        rr = self.round_ratios(res["velto"], res["floor client"])
        verdict = "meets" if median(rr) <= 1.25 else "misses"
        self.verdicts.append(("warm invocation within 1.25x of the floor client",
                              f"{median(rr):.2f}x", verdict))
        text.append(f"\n**Target: within 1.25x of the floor client.** velto/floor = "
                    f"{median(rr):.2f}x (per-round range {min(rr):.2f}-{max(rr):.2f}): "
                    f"the launcher **{verdict}** the target. ({s_velto['median']:.1f} ms "
                    f"against {s_floor['median']:.1f} ms.)\n")
        if ng:
            s_ng = self.summary(res["nailgun client, nailgun server"])
            text.append(f"\nThe peer takes {s_ng['median']:.1f} ms: velto takes "
                        f"{s_velto['median'] / s_ng['median']:.1f}x as long (see the analysis "
                        "below for why).\n")
        if java:
            rj = self.round_ratios(res["velto, Java server"], res["floor client, Java server"])
            text.append(f"\nWith the real Java server velto/floor is {median(rj):.2f}x "
                        f"({min(rj):.2f}-{max(rj):.2f}); the phase table shows where that goes.\n")
        self.sections.append("\n".join(text))
        runs = [("velto, test server", self.phases(
            self.velto, self.velto_cmd(out_t, "noop", javabase=self.jdk_test), "test server"))]
        if out_s:
            runs.append((f"velto, {self.other} gRPC, test server", self.phases(
                other_velto, self.velto_cmd(out_s, "noop", launcher=other_velto,
                                            javabase=self.jdk_test), f"{self.other} gRPC")))
        if java:
            runs.append(("velto, Java server", self.phases(
                self.real_velto, java[1]["cmd"], "Java server")))
        self.phase_table(runs)
        self.link_experiments(ob_t)

    # Phase breakdown with uprobes: the timestamps of the entry of each step
    # of Main, in the real launcher, over many runs.
    PHASES = [
        ("main", "main"),
        ("ComputeWorkspace", "tamso::ComputeWorkspace("),
        ("ParseOptions", "tamso::ParseOptions("),
        ("CreateSecureOutputRoot", "tamso::CreateSecureOutputRoot("),
        ("ComputeBaseDirectories", "tamso::ComputeBaseDirectories("),
        ("GrpcTamsoServer", "tamso::GrpcTamsoServer::GrpcTamsoServer("),
        ("AcquireLock", "tamso::TamsoServer::AcquireLock("),
        ("ExtractData", "tamso::ExtractData("),
        ("VerifyJava", "tamso::VerifyJavaVersionAndSetJvm("),
        ("Connect", "tamso::GrpcTamsoServer::Connect("),
        ("EnsureVersion", "tamso::EnsureCorrectRunningVersion("),
        ("SendServerRequest", "tamso::SendServerRequest("),
        ("Communicate", "tamso::GrpcTamsoServer::Communicate("),
    ]
    LABELS = {
        "exec": "process start, dynamic loading, static initialisers (exec to main)",
        "main": "main: objects, log handler, std streams",
        "ComputeWorkspace": "workspace and binary path",
        "ParseOptions": "option and rc parsing, environment",
        "CreateSecureOutputRoot": "output root, own path",
        "ComputeBaseDirectories": "archive scan (install key, entry list), output base",
        "GrpcTamsoServer": "connection object (gRPC log hook, cancel pipe)",
        "AcquireLock": "output-base lock, NFS check",
        "ExtractData": "install-base check",
        "VerifyJava": "Java runtime check",
        "Connect": "Connect: connection files, pid check, channel, Ping",
        "EnsureVersion": "install link, cmdline comparison",
        "SendServerRequest": "server cwd check, signal handler",
        "Communicate": "Run: request, stream, exit code",
        "exit": "exit (exit_group to process end)",
    }

    def phases(self, binary, cmd, title):
        """Medians of each step of Main over n runs of cmd, a list or None."""
        if not shutil.which("perf"):
            self.notes.append("perf is missing: no phase breakdown")
            return None
        log(f"phase breakdown (perf uprobes): {title}")
        syms = {}
        nm = subprocess.run(["nm", binary], capture_output=True, text=True).stdout
        nmc = subprocess.run(["nm", "-C", binary], capture_output=True, text=True).stdout
        for raw, dem in zip(nm.splitlines(), nmc.splitlines()):
            parts, dparts = raw.split(" ", 2), dem.split(" ", 2)
            if len(parts) < 3 or parts[1] not in "Tt" or "[clone" in dem:
                continue
            for key, prefix in self.PHASES:
                if key not in syms and (dparts[2] == prefix if key == "main"
                                        else dparts[2].startswith(prefix)):
                    syms[key] = parts[2]
        group = "velto_bench"
        subprocess.run(["perf", "probe", "-q", "-d", f"{group}:*"], stderr=subprocess.DEVNULL)
        events = []
        for key, _ in self.PHASES:
            if key not in syms:
                continue
            r = subprocess.run(["perf", "probe", "-q", "-x", binary, "--no-demangle",
                                "-a", f"{group}:p_{key}={syms[key]}"],
                               capture_output=True, text=True)
            if r.returncode == 0:
                events.append(key)
        if not events:
            self.notes.append("perf probe failed: no phase breakdown")
            return None
        n = 10 if self.quick else 40
        script = os.path.join(self.work, "loop.sh")
        line = " ".join(quote(a) for a in cmd)
        with open(script, "w") as f:
            f.write(f"for i in $(seq {n}); do {line} >/dev/null 2>&1; done\n")
        data = os.path.join(self.work, "perf.data")
        ev = ["-e", "sched:sched_process_exec", "-e", "sched:sched_process_exit",
              "-e", "syscalls:sys_enter_exit_group"]
        for key in events:
            ev += ["-e", f"{group}:p_{key}"]
        try:
            self.run(["perf", "record", "-a", "-q", "-o", data] + ev + ["--", "sh", script],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            txt = self.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,time,event"],
                           capture_output=True, text=True, check=False).stdout
        finally:
            subprocess.run(["perf", "probe", "-q", "-d", f"{group}:*"], stderr=subprocess.DEVNULL)
        per_pid = {}
        for line in txt.splitlines():
            m = re.match(r"\s*(\S+)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+):", line)
            if not m:
                continue
            comm, pid, tid, t, event = m.groups()
            pid, tid, t = int(pid), int(tid), float(t)
            name = event.split(":", 1)[1]
            d = per_pid.setdefault(pid, {})
            if name == "sched_process_exec":
                d.clear()
                d["exec"] = t
                d["comm"] = comm
            elif name == "sched_process_exit":
                if tid == pid:
                    d["end"] = t
            elif name == "sys_enter_exit_group":
                d.setdefault("exit", t)
            elif name.startswith("p_"):
                d.setdefault(name[2:], t)
        order = ["exec"] + events + ["exit", "end"]
        spans = {k: [] for k in order[:-1]}
        for d in per_pid.values():
            if "exec" in d and "end" in d and "main" in d and "Communicate" in d:
                for a, b in zip(order, order[1:]):
                    if a in d and b in d:
                        spans[a].append((d[b] - d[a]) * 1000)
        return {k: median(v) if v else None for k, v in spans.items()}, n

    def phase_table(self, runs):
        """runs: list of (column title, (spans, n))."""
        keys = ["exec"] + [k for k, _ in self.PHASES] + ["exit"]
        rows = []
        for k in keys:
            if all(r[1] is None or r[1][0].get(k) is None for r in runs):
                continue
            rows.append([self.LABELS.get(k, k)] + [
                f"{r[1][0][k]:.2f}" if r[1] and r[1][0].get(k) is not None else "-" for r in runs])
        rows.append(["**sum**"] + [
            f"**{sum(v for v in r[1][0].values() if v is not None):.2f}**" if r[1] else "-"
            for r in runs])
        ns = ", ".join(f"{r[1][1]} runs" for r in runs if r[1])
        self.sections.append(
            "### Where velto's time goes\n\n"
            "Entry timestamps of each step of `Main`, taken with perf uprobes on the launcher "
            f"binary over warm runs ({ns}); perf's own cost is a few microseconds per probe. "
            "Each row runs from the entry of its step to the entry of the next one; medians "
            "in milliseconds.\n\n"
            + md_table(["phase"] + [r[0] for r in runs], rows))

    def link_experiments(self, ob):
        log("linking and initialisation experiments")
        fc = os.path.join(self.bin, "floor_client")
        other = os.path.join(self.bin, f"floor_client_{self.other}")
        shared = other if self.other == "shared" else fc
        knobs = os.path.join(self.bin, "floor_client_knobs")
        port = open(os.path.join(ob, "server", "command_port")).read()
        base = f"floor (as built: {self.product} gRPC)"
        cont = [
            {"name": base, "cmd": ["env", fc, ob, "noop"]},
            {"name": "floor, GRPC_DNS_RESOLVER=native",
             "cmd": ["env", "GRPC_DNS_RESOLVER=native", fc, ob, "noop"]},
            {"name": "floor, target ipv4:" + port.split(":")[0] + ":PORT",
             "cmd": ["env", "FLOOR_TARGET_PREFIX=ipv4:", knobs, ob, "noop"]},
            {"name": f"floor, {self.other} gRPC", "cmd": ["env", other, ob, "noop"]},
        ]
        lean = os.path.join(self.bin, "floor_client_shared_lean")
        if os.path.exists(lean):
            cont.append({"name": "floor, shared gRPC, --as-needed -O1 --hash-style=gnu -z now",
                         "cmd": ["env", lean, ob, "noop"]})
        cont += [
            {"name": "floor, shared gRPC, LD_BIND_NOW=1",
             "cmd": ["env", "LD_BIND_NOW=1", shared, ob, "noop"]},
            {"name": f"gRPC load only, {self.product}",
             "cmd": ["env", os.path.join(self.bin, "grpc_load_only")]},
            {"name": f"gRPC load only, {self.other}",
             "cmd": ["env", os.path.join(self.bin, f"grpc_load_only_{self.other}")]},
            {"name": "/bin/true", "cmd": ["env", "/bin/true"]},
        ]
        rounds, runs = (3, 5) if self.quick else (10, 20)
        res = self.interleaved(cont, rounds, runs, warmup=3)
        libs = subprocess.run(["ldd", shared], capture_output=True, text=True).stdout
        nlibs = len([l for l in libs.splitlines() if "=>" in l])
        slibs = subprocess.run(["ldd", other if shared == fc else fc], capture_output=True,
                               text=True).stdout
        nslibs = len([l for l in slibs.splitlines() if "=>" in l])
        stats = subprocess.run([shared, ob, "noop"], env=dict(self.env, LD_DEBUG="statistics"),
                               capture_output=True, text=True, cwd=self.ws).stderr
        mhz = 0.0
        for line in open("/proc/cpuinfo"):
            if line.startswith("cpu MHz"):
                mhz = float(line.split(":")[1])
                break
        reloc_rows = []
        for line in stats.splitlines():
            m = re.match(r"\s*\d+:\s+(.*?):\s+(.*)$", line)
            if m and not m.group(1).startswith("runtime linker statistics"):
                value = m.group(2).strip()
                c = re.match(r"(\d+) cycles", value)
                approx = f"{int(c.group(1)) / (mhz * 1000):.2f}" if c and mhz else ""
                reloc_rows.append([m.group(1).strip(), value, approx])
        self.sections.append(
            "### What loading and initialising the gRPC library costs\n\n"
            f"Linked as shared libraries (as CMake's `gRPC::grpc++` from Debian links it), the "
            f"floor client maps {nlibs} shared libraries (ldd; abseil alone is split into dozens); "
            f"linked from Debian's static archives (the `_unsecure` gRPC variant without TLS, "
            f"protobuf, abseil, c-ares, re2) it maps {nslibs}. Each variant below runs through "
            "env(1) so that all pay the same extra exec; interleaved as above.\n\n"
            + self.table_rows(res, base)
            + "\n\nThe dynamic loader's own account for one run of the shared-library floor client "
            "(LD_DEBUG=statistics):\n\n"
            + md_table(["measure", "value", f"ms at {mhz:.0f} MHz"], reloc_rows))
        self.link = res

    # ------------------------------------------------------------- 2. stream

    def fig_stream(self):
        log("streaming")
        out_t = os.path.join(self.work, "out-test")
        self.start_velto_server(out_t, "noop", javabase=self.jdk_test)
        ob = self.output_base(out_t)
        fc = os.path.join(self.bin, "floor_client")
        big = 64 * MIB if self.quick else GIB
        chunk = 64 * 1024

        def step(nbytes):
            return f"--test_step=large:{nbytes // chunk}:{chunk}"

        def cont(nbytes):
            return [
                {"name": "floor client", "cmd": [fc, ob, "noop", step(nbytes), "--test_step=exit:0"]},
                {"name": "velto", "cmd": self.velto_cmd(out_t, "noop", step(nbytes), "--test_step=exit:0",
                                                        javabase=self.jdk_test)},
            ]
        rounds, runs = (2, 2) if self.quick else (8, 2)
        rows = []
        tput = {}
        ratios = {}
        for output, label in (("null", "/dev/null"), ("pipe", "a pipe (read by hyperfine)")):
            res = self.interleaved(cont(big), rounds, runs, warmup=0, output=output)
            for name in ("floor client", "velto"):
                s = self.summary(res[name])
                tput[(output, name)] = big / MIB / (s["median"] / 1000)
            rr = self.round_ratios(res["floor client"], res["velto"])  # time ratio = throughput ratio
            ratios[output] = median(rr)
            rows.append([label, f"{tput[(output, 'floor client')]:.0f}", f"{tput[(output, 'velto')]:.0f}",
                         f"{median(rr):.2f}x ({min(rr):.2f}-{max(rr):.2f})"])
        # Peak RSS as the output grows, both clients interleaved.
        sizes = [10 * MIB, 100 * MIB, big] if not self.quick else [10 * MIB, big]
        reps = 2 if self.quick else 5
        rss = {}
        for rep in range(reps):
            for nbytes in sizes:
                for c in cont(nbytes)[:: 1 if rep % 2 == 0 else -1]:
                    r = self.run(["/usr/bin/time", "-f", "%M"] + c["cmd"], stdout=subprocess.DEVNULL,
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
        dat = os.path.join(self.work, "rss.dat")
        with open(dat, "w") as f:
            for nbytes in sizes:
                f.write(f"{nbytes / MIB} {median(rss[('floor client', nbytes)])} {median(rss[('velto', nbytes)])}\n")
        self.plot("stream_rss", f"""
set title 'Peak RSS while streaming server output to /dev/null (median of {reps})'
set xlabel 'output (MiB)'; set ylabel 'peak RSS (MiB)'; set logscale x
set key top left; set grid; set yrange [0:*]; set xrange [7:1500]
plot '{dat}' using 1:2 with linespoints lw 2 title 'floor client', \\
     '{dat}' using 1:3 with linespoints lw 2 title 'velto', \\
     32 with lines dt 2 lc rgb 'red' title '32 MiB target'
""")
        v_big = median(rss[("velto", big)])
        v_small = median(rss[("velto", 10 * MIB)])
        t_ratio = min(ratios.values())
        verdict_t = "meets" if t_ratio >= 0.9 else "misses"
        verdict_m = "meets" if v_big < 32 and v_big < v_small * 1.25 else "misses"
        self.verdicts.append(("streaming at least 0.9x the floor's throughput",
                              f"{t_ratio:.2f}x (worst of /dev/null and pipe)", verdict_t))
        self.verdicts.append(("streaming peak RSS flat and under 32 MB",
                              f"{v_small:.1f} MiB at 10 MiB, {v_big:.1f} MiB at {big // MIB} MiB",
                              verdict_m))
        self.stream = {"tput": tput, "rss": rss}
        self.sections.append(
            "## 2. Streaming\n\n"
            f"{big // MIB} MiB of standard output from the test server, in 64 KiB messages, "
            f"through each client; {rounds} interleaved rounds of {runs} runs. Throughput is "
            "the output size over the median wall time of the whole process (start-up "
            "included, under 2% of it).\n\n"
            + md_table(["output to", "floor MiB/s", "velto MiB/s", "velto/floor throughput"], rows)
            + f"\n\n**Target: at least 0.9x the floor's throughput.** Worst case (median of the "
              f"per-round ratios) {t_ratio:.2f}x: "
              f"velto **{verdict_t}** the target.\n\n"
            "Peak RSS (MiB, /usr/bin/time, median and range of "
            f"{reps} runs each, interleaved):\n\n"
            + md_table(["output", "floor client", "velto"], rss_rows)
            + f"\n\n![peak RSS](benchmarks/stream_rss.png)\n\n"
              f"**Target: peak RSS flat and under 32 MB.** velto: {v_small:.1f} MiB at 10 MiB of "
              f"output, {v_big:.1f} MiB at {big // MIB} MiB: it **{verdict_m}** the target.\n")
        self.stream_knobs(ob, big)

    def stream_knobs(self, ob, big):
        """Where the floor's memory goes: the same client with channel knobs."""
        knobs = os.path.join(self.bin, "floor_client_knobs")
        chunk = 64 * 1024
        small = min(big, 256 * MIB)
        # BDP probing off is slow enough to run on a quarter of the output only.
        variants = [("as built", {}, big), ("MALLOC_ARENA_MAX=1", {"MALLOC_ARENA_MAX": "1"}, big),
                    ("resource quota 16 MiB", {"FLOOR_QUOTA_MB": "16"}, big),
                    ("resource quota 32 MiB", {"FLOOR_QUOTA_MB": "32"}, big),
                    ("as built", {}, small),
                    ("BDP probe off", {"FLOOR_NO_BDP": "1"}, small)]
        reps = 1 if self.quick else 3
        got = {}
        for rep in range(reps):
            for name, extra, nbytes in variants:
                step = f"--test_step=large:{nbytes // chunk}:{chunk}"
                r = self.run(["/usr/bin/time", "-f", "%e %M", knobs, ob, "noop", step, "--test_step=exit:0"],
                             env=dict(self.env, **extra), stdout=subprocess.DEVNULL,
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
        self.sections.append(
            "Where the memory goes: the floor client with the channel settings changed, output "
            f"to /dev/null (median of {reps}; a failed run would end with gRPC's \"Buffers "
            "full\"):\n\n"
            + md_table(["variant", "output MiB", "MiB/s", "peak RSS MiB", "runs that succeeded"], rows))

    # --------------------------------------------------------- 3. extraction

    def make_tree(self, path, files, total, compressible=0.5, per_dir=100):
        """files files of total bytes: each half random, half repetitive."""
        rnd = random.Random(files * 7919 + total)
        size = max(1, total // files)
        for i in range(files):
            d = os.path.join(path, f"d{i // per_dir:04d}")
            os.makedirs(d, exist_ok=True)
            nrand = int(size * (1 - compressible))
            body = rnd.randbytes(nrand) + (b"velto bench %d " % i) * ((size - nrand) // 16 + 1)
            with open(os.path.join(d, f"f{i:05d}.dat"), "wb") as f:
                f.write(body[:size])

    def package(self, name, tree, launcher=None):
        out = os.path.join(self.work, name)
        jar = os.path.join(self.bin, "A-server.jar")
        launcher = launcher or os.path.join(self.build, "src", "main", "cpp", "velto-launcher")
        self.run([self.packager(), "--launcher", launcher, "--output", out,
                  f"A-server.jar={jar}", f"data/={tree}"], stdout=subprocess.DEVNULL)
        return out

    def packager(self):
        for p in glob.glob(os.path.join(self.build, "**", "velto-packager"), recursive=True):
            if os.access(p, os.X_OK):
                return p
        raise RuntimeError("velto-packager not built")

    def fsync_cost(self):
        d = os.path.join(self.work, "fsync-probe")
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

    def fig_extract(self):
        log("first-run extraction")
        cases = [(100, MIB)] if self.quick else [(100, MIB), (5000, 200 * MIB)]
        rows = []
        self.extract = {}
        for files, total in cases:
            tree = os.path.join(self.work, f"tree-{files}")
            self.make_tree(tree, files, total)
            exe = self.package(f"velto-x{files}", tree)
            out_root = os.path.join(self.work, f"out-x{files}")
            rec = os.path.join(self.work, f"records-{files}")
            os.makedirs(rec)
            # This server records what it is sent: the launcher reports its
            # extraction time in each request.
            self.start_velto_server(out_root, "noop", launcher=exe, javabase=self.jdk_test,
                                    env=dict(self.env, VELTO_TEST_RECORD_DIR=rec))
            for f in glob.glob(os.path.join(rec, "*")):
                os.unlink(f)
            install = glob.glob(os.path.join(out_root, "install", "*"))
            install = [p for p in install if re.fullmatch(r"[0-9a-f]{32}", os.path.basename(p))][0]
            dest = os.path.join(self.work, f"unzip-{files}")
            dest2 = os.path.join(self.work, f"unzip-sync-{files}")
            vcmd = self.velto_cmd(out_root, "noop", "--test_step=exit:0", launcher=exe,
                                  javabase=self.jdk_test)
            # Same prepare for both: drop the previous result and the page cache's
            # dirty data so each run starts alike (the archive itself stays cached).
            cont = [
                {"name": "velto first run", "cmd": vcmd,
                 "prepare": f"rm -rf {quote(install)} {quote(install)}.tmp.*; sync"},
                {"name": "unzip -q", "cmd": ["unzip", "-q", "-o", exe, "-d", dest],
                 "prepare": f"rm -rf {quote(dest)}; sync"},
                {"name": "unzip -q, then one sync", "cmd": [
                    "sh", "-c", f"unzip -q -o {quote(exe)} -d {quote(dest2)} && sync"],
                 "prepare": f"rm -rf {quote(dest2)}; sync"},
            ]
            rounds, runs = (2, 1) if self.quick else ((5, 2) if files > 1000 else (8, 3))
            res = self.interleaved(cont, rounds, runs, warmup=0, output="null")
            # The launcher's own count, as it reported it to the server in each
            # of the timed runs above.
            times = []
            for f in glob.glob(os.path.join(rec, "run.*")):
                m = re.search(rb"--extract_data_time=(\d+)", open(f, "rb").read())
                if m:
                    times.append(int(m.group(1)))
            sv, su = self.summary(res["velto first run"]), self.summary(res["unzip -q"])
            sus = self.summary(res["unzip -q, then one sync"])
            rr = self.round_ratios(res["velto first run"], res["unzip -q"])
            warm = self.summary(self.warm["velto"])["median"] if hasattr(self, "warm") else 0
            own = median(times) / su["median"] if times else float("nan")
            self.extract[files] = (sv, su, rr, times, own)
            rows.append([f"{files} files, {total // MIB} MiB", f"{sv['median']:.0f}",
                         f"{median(times):.0f}" if times else "-",
                         f"{su['median']:.0f}", f"{sus['median']:.0f}",
                         f"{median(rr):.2f}x ({min(rr):.2f}-{max(rr):.2f})", f"{own:.2f}x"])
        ratios = [v[4] for v in self.extract.values()]
        warm_text = (f" of about {self.summary(self.warm['velto'])['median']:.0f} ms"
                     if hasattr(self, "warm") else "")
        verdict = "meets" if max(ratios) <= 1.5 else "misses"
        self.verdicts.append(("extraction within 1.5x of unzip -q",
                              f"{max(ratios):.2f}x (worst archive)", verdict))
        self.sections.append(
            "## 3. First run: extraction\n\n"
            "A launcher packaged by velto-packager with the archive below, run with no install "
            "base (it extracts, then runs a no-op command on a running test server), against "
            "`unzip -q` of the same file into the same file system. Each timed run is "
            "preceded by removing the previous result and a `sync`, for both alike. "
            "The extraction column is the launcher's own count of its extraction, as it "
            "reported it to the server (`--extract_data_time=`) in the same timed runs.\n\n"
            + md_table(["archive", "velto whole run ms", "of which extraction ms", "unzip -q ms",
                        "unzip -q + one sync ms", "whole run / unzip (per round)",
                        "extraction / unzip"], rows)
            + f"\n\nOne `fsync` of a freshly written 10 KiB file on this file system takes "
              f"{self.fsync_cost():.2f} ms (median of 50)."
            + f"\n\n**Target: extraction within 1.5x of unzip -q, though every file and directory "
              f"is synced.** Taking the launcher's own extraction time (the whole run also "
              f"holds a warm invocation{warm_text}), the worst case is {max(ratios):.2f}x: "
              f"velto **{verdict}** the target.\n")

    # ------------------------------------------------ 4. later runs: scaling

    def fig_scaling(self):
        log("archive scan and install-base verification")
        data = os.path.join(self.work, "scaling")
        os.makedirs(data)
        empty = os.path.join(self.work, "empty-launcher")
        open(empty, "w").close()
        counts = [100, 1000, 10000]
        fixed_size = 16 * MIB
        sizes = [1 * MIB, 16 * MIB, 128 * MIB] if not self.quick else [1 * MIB, 16 * MIB]
        fixed_count = 1000
        made = {}

        def make(label, files, total, kind):
            tree = os.path.join(self.work, f"t-{kind}-{label}")
            self.make_tree(tree, files - 2, total, compressible=0.0)
            self.run([self.packager(), "--launcher", empty, "--output",
                      os.path.join(data, f"{kind}-{label}.zip"),
                      f"A-server.jar={os.path.join(self.bin, 'A-server.jar')}", f"data/={tree}"],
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
        out = os.path.join(self.work, "gbench.json")
        self.run([os.path.join(self.bin, "launcher_functions_bench"),
                  f"--benchmark_out={out}", "--benchmark_out_format=json",
                  "--benchmark_repetitions=" + ("3" if self.quick else "10"),
                  "--benchmark_report_aggregates_only=true",
                  "--benchmark_min_time=" + ("0.05" if self.quick else "0.3")],
                 env=dict(self.env, VELTO_BENCH_DATA=data), stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
        gb = json.load(open(out))
        med = {}
        for b in gb["benchmarks"]:
            if b.get("aggregate_name") == "median":
                med[b["run_name"]] = b
        ctx = gb.get("context", {})
        rows_v, rows_s = [], []
        vd = os.path.join(self.work, "verify.dat")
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
        self.verify_rows = rows_v
        sd_count = os.path.join(self.work, "scan_count.dat")
        sd_size = os.path.join(self.work, "scan_size.dat")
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
        self.plot("later_runs", f"""
set terminal pngcairo size 1200,450 font 'sans,10'
set output '{os.path.join(self.docs, "benchmarks", "later_runs.png")}'
set multiplot layout 1,3
set grid; set key top left
set logscale xy
set title 'install-base verification'
set xlabel 'files in the install base'; set ylabel 'ms'
plot '{vd}' using 1:2 with linespoints lw 2 title 'ExtractData (launcher)', \\
     '{vd}' using 1:3 with linespoints lw 1 title 'proposal A: fstatat + faccessat', \\
     '{vd}' using 1:4 with linespoints lw 1 title 'proposal B: one fstatat', \\
     x*2.0/1000 with lines dt 2 lc rgb 'red' title 'target: 2 ms per 1000 files'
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
        v_ok = per_k and max(per_k) < 2.0
        s_times = [float(r[1]) for r in rows_s if "entries," in r[0] and r[0].startswith(f"{fixed_count} ")]
        s_ok = s_times and max(s_times) / min(s_times) < 1.5
        self.verdicts.append(("verification linear and under 2 ms per 1,000 files",
                              f"{max(per_k):.1f} ms per 1,000 (worst)" if per_k else "-",
                              "meets" if v_ok else "misses"))
        self.verdicts.append(("archive scan independent of the archive's byte size",
                              f"{(max(s_times) / min(s_times)):.1f}x from {sizes[0] // MIB} to "
                              f"{sizes[-1] // MIB} MiB at {fixed_count} entries" if s_times else "-",
                              "meets" if s_ok else "misses"))
        self.sections.append(
            "## 4. Later runs: verification and archive scan\n\n"
            "Google Benchmark on the launcher's own functions, linked from the `launcher` "
            "library: `ExtractData` on an existing, intact install base (the check every later "
            "run makes) and `GetInstallBase` (the archive scan every run makes: the entry list "
            "and the install key). Caches are warm, as on any later run. Median of "
            f"{'3' if self.quick else '10'} repetitions.\n\n"
            + md_table(["files", "verify ms", "us per file", "ms per 1000 files",
                        "proposal A: fstatat + faccessat, ms per 1000", "proposal B: one fstatat, ms per 1000"],
                       rows_v)
            + f"\n\n**Target: linear, under 2 ms per 1,000 files.**{linear} velto "
              f"**{'meets' if v_ok else 'misses'}** the target.\n\n"
            + md_table(["archive", "scan us", "minor page faults per scan"], rows_s)
            + f"\n\n**Target: scan independent of the archive's byte size.** At {fixed_count} "
              f"entries, from {sizes[0] // MIB} to {sizes[-1] // MIB} MiB the scan time varies by "
              f"{(max(s_times) / min(s_times) if s_times else float('nan')):.2f}x: velto "
              f"**{'meets' if s_ok else 'misses'}** the target. By entry count it grows with the "
              "number of entries, as it must (one central-directory record and one local header "
              "per entry).\n\n![later runs](benchmarks/later_runs.png)\n")

    # --------------------------------------------------------- 5. cold start

    def ttfb(self, cmd, env):
        """Milliseconds from fork to the first byte on stdout, and to exit."""
        r, w = os.pipe()
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdout=w, stderr=subprocess.DEVNULL, cwd=self.ws, env=env)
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
        self.record_pids()
        if p.returncode != 0 or first is None:
            raise RuntimeError(f"{cmd} failed: {p.returncode}")
        return (first - t0) * 1000, (end - t0) * 1000, t0

    def fig_cold(self):
        log("cold start")
        reps = 3 if self.quick else 10
        rows = []
        out_b = os.path.join(self.work, "out-cold-bench")
        out_t = os.path.join(self.work, "out-cold-test")
        cases = [
            ("test server", out_t, self.velto_cmd(out_t, "noop", "--test_step=out:x\\n",
                                                  "--test_step=exit:0", javabase=self.jdk_test)),
            ("bench server (stamps its exec and ready times)", out_b,
             self.velto_cmd(out_b, "noop", "--bench_say=x", javabase=self.jdk_bench)),
        ]
        if self.real_velto:
            out_j = os.path.join(self.work, "out-cold-java")
            cases.append(("real Java server", out_j,
                          self.velto_cmd(out_j, "echo", "x", launcher=self.real_velto)))
        stamps = []
        got = {}
        for rep in range(reps):
            for name, root, cmd in cases:
                # No server: shut down the one the previous run started.
                self.run(self.velto_cmd(root, "shutdown", launcher=cmd[0]), check=False,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                first, end, t0 = self.ttfb(cmd, self.env)
                got.setdefault(name, []).append((first, end))
                if "bench server" in name:
                    sd = os.path.join(self.output_base(root), "server")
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
            self.run(self.velto_cmd(root, "shutdown", launcher=cmd[0]), check=False,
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
        self.sections.append(text)
        self.cold = (got, stamps)

    # ------------------------------------------------------------- report

    def write_report(self, started):
        commit = subprocess.run(["git", "-C", self.root, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", self.root, "status", "--porcelain", "--untracked-files=no"],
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
                ["commit", commit + (" (the shared tree also held uncommitted work in progress)" if dirty else "")],
                ["cores", str(os.cpu_count())],
                ["CPU", cpu],
                ["load average at start (1, 5, 15 min)", " ".join(self.load_start)],
                ["load average at end", " ".join(load_end)],
                ["mode", "quick (development run)" if self.quick else "full"],
                ["packaged velto with the Java server",
                 getattr(self, "real_velto_source", "") or "none found"],
                ["duration", f"{(time.time() - self.t0) / 60:.1f} min"],
            ]),
            "\nThe machine is a shared virtual machine; other work ran beside the bench (see the "
            "load averages), which is why every comparison is interleaved and quoted as medians "
            "and per-round ratios rather than as absolute times.\n",
        ]
        if self.verdicts:
            head.append("## Targets at a glance\n\n" + md_table(
                ["target", "measured", "result"],
                [[t, m, f"**{v}**"] for t, m, v in self.verdicts])
                + "\n\nEach is explained in its section and in the analysis at the end.\n")
        body = "\n\n".join(self.sections)
        tail = ""
        if self.analysis:
            tail += "\n\n" + self.analysis
        if self.notes:
            tail += "\n\n## Notes from this run\n\n" + "\n".join(f"- {n}" for n in self.notes)
        tail += ("\n\n## Running it\n\n`bench/run.sh` (add `--quick` for a short development run). "
                 "It configures and builds a Release tree in build-bench with "
                 "-DVELTO_BUILD_BENCH=ON, runs everything above in a temporary directory, stops "
                 "every server it started (also on failure or Ctrl-C), and rewrites this page "
                 "and docs/benchmarks/*.png. It needs hyperfine, gnuplot, perf (for the phase "
                 "table), /usr/bin/time, unzip, nailgun and a JDK; it is not part of the test "
                 "suite.\n")
        os.makedirs(self.docs, exist_ok=True)
        path = os.path.join(self.docs, "benchmarks.md")
        with open(path, "w") as f:
            f.write("\n".join(head) + "\n" + body + tail)
        log(f"wrote {path}")

    analysis = ""


def quote(s):
    if re.fullmatch(r"[A-Za-z0-9_@%+=:,./-]+", s):
        return s
    return "'" + s.replace("'", "'\"'\"'") + "'"


def md_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |")
    return "\n".join(out)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
    ap.add_argument("--only", default="", help="comma-separated figures: warm,stream,extract,scaling,cold")
    ap.add_argument("--analysis", default="", help="markdown file appended as the analysis")
    args = ap.parse_args()

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    b = Bench(args)
    b.t0 = time.time()
    b.load_start = open("/proc/loadavg").read().split()[:3]
    started = datetime.datetime.utcnow()
    print(b.work)
    only = set(filter(None, args.only.split(",")))
    try:
        for name, fn in (("warm", b.fig_warm), ("stream", b.fig_stream), ("extract", b.fig_extract),
                         ("scaling", b.fig_scaling), ("cold", b.fig_cold)):
            if not only or name in only:
                fn()
        if args.analysis and os.path.exists(args.analysis):
            b.analysis = open(args.analysis).read()
        b.write_report(started)
        print("\n\n".join(b.sections))
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
