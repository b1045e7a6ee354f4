"""1. Warm invocation: velto against the floor client and nailgun, the
phase breakdown of Main, and the linking experiments."""

import os
import re
import shutil
import subprocess
import time

from . import server_states
from .harness import free_port, log, quote
from .report import md_table, table_rows
from .stats import median, round_ratios, summary


def start_nailgun(bench):
    """The peer: {"noop": cmd, "hi": cmd} against one warm nailgun server, or None."""
    jar = "/usr/share/java/nailgun-server.jar"
    ng = shutil.which("ng-nailgun")
    if not ng or not os.path.exists(jar):
        return None
    classes = os.path.join(bench.work, "ngclasses")
    os.makedirs(classes)
    sources = []
    for name in ("Noop.java", "Hi.java"):
        shutil.copy(os.path.join(bench.root, "bench", "nailgun", name), classes)
        sources.append(os.path.join(classes, name))
    bench.run(["javac", "-d", classes] + sources)
    port = free_port()
    p = subprocess.Popen(["java", "-cp", f"{jar}:{classes}",
                          "com.martiansoftware.nailgun.NGServer", f"127.0.0.1:{port}"],
                         cwd=bench.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    bench.procs.append(p)
    bench.record_pids()
    base = [ng, "--nailgun-server", "127.0.0.1", "--nailgun-port", str(port)]
    cmds = {"noop": base + ["Noop"], "hi": base + ["Hi"]}
    deadline = time.time() + 60
    while time.time() < deadline:
        if all(bench.run(c, check=False, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL).returncode == 0 for c in cmds.values()):
            return cmds
        time.sleep(0.2)
    bench.notes.append("the nailgun server did not answer within 60 s; no peer row")
    return None


JAVA_VELTO = "velto, Java server"
NG_NOOP = "nailgun client, nailgun server"
NG_HI = "nailgun client, nailgun server, hi"


def headline(bench, res):
    """The pair a new user would try: the packaged velto against nailgun."""
    s_v, s_n = summary(res[JAVA_VELTO]), summary(res[NG_HI])
    rr = round_ratios(res[JAVA_VELTO], res[NG_HI])
    verdict = "meets" if median(rr) <= 2.0 else "misses"
    stretch = "meets" if median(rr) <= 1.5 else "misses"
    bench.verdicts.insert(0, ("1. packaged velto + Java server, `velto echo hi`, within 2.0x of "
                              "nailgun printing hi (stretch 1.5x)",
                              f"{median(rr):.2f}x", f"{verdict}; stretch: {stretch}"))
    bench.headline = (
        "## Headline: a warm `velto echo hi` against nailgun\n\n"
        "The packaged velto (embedded Java runtime, the real Java server) running `echo hi` "
        "against a running server, and Debian's nailgun client against a warm nailgun server "
        "running a class that prints hi; interleaved with everything in section 1.\n\n"
        + md_table(["", "wall median ms", "wall p25-p75 ms", "user ms", "sys ms", "runs"], [
            [name, f"{s['median']:.1f}", f"{s['p25']:.1f}-{s['p75']:.1f}", f"{s['user']:.1f}",
             f"{s['sys']:.1f}", str(s["n"])] for name, s in (("velto echo hi", s_v),
                                                             ("ng Hi", s_n))])
        + f"\n\n**velto/nailgun = {median(rr):.2f}x** (median of the per-round ratios, range "
          f"{min(rr):.2f}-{max(rr):.2f}). Target 2.0x: **{met(verdict)}**; stretch target "
          f"1.5x: **{met(stretch)}**.\n")


def met(verdict):
    return "met" if verdict == "meets" else "missed"


def peak_memory(bench, contenders):
    """Peak RSS of the largest process each warm command starts, itself included.

    /usr/bin/time reports the maximum resident set of the command and of every
    descendant it waited for, which is every process a warm invocation starts.
    """
    reps = 3 if bench.quick else 10
    got = {}
    for rep in range(reps):
        for c in contenders[:: 1 if rep % 2 == 0 else -1]:
            r = bench.run(["/usr/bin/time", "-f", "%M"] + c["cmd"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
            got.setdefault(c["name"], []).append(int(r.stderr.strip().splitlines()[-1]) / 1024)
    rows = [[c["name"], f"{median(got[c['name']]):.1f}", f"{max(got[c['name']]):.1f}"]
            for c in contenders]
    worst = max(max(got[c["name"]]) for c in contenders if c["name"].startswith("velto"))
    verdict = "meets" if worst <= 16 else "misses"
    bench.verdicts.append(("3. peak memory of any process a warm invocation starts at most 16 MiB",
                           f"{worst:.1f} MiB (largest of {reps} runs)", verdict))
    bench.sections.append(
        "### Peak memory of a warm invocation\n\n"
        "Peak resident set size of the largest process each command starts, itself included "
        f"(/usr/bin/time, which counts every descendant it waits for); {reps} runs each, "
        "interleaved.\n\n"
        + md_table(["command", "median MiB", "largest MiB"], rows)
        + f"\n\n**Target: at most 16 MiB.** The largest velto run peaked at {worst:.1f} MiB: "
          f"velto **{verdict}** the target.\n")


def run(bench):
    log("warm invocation")
    out_t = os.path.join(bench.work, "out-test")
    bench.start_velto_server(out_t, "noop", javabase=bench.jdk_test)
    ob_t = bench.output_base(out_t)
    cont = [
        {"name": "/bin/true", "cmd": ["/bin/true"]},
        {"name": "gRPC load only", "cmd": [os.path.join(bench.bin, "grpc_load_only")]},
        {"name": f"gRPC load only, {bench.other} gRPC",
         "cmd": [os.path.join(bench.bin, f"grpc_load_only_{bench.other}")]},
        {"name": "floor client", "cmd": [os.path.join(bench.bin, "floor_client"), ob_t, "noop"]},
        {"name": "velto", "cmd": bench.velto_cmd(out_t, "noop", javabase=bench.jdk_test)},
    ]
    other_velto = os.path.join(bench.bin, f"velto-bench-{bench.other}")
    other_floor = os.path.join(bench.bin, f"floor_client_{bench.other}")
    out_s = None
    if os.path.exists(other_velto) and os.path.exists(other_floor):
        # Its own output root: another launcher binary has another install
        # key, and sharing a server would restart it on every switch.
        out_s = os.path.join(bench.work, "out-other")
        bench.start_velto_server(out_s, "noop", launcher=other_velto, javabase=bench.jdk_test)
        cont += [
            {"name": f"floor client, {bench.other} gRPC",
             "cmd": [other_floor, bench.output_base(out_s), "noop"]},
            {"name": f"velto, {bench.other} gRPC",
             "cmd": bench.velto_cmd(out_s, "noop", launcher=other_velto, javabase=bench.jdk_test)},
        ]
    java = None
    if bench.real_velto:
        out_j = os.path.join(bench.work, "out-java")
        try:
            bench.run(bench.velto_cmd(out_j, "echo", "hi", launcher=bench.real_velto),
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
            bench.record_pids()
            ob_j = bench.output_base(out_j)
            java = [
                {"name": "floor client, Java server",
                 "cmd": [os.path.join(bench.bin, "floor_client"), ob_j, "echo",
                         "--rc_source=client", f"--client_cwd={bench.ws}", "hi"]},
                {"name": JAVA_VELTO,
                 "cmd": bench.velto_cmd(out_j, "echo", "hi", launcher=bench.real_velto)},
            ]
            for c in java:  # both must work before they are timed
                bench.run(c["cmd"], stdout=subprocess.DEVNULL, timeout=60)
            cont += java
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            bench.notes.append(f"real Java server rows skipped: {e}")
            java = None
    else:
        bench.notes.append("no packaged velto with the Java server was found; "
                          "pass --real-velto to bench.py to add those rows")
    ng = start_nailgun(bench)
    if ng:
        cont.append({"name": NG_NOOP, "cmd": ng["noop"]})
        cont.append({"name": NG_HI, "cmd": ng["hi"]})
    rounds, runs = (4, 5) if bench.quick else (15, 20)
    res = bench.interleaved(cont, rounds, runs, warmup=3)
    bench.warm = res
    text = [f"## 1. Warm invocation\n",
            f"A command that does nothing, against a running server; gRPC, protobuf and "
            f"abseil are linked {'statically' if bench.product == 'static' else 'as shared libraries'} "
            f"as the product builds them, and the rows marked \"{bench.other} gRPC\" link "
            f"them the other way for comparison. {rounds} interleaved "
            f"rounds of {runs} runs each (hyperfine, 3 warm-up runs per round). The C++ "
            "test server of the end-to-end tests answers in microseconds, so its rows "
            "are the launcher's own cost; the floor client reads the three connection "
            "files, opens its channel as the launcher does, pings, runs and copies the stream, "
            "nothing else. The peer is "
            "Debian's nailgun client on a warm nailgun server running a class whose "
            "main does nothing, and one that prints hi. The Java server rows run "
            "`echo hi`.\n",
            table_rows(res, "floor client")]

    def target(velto, peer, limit, what, verdict_name, peer_name):
        s_v, s_peer = summary(res[velto]), summary(res[peer])
        r = round_ratios(res[velto], res[peer])
        verdict = "meets" if median(r) <= limit else "misses"
        bench.verdicts.append((verdict_name, f"{median(r):.2f}x", verdict))
        text.append(f"\n**Target: {what}, within {limit}x.** velto/{peer_name} = "
                    f"{median(r):.2f}x (per-round range {min(r):.2f}-{max(r):.2f}): "
                    f"the launcher **{verdict}** the target. ({s_v['median']:.1f} ms "
                    f"against {s_peer['median']:.1f} ms.)\n")

    # The floor client against the same server shows the launcher's own cost.
    target("velto", "floor client", 1.15, "velto against the floor client, C++ test server",
           "3. velto within 1.15x of the floor client on the same server: C++ test server",
           "floor")
    if java:
        target(JAVA_VELTO, "floor client, Java server", 1.15,
               "velto against the floor client, Java server",
               "3. velto within 1.15x of the floor client on the same server: Java server",
               "floor")
    if ng:
        target("velto", NG_NOOP, 1.5, "velto against nailgun, C++ test server",
               "2. velto against the C++ test server within 1.5x of nailgun", "nailgun")
    bench.sections.append("\n".join(text))
    if java and ng:
        headline(bench, res)
    server_states.run(bench, ng["hi"] if ng else None)
    peak_memory(bench, [c for c in cont if c["name"] in (
        "velto", "floor client", JAVA_VELTO, "floor client, Java server", NG_HI)])
    runs = [("velto, test server", phases(bench, 
        bench.velto, bench.velto_cmd(out_t, "noop", javabase=bench.jdk_test), "test server"))]
    if out_s:
        runs.append((f"velto, {bench.other} gRPC, test server", phases(bench, 
            other_velto, bench.velto_cmd(out_s, "noop", launcher=other_velto,
                                        javabase=bench.jdk_test), f"{bench.other} gRPC")))
    if java:
        runs.append(("velto, Java server", phases(bench, 
            bench.real_velto, java[1]["cmd"], "Java server")))
    phase_table(bench, runs)
    link_experiments(bench, ob_t)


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


def phases(bench, binary, cmd, title):
    """Medians of each step of Main over n runs of cmd, a list or None."""
    if not shutil.which("perf"):
        bench.notes.append("perf is missing: no phase breakdown")
        return None
    log(f"phase breakdown (perf uprobes): {title}")
    syms = {}
    nm = subprocess.run(["nm", binary], capture_output=True, text=True).stdout
    nmc = subprocess.run(["nm", "-C", binary], capture_output=True, text=True).stdout
    for raw, dem in zip(nm.splitlines(), nmc.splitlines()):
        parts, dparts = raw.split(" ", 2), dem.split(" ", 2)
        if len(parts) < 3 or parts[1] not in "Tt" or "[clone" in dem:
            continue
        for key, prefix in PHASES:
            if key not in syms and (dparts[2] == prefix if key == "main"
                                    else dparts[2].startswith(prefix)):
                syms[key] = parts[2]
    # Probes are system-wide: a group of this run's own, so that another bench
    # on the same machine neither removes nor records them.
    group = f"velto_bench_{os.getpid()}"
    subprocess.run(["perf", "probe", "-q", "-d", f"{group}:*"], stderr=subprocess.DEVNULL)
    events = []
    for key, _ in PHASES:
        if key not in syms:
            continue
        r = subprocess.run(["perf", "probe", "-q", "-x", binary, "--no-demangle",
                            "-a", f"{group}:p_{key}={syms[key]}"],
                           capture_output=True, text=True)
        if r.returncode == 0:
            events.append(key)
    if not events:
        bench.notes.append("perf probe failed: no phase breakdown")
        return None
    n = 10 if bench.quick else 40
    script = os.path.join(bench.work, "loop.sh")
    line = " ".join(quote(a) for a in cmd)
    with open(script, "w") as f:
        f.write(f"for i in $(seq {n}); do {line} >/dev/null 2>&1; done\n")
    data = os.path.join(bench.work, "perf.data")
    ev = ["-e", "sched:sched_process_exec", "-e", "sched:sched_process_exit",
          "-e", "syscalls:sys_enter_exit_group"]
    for key in events:
        ev += ["-e", f"{group}:p_{key}"]
    try:
        rec = bench.run(["perf", "record", "-a", "-q", "-o", data] + ev + ["--", "sh", script],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        if rec.returncode != 0:
            bench.notes.append(f"perf record failed ({rec.returncode}) for {title}: "
                               + rec.stderr.decode(errors="replace").strip()[-200:])
            return None
        txt = bench.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,time,event"],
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


def phase_table(bench, runs):
    """runs: list of (column title, (spans, n))."""
    keys = ["exec"] + [k for k, _ in PHASES] + ["exit"]
    rows = []
    for k in keys:
        if all(r[1] is None or r[1][0].get(k) is None for r in runs):
            continue
        rows.append([LABELS.get(k, k)] + [
            f"{r[1][0][k]:.2f}" if r[1] and r[1][0].get(k) is not None else "-" for r in runs])
    rows.append(["**sum**"] + [
        f"**{sum(v for v in r[1][0].values() if v is not None):.2f}**" if r[1] else "-"
        for r in runs])
    ns = ", ".join(f"{r[1][1]} runs" for r in runs if r[1])
    bench.sections.append(
        "### Where velto's time goes\n\n"
        "Entry timestamps of each step of `Main`, taken with perf uprobes on the launcher "
        f"binary over warm runs ({ns}); perf's own cost is a few microseconds per probe. "
        "Each row runs from the entry of its step to the entry of the next one; medians "
        "in milliseconds.\n\n"
        + md_table(["phase"] + [r[0] for r in runs], rows))


def link_experiments(bench, ob):
    log("linking and initialisation experiments")
    fc = os.path.join(bench.bin, "floor_client")
    other = os.path.join(bench.bin, f"floor_client_{bench.other}")
    shared = other if bench.other == "shared" else fc
    knobs = os.path.join(bench.bin, "floor_client_knobs")
    port = open(os.path.join(ob, "server", "command_port")).read()
    base = f"floor (as built: {bench.product} gRPC)"
    cont = [
        {"name": base, "cmd": ["env", fc, ob, "noop"]},
        {"name": "floor, GRPC_DNS_RESOLVER=native",
         "cmd": ["env", "GRPC_DNS_RESOLVER=native", fc, ob, "noop"]},
        {"name": "floor, target ipv4:" + port.split(":")[0] + ":PORT",
         "cmd": ["env", "FLOOR_TARGET_PREFIX=ipv4:", knobs, ob, "noop"]},
        {"name": f"floor, {bench.other} gRPC", "cmd": ["env", other, ob, "noop"]},
    ]
    lean = os.path.join(bench.bin, "floor_client_shared_lean")
    if os.path.exists(lean):
        cont.append({"name": "floor, shared gRPC, --as-needed -O1 --hash-style=gnu -z now",
                     "cmd": ["env", lean, ob, "noop"]})
    cont += [
        {"name": "floor, shared gRPC, LD_BIND_NOW=1",
         "cmd": ["env", "LD_BIND_NOW=1", shared, ob, "noop"]},
        {"name": f"gRPC load only, {bench.product}",
         "cmd": ["env", os.path.join(bench.bin, "grpc_load_only")]},
        {"name": f"gRPC load only, {bench.other}",
         "cmd": ["env", os.path.join(bench.bin, f"grpc_load_only_{bench.other}")]},
        {"name": "/bin/true", "cmd": ["env", "/bin/true"]},
    ]
    rounds, runs = (3, 5) if bench.quick else (10, 20)
    res = bench.interleaved(cont, rounds, runs, warmup=3)
    libs = subprocess.run(["ldd", shared], capture_output=True, text=True).stdout
    nlibs = len([l for l in libs.splitlines() if "=>" in l])
    slibs = subprocess.run(["ldd", other if shared == fc else fc], capture_output=True,
                           text=True).stdout
    nslibs = len([l for l in slibs.splitlines() if "=>" in l])
    stats = subprocess.run([shared, ob, "noop"], env=dict(bench.env, LD_DEBUG="statistics"),
                           capture_output=True, text=True, cwd=bench.ws).stderr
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
    bench.sections.append(
        "### What loading and initialising the gRPC library costs\n\n"
        f"Linked as shared libraries (as CMake's `gRPC::grpc++` from Debian links it), the "
        f"floor client maps {nlibs} shared libraries (ldd; abseil alone is split into dozens); "
        f"linked from Debian's static archives (the `_unsecure` gRPC variant without TLS, "
        f"protobuf, abseil, c-ares, re2) it maps {nslibs}. Each variant below runs through "
        "env(1) so that all pay the same extra exec; interleaved as above.\n\n"
        + table_rows(res, base)
        + "\n\nThe dynamic loader's own account for one run of the shared-library floor client "
        "(LD_DEBUG=statistics):\n\n"
        + md_table(["measure", "value", f"ms at {mhz:.0f} MHz"], reloc_rows))
    bench.link = res
