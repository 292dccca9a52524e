#!/usr/bin/python3
"""Where the milliseconds of a start go, from exec to the window painted; not a test.

Run it through trace_startup.sh, which gives it an X server and a D-Bus session of its own.
For each of --runs rounds it starts each program in turn (the program, then bare-flat, and
--baseline if given), with the startup_trace library preloaded and bench_window watching the
screen, and prints for each program the median time after exec of each step:

  loader-done      the dynamic loader has mapped and bound the library set (the preloaded
                   library's constructor runs last before main)
  gtk-init(-done)  gtk_init
  first-load       the first page load asked of the web view
  proc:NAME        a process of the tree started (web, network, accessibility bus...)
  served URL       a request of the page scheme answered
  call NAME, answer  a page call received, answered
  page:...         the page's own timeline: navigation, resources, paints, the first child
                   of the mount element (nim-root-filled) and the frame after it
  window-show, mapped, drawn (first pixels), painted (still)
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from bench_footprint import tree

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


def started(pid):
    """comm and start time of a process, in CLOCK_MONOTONIC seconds (to a clock tick)."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    comm = text[text.index("(") + 1:text.rindex(")")]
    ticks = int(text.rsplit(")", 1)[1].split()[19])
    boot_to_mono = time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic()
    return comm, ticks / TICK - boot_to_mono


def run_once(argv, env, tools, lib):
    watch = subprocess.Popen([os.path.join(tools, "bench_window")], stdout=subprocess.PIPE, text=True)
    if watch.stdout.readline().strip() != "ready":
        raise RuntimeError("bench_window did not start")
    log = tempfile.TemporaryFile(mode="w+")
    env = dict(env, LD_PRELOAD=lib)
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    procs = {}
    deadline = time.monotonic() + 30
    while watch.poll() is None and time.monotonic() < deadline:
        for p in tree(proc.pid):
            if p != proc.pid and p not in procs:
                try:
                    procs[p] = started(p)
                except OSError:
                    pass
        time.sleep(0.01)
    if watch.poll() is None:
        watch.kill()
    out, _ = watch.communicate()
    time.sleep(max(0.0, 7 - (time.monotonic() - t0)))  # the page's timeline comes 6 s after its load
    for p in tree(proc.pid):
        os.kill(p, 15)
    proc.wait(5)
    marks = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[1] != "none" and parts[0] in ("mapped", "drawn", "painted"):
            marks.append((float(parts[1]), parts[0]))
    seen = {}
    for comm, t in sorted(procs.values(), key=lambda v: v[1]):
        seen[comm] = seen.get(comm, 0) + 1
        marks.append((t, "proc:" + comm + ("" if seen[comm] == 1 else f" #{seen[comm]}")))
    log.seek(0)
    counts = {}
    for line in log:
        m = re.match(r"nim-trace (\S+) (\S{1,15}) (\S+)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        t, who, what, detail = float(m.group(1)), m.group(2), m.group(3), m.group(4) or ""
        if who != os.path.basename(argv[0])[:15]:
            what = f"{who}:{what}"  # a child of the program (the library is preloaded there too)
        if what == "timeline":
            real, data = detail.split(" ", 1)
            page = json.loads(data)
            # performance times are ms after timeOrigin, a wall-clock time.
            base = t - float(real) + page["origin"] / 1000
            for n in page["nav"][:1]:
                for k, v in n.items():
                    if v:
                        marks.append((base + v / 1000, "page:" + k))
            for name, start, end in page["res"]:
                marks.append((base + end / 1000, "page:loaded " + name.rsplit("/", 1)[-1]))
            for name, start in page["paint"] + page["marks"]:
                marks.append((base + start / 1000, "page:" + name))
            continue
        key = what + (" " + detail.rsplit("/", 1)[-1] if detail and what not in ("answer-error",) else "")
        # The same step seen again (a second view, a second call) is numbered.
        counts[key] = counts.get(key, 0) + 1
        marks.append((t, key if counts[key] == 1 else f"{key} #{counts[key]}"))
    return {name: (t - t0) * 1000 for t, name in marks}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nimbrel", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--tools", required=True)
    ap.add_argument("--lib", required=True, help="the startup_trace library")
    ap.add_argument("--runs", type=int, default=5)
    opts = ap.parse_args()
    home = tempfile.mkdtemp(prefix="nim-trace-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), NO_AT_BRIDGE="1")
    programs = [("nimbrel", [opts.nimbrel]), ("bare-flat", [os.path.join(opts.tools, "bare_flat")])]
    if opts.baseline:
        programs.append(("baseline", [opts.baseline]))
    results = {name: [] for name, _ in programs}
    with open("/proc/loadavg") as f:
        load_before = " ".join(f.read().split()[:3])
    for r in range(opts.runs):
        for name, argv in programs[r % len(programs):] + programs[:r % len(programs)]:
            print(f"round {r + 1}/{opts.runs}: {name}", file=sys.stderr, flush=True)
            results[name].append(run_once(argv, env, opts.tools, opts.lib))
    with open("/proc/loadavg") as f:
        load_after = " ".join(f.read().split()[:3])
    print(f"{opts.runs} interleaved runs; load average {load_before} before, {load_after} after")
    for name, runs in results.items():
        steps = {}
        for run in runs:
            for k, v in run.items():
                steps.setdefault(k, []).append(v)
        print(f"\n{name}: ms after exec, median (min-max) over the runs that had the step")
        for k, v in sorted(steps.items(), key=lambda kv: statistics.median(kv[1])):
            print(f"  {statistics.median(v):7.0f} ({min(v):.0f}-{max(v):.0f}) n={len(v)}  {k}")


if __name__ == "__main__":
    main()
