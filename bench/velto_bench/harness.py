"""The harness: a scratch workspace, the servers it starts and their
cleanup, fixtures, and interleaved timing with hyperfine."""

import glob
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GIB = 1 << 30


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def quote(s):
    if re.fullmatch(r"[A-Za-z0-9_@%+=:,./-]+", s):
        return s
    return "'" + s.replace("'", "'\"'\"'") + "'"


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
        self.analysis = ""  # markdown appended to the report
        self.headline = ""  # markdown at the top of the report
        self.t0 = time.time()
        self.load_start = open("/proc/loadavg").read().split()[:3]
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
        self.jdk_test = self.fake_java_home(
            "jdk-test", os.path.join(self.build, "src", "test", "e2e", "velto_test_server"))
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
