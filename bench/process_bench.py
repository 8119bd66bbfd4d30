#!/usr/bin/env python3
"""Start-up time and idle footprint of the real program, on the desktop of
scripts/with-desktop.sh.

For each run the program starts with a private home (settings of a machine
where start-with-system was set up before, the cloud recogniser, the service
address pointed at a closed local port so nothing leaves the machine). From
the log's own time stamps it reports, per run:

  ready    exec to the trigger being ready: the later of "engine started" and
           "PTT hooks installed" (the hook thread's first grab)
  build    "ASR engine = ..." to "engine started" (the shell's build and the
           setup hook)

After the last run's start it waits for the program to settle, then reports
the main process's proportional set size and its private pages
(/proc/PID/smaps_rollup), which GL driver libraries it maps, and its
wake-ups per second over a quiet window: the voluntary context switches of
each of its threads (/proc/PID/task/*/status), by thread, and apart from them
the preemptions (involuntary switches, which grow with the machine's load).

  bench/process_bench.py BINARY [--runs N] [--settle S] [--window S] [--env NAME=VALUE]...

--env passes a variable as a user could set it: GDK_GL= (empty) and
WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=0, for instance, leave the GL probes
and WebKit's memory monitor as they were before start-up turned them off.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z ")


def stamp_of(line):
    m = STAMP.match(line)
    if not m:
        return None
    dt = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=timezone.utc)
    return dt.timestamp()


def first_time(lines, text):
    for line in lines:
        if text in line:
            return stamp_of(line)
    return None


def start_program(binary, root, extra_env=()):
    home = os.path.join(root, "home")
    run = os.path.join(root, "run")
    app = os.path.join(home, ".local/share/quill-talk")
    os.makedirs(app, exist_ok=True)
    os.makedirs(run, mode=0o700, exist_ok=True)
    with open(os.path.join(app, "config.toml"), "w") as f:
        f.write("autostart_default_applied = true\nautostart_args_migrated = true\n")
    env = {
        "HOME": home,
        "XDG_RUNTIME_DIR": run,
        "PATH": "/usr/bin:/bin",
        "QUILL_TALK_SERVICE_URL": "https://127.0.0.1:9",
    }
    for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                 "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE"):
        if name in os.environ:
            env[name] = os.environ[name]
    for item in extra_env:
        name, _, value = item.partition("=")
        env[name] = value
    out = open(os.path.join(root, "out.txt"), "wb")
    t0 = time.time()
    proc = subprocess.Popen([binary], env=env, cwd=root, stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True)
    return proc, t0, os.path.join(app, "debug.log")


def wait_ready(proc, log, limit=60.0):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"the program ended with {proc.returncode} before it was ready")
        try:
            lines = open(log, encoding="utf-8", errors="replace").read().splitlines()
        except FileNotFoundError:
            lines = []
        started = first_time(lines, "engine started; sherpa model = ")
        hooked = first_time(lines, "PTT hooks installed")
        if started and hooked:
            return lines, max(started, hooked)
        time.sleep(0.01)
    raise RuntimeError("the program was not ready within %.0f s" % limit)


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def thread_switches(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            status = open(f"/proc/{pid}/task/{tid}/status").read()
        except FileNotFoundError:
            continue
        name = re.search(r"^Name:\s*(.*)$", status, re.M).group(1)
        if tid == str(pid):
            name = "main thread"
        # A wake-up is a voluntary switch: the thread slept and was woken. An
        # involuntary one is a preemption while it ran (more of them the busier
        # the machine), counted apart.
        woke = int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)$", status, re.M).group(1))
        preempted = int(re.search(r"^nonvoluntary_ctxt_switches:\s*(\d+)$", status, re.M).group(1))
        out[tid] = (name, woke, preempted)
    return out


def pss_kib(pid):
    text = open(f"/proc/{pid}/smaps_rollup").read()
    rss = int(re.search(r"^Rss:\s*(\d+) kB", text, re.M).group(1))
    pss = int(re.search(r"^Pss:\s*(\d+) kB", text, re.M).group(1))
    private = sum(int(v) for v in re.findall(r"^Private_(?:Clean|Dirty):\s*(\d+) kB", text, re.M))
    return pss, rss, private


def gl_driver_libraries(pid):
    """The GL driver's libraries the process maps (Mesa's DRI driver, its LLVM)."""
    names = set()
    for line in open(f"/proc/{pid}/maps"):
        path = line.split()[-1] if len(line.split()) >= 6 else ""
        base = os.path.basename(path)
        if "/dri/" in path or base.startswith(("libLLVM", "libGLX_mesa", "libEGL_mesa")):
            names.add(base)
    return sorted(names)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--settle", type=float, default=10.0)
    ap.add_argument("--window", type=float, default=10.0)
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the program (e.g. one the user could set)")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("run it inside scripts/with-desktop.sh")

    ready, build = [], []
    for i in range(a.runs):
        with tempfile.TemporaryDirectory(prefix="quill-bench-") as root:
            proc, t0, log = start_program(os.path.abspath(a.binary), root, a.env)
            try:
                lines, at = wait_ready(proc, log)
                ready.append((at - t0) * 1000)
                asr = first_time(lines, "ASR engine = ")
                started = first_time(lines, "engine started; sherpa model = ")
                build.append((started - asr) * 1000)
                boot = stamp_of(lines[0]) if lines else None
                if os.environ.get("QUILL_BENCH_VERBOSE"):
                    for text in ("boot app=", "config loaded", "ASR engine = ", "engine started", "PTT hooks installed"):
                        at_ = first_time(lines, text)
                        print(f"  {text!r}: {(at_ - t0) * 1000:.0f} ms", flush=True)
                print(f"run {i + 1}: ready {ready[-1]:.0f} ms (ASR engine -> engine started {build[-1]:.0f} ms)",
                      flush=True)
                if i == a.runs - 1:
                    time.sleep(a.settle)
                    pss, rss, _ = pss_kib(proc.pid)
                    before = thread_switches(proc.pid)
                    time.sleep(a.window)
                    after = thread_switches(proc.pid)
                    pss2, _, private = pss_kib(proc.pid)
                    gl = gl_driver_libraries(proc.pid)
            finally:
                stop(proc)

    def summary(v):
        return f"median {statistics.median(v):.0f} ms, min {min(v):.0f}, max {max(v):.0f}"

    print(f"StartupToTriggerReady ({a.runs} runs): {summary(ready)}")
    print(f"AsrEngineToEngineStarted: {summary(build)}")
    print(f"IdleMainProcess: PSS {pss / 1024:.1f} MB after {a.settle:.0f} s, {pss2 / 1024:.1f} MB "
          f"{a.window:.0f} s later (RSS {rss / 1024:.1f} MB, private {private / 1024:.1f} MB; the shared pages' "
          f"share depends on what else runs); GL driver mapped: {', '.join(gl) if gl else 'none'}")
    per_thread, preempted = [], 0
    for tid, (name, woke, pre) in after.items():
        b = before.get(tid, (name, 0, 0))
        per_thread.append((woke - b[1], tid, name))
        preempted += pre - b[2]
    per_thread.sort(reverse=True)
    total = sum(d for d, _, _ in per_thread)
    print(f"IdleWakeups: {total / a.window:.1f} per second in all, by thread: " +
          ", ".join(f"{name} ({tid}) {d / a.window:.1f}" for d, tid, name in per_thread if d) +
          f"; preemptions {preempted / a.window:.1f} per second")


if __name__ == "__main__":
    main()
