#!/usr/bin/python3
"""Memory, CPU and start-up time of the program beside two peers; not a test.

Run it through bench_footprint.sh, which gives it an X server and a D-Bus session of its
own. For each of --runs rounds it runs, in an order that turns with each round:

  nimbrel --hidden   PSS and private dirty memory 6 s after start; from 15 s on, CPU and
                     wake-ups over --cpu-seconds, hidden; then a tray click (the icon's
                     Activate over D-Bus) -> settings window mapped and painted, a click that
                     hides it, and again a click -> painted for a later show
  nimbrel            exec -> settings window mapped, first pixels and painted (bench_window);
                     PSS 8 s after exec (3 s after the paint if that is later); CPU over
                     --cpu-seconds with the window open and idle; then 20 read presses
                     into a target field (stub translation server on loopback), PSS again
  bare-flat          the engine's floor (tools/bare_flat.c: one window, one web view, a
                     three-line page, drawn flat): the same figures but the presses; SIGUSR1
                     stands for the tray click
  goldendict, dialect (where installed)
                     exec -> mapped and painted; PSS as above; CPU open and idle;
                     the window unmapped, then CPU hidden

PSS is summed over the process and all its descendants (web and network processes
included), from /proc/PID/smaps_rollup; CPU is user + system time of the same tree.
Wake-ups are the context switches of the program's own process (all its threads).
It prints median, min and max of each figure, the ratio of each build's median to
bare-flat's and of ours to each peer's. The hotkey latencies are bench_latency's.

  --runs N (10)  --cpu-seconds S (30)  --presses N (20)  --long N (0: a further run of
  N mixed read and write presses, started hidden; PSS and private dirty memory per
  process after 20, 100, 250 and N, for the baseline too, and the web process's growth
  per press past the first 100)  --baseline PATH (another
  build, run like nimbrel in the same rounds, e.g. main's before a change)

PSS shares out library pages among all processes that map them: runs beside other
WebKit programs (another benchmark, a test) read lower. Compare builds in the same rounds.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_mb(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def pss_by_process(pid):
    """PSS and private dirty memory in MB per process of the tree, keyed by its name. PSS
    shares out the pages of libraries that other processes map too, so it falls when others
    start; private dirty memory is what this process alone has written."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                fields = dict((line.split()[0], int(line.split()[1])) for line in f if line.endswith("kB\n"))
        except OSError:
            continue
        pss, dirty = out.get(name, (0, 0))
        out[name] = (pss + fields.get("Pss:", 0) / 1024, dirty + fields.get("Private_Dirty:", 0) / 1024)
    return out


def pss_text(pid):
    parts = pss_by_process(pid)
    total = sum(v[0] for v in parts.values())
    dirty = sum(v[1] for v in parts.values())
    return (f"PSS {total:.0f} MB, private dirty {dirty:.0f} MB (" +
            ", ".join(f"{n} {v[0]:.0f}/{v[1]:.0f}" for n, v in sorted(parts.items())) + ")")


def cpu_ticks(pids):
    out = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[p] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return out


def wakeups(pid):
    """Context switches per thread of the process."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/status") as f:
                out[t] = sum(int(line.split()[1]) for line in f
                             if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return out


def cpu_over(pid, seconds):
    """CPU ms of the tree and wake-ups of the process itself over `seconds`."""
    before = cpu_ticks(tree(pid))
    w0 = wakeups(pid)
    time.sleep(seconds)
    after = cpu_ticks(tree(pid))
    used = sum(t - before.get(p, 0) for p, t in after.items())
    # Threads that ended in between take their count with them: only those alive throughout.
    woke = sum(n - w0[t] for t, n in wakeups(pid).items() if t in w0)
    return used * 1000 / TICK, woke


def end(proc):
    if proc is None or proc.poll() is not None:
        return
    pids = tree(proc.pid)
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except OSError:
            pass
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        for p in tree(proc.pid):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        proc.wait()


def wait_for(cond, limit, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def settle(t0, painted_ms):
    """Until 8 s after exec, and at least 3 s after the window was painted."""
    at = max(8.0, (painted_ms or 0) / 1000 + 3)
    time.sleep(max(0.0, at - (time.monotonic() - t0)))


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.tools = opts.tools
        self.dir = tempfile.mkdtemp(prefix="nim-footprint-")
        self.results = {}  # (program, figure) -> [values]
        self.stubs = {}  # name -> process; each serves its own folder of answers and requests

    def note(self, program, figure, value):
        if value is not None:
            self.results.setdefault((program, figure), []).append(value)

    # ---- the stub translation server and the target field -----------------------------

    def start_stub(self, name, answers):
        end(self.stubs.pop(name, None))
        folder = os.path.join(self.dir, "stub-" + name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with open(os.path.join(folder, "answers.json"), "w") as f:
            json.dump(answers, f)
        stub = subprocess.Popen([sys.executable, os.path.join(HERE, "http_stub.py"), "--dir", folder],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.stubs[name] = stub
        return int(stub.stdout.readline())

    def start_stubs(self, presses):
        """The translation and the Gemini servers, apart: a write that falls back to its second
        model takes a further answer, which would put a shared list of answers out of step."""
        read = self.start_stub("translate", [{"status": 200, "body": '[[["Bonjour","Hola"]]]'}] * (presses + 10))
        write = self.start_stub("gemini", [
            {"status": 200, "body": json.dumps({"candidates": [{"content": {"parts": [{"text": f"Texto {i}"}]}}]})}
            for i in range(presses + 10)])
        return read, write

    def end_stubs(self):
        for stub in self.stubs.values():
            end(stub)
        self.stubs = {}

    def requests(self):
        return sum(1 for name in self.stubs for n in os.listdir(os.path.join(self.dir, "stub-" + name))
                   if n.startswith("request-") and n.endswith(".txt"))

    def nimbrel_env(self, ports):
        read_port, write_port = ports
        home = os.path.join(self.dir, "home")
        shutil.rmtree(home, ignore_errors=True)
        cfg = os.path.join(home, "config", "app.nimbrel")
        os.makedirs(cfg)
        with open(os.path.join(cfg, "settings.json"), "w") as f:
            json.dump({"api_key": "bench-key", "target_lang": "Español", "tone": "neutro", "read_lang": "Francés",
                       "hotkey_write": "ctrl+alt+t", "hotkey_read": "ctrl+alt+s", "enabled": True}, f)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   NIMBREL_TRANSLATE_URL=f"http://127.0.0.1:{read_port}",
                   NIMBREL_GEMINI_URL=f"http://127.0.0.1:{write_port}",
                   no_proxy="127.0.0.1,localhost")
        return env

    def presses(self, count, write_every=0):
        """`count` hotkey presses into a target field; every `write_every`-th is a write."""
        field = os.path.join(self.dir, "field.txt")
        if os.path.exists(field):
            os.unlink(field)
        target = subprocess.Popen([os.path.join(self.tools, "nim_target_app"), "--out", field, "--entry",
                                   "--title", "nim-footprint-target", "--text", "Hola", "--select", "0:-1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_for(lambda: os.path.exists(field), 10):
                raise RuntimeError("the target field did not come up")
            done = 0
            for i in range(count):
                write = write_every and i % write_every == write_every - 1
                seen = self.requests()
                subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+alt+t" if write else "ctrl+alt+s"],
                               check=False)
                if wait_for(lambda: self.requests() > seen, 10, 0.02):
                    done += 1
                # The flow ends after its answer (the tooltip shown, the text pasted).
                time.sleep(0.9 if write else 0.3)
                if write:
                    subprocess.run(["xdotool", "key", "ctrl+a"], check=False)
            return done
        finally:
            end(target)

    # ---- one program ----------------------------------------------------------------

    def watched(self, act):
        """Runs act() under bench_window: what act gave, then mapped, first-pixels and painted
        ms after act began, and the window's id."""
        watch = subprocess.Popen([os.path.join(self.tools, "bench_window")],
                                 stdout=subprocess.PIPE, text=True)
        if watch.stdout.readline().strip() != "ready":
            raise RuntimeError("bench_window did not start")
        t0 = time.monotonic()
        proc = act()
        deadline = time.monotonic() + 60
        while watch.poll() is None and time.monotonic() < deadline:
            if isinstance(proc, subprocess.Popen) and proc.poll() is not None:
                # it ended without a window (Dialect does offline)
                print(f"{proc.args[0]} ended with status {proc.returncode}", file=sys.stderr)
                break
            time.sleep(0.05)
        if watch.poll() is None:
            watch.kill()
        out, _ = watch.communicate()
        times, xid = {}, None
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("mapped", "drawn", "painted") and parts[1] != "none":
                times[parts[0]] = (float(parts[1]) - t0) * 1000
                if parts[0] == "mapped":
                    xid = parts[2]
        return proc, t0, times.get("mapped"), times.get("drawn"), times.get("painted"), xid

    def watched_start(self, argv, env):
        """Starts argv under bench_window: the process, t0, mapped, first-pixels and painted ms."""
        return self.watched(lambda: subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.DEVNULL, start_new_session=True))

    def hidden_figures(self, name, proc, t0, toggle):
        """A program started hidden: PSS and private dirty memory at 6 s, CPU and wake-ups from
        15 s on, then toggle() (a tray click) -> painted for the first show, and again for a
        later show after a hide."""
        time.sleep(max(0.0, 6 - (time.monotonic() - t0)))
        self.note(name, "pss_hidden", pss_mb(proc.pid))
        parts = pss_by_process(proc.pid)
        self.note(name, "dirty_hidden", sum(v[1] for v in parts.values()))
        self.note(name, "dirty_web_hidden", parts.get("WebKitWebProces", (0, None))[1])
        time.sleep(max(0.0, 15 - (time.monotonic() - t0)))  # past the start-up work
        cpu, wake = cpu_over(proc.pid, self.opts.cpu_seconds)
        self.note(name, "cpu_hidden", cpu)
        self.note(name, "wakeups_hidden", wake)
        for show in ("first", "later"):
            _, _, mapped, _, painted, _ = self.watched(toggle)
            self.note(name, f"click_mapped_{show}", mapped)
            self.note(name, f"click_painted_{show}", painted)
            toggle()  # hides it again
            time.sleep(1)

    def shown(self, name, proc, t0, mapped, drawn, painted):
        """The figures of a program whose window has come up: start-up, PSS, CPU while idle."""
        self.note(name, "mapped", mapped)
        self.note(name, "drawn", drawn)
        self.note(name, "painted", painted)
        settle(t0, painted)
        self.note(name, "pss_shown", pss_mb(proc.pid))
        cpu, _ = cpu_over(proc.pid, self.opts.cpu_seconds)
        self.note(name, "cpu_shown", cpu)

    def run_nimbrel(self, name, program):
        env = self.nimbrel_env(self.start_stubs(self.opts.presses))
        # Hidden start; the tray icon's left click (Activate) shows and hides the window.
        t0 = time.monotonic()
        proc = subprocess.Popen([program, "--hidden"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

        def click():
            subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest=org.kde.StatusNotifierItem-{proc.pid}-1",
                            "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "int32:0", "int32:0"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

        try:
            self.hidden_figures(name, proc, t0, click)
        finally:
            end(proc)
        # Plain start: the settings window shows.
        proc, t0, mapped, drawn, painted, _ = self.watched_start([program], env)
        try:
            self.shown(name, proc, t0, mapped, drawn, painted)
            done = self.presses(self.opts.presses)
            if done == self.opts.presses:
                time.sleep(2)
                self.note(name, "pss_presses", pss_mb(proc.pid))
                print(f"{name}: after {done} presses {pss_text(proc.pid)}", file=sys.stderr, flush=True)
            else:
                print(f"{name}: {done} of {self.opts.presses} presses reached the server", file=sys.stderr)
        finally:
            end(proc)

    def run_floor(self, name, program):
        """bare-flat, the engine's floor: the same figures as ours but for the presses."""
        env = dict(os.environ, HOME=os.path.join(self.dir, "floor"))
        os.makedirs(env["HOME"], exist_ok=True)
        t0 = time.monotonic()
        proc = subprocess.Popen([program, "--hidden"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.hidden_figures(name, proc, t0, lambda: os.kill(proc.pid, signal.SIGUSR1))
        finally:
            end(proc)
        proc, t0, mapped, drawn, painted, _ = self.watched_start([program], env)
        try:
            self.shown(name, proc, t0, mapped, drawn, painted)
        finally:
            end(proc)

    def run_peer(self, name, argv):
        home = os.path.join(self.dir, "peer-" + name)
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
        proc, t0, mapped, drawn, painted, xid = self.watched_start(argv, env)
        try:
            if mapped is None:  # no window: nothing here compares (Dialect offline)
                return
            self.shown(name, proc, t0, mapped, drawn, painted)
            if xid:
                subprocess.run(["xdotool", "windowunmap", xid], check=False)
                time.sleep(2)
                cpu, wake = cpu_over(proc.pid, self.opts.cpu_seconds)
                self.note(name, "cpu_hidden", cpu)
                self.note(name, "wakeups_hidden", wake)
        finally:
            end(proc)

    def run_long(self, name, program, count):
        """PSS after 20 and after `count` mixed presses (every fourth a write), per process."""
        env = self.nimbrel_env(self.start_stubs(count))
        proc = subprocess.Popen([program, "--hidden"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            time.sleep(6)
            print(f"{name} long session: at start {pss_text(proc.pid)}", flush=True)
            done, at, web = 0, 0, {}
            for mark in sorted({m for m in (20, 100, 250, count) if m <= count}):
                done += self.presses(mark - at, write_every=4)
                at = mark
                time.sleep(2)
                web[at] = pss_by_process(proc.pid).get("WebKitWebProces", (0, 0))[1]
                print(f"{name} long session: after {at} presses ({done} reached the server) "
                      f"{pss_text(proc.pid)}", flush=True)
            if 100 in web and count > 100:
                per = (web[count] - web[100]) * 1024 / (count - 100)
                print(f"{name} long session: web process private dirty {web[100]:.1f} MB after 100 presses, "
                      f"{web[count]:.1f} MB after {count}: {per:+.1f} kB per press past the first 100", flush=True)
        finally:
            end(proc)

    # ---- the table ----------------------------------------------------------------------

    def table(self, programs):
        per = f"{self.opts.cpu_seconds:g} s"
        rows = [("mapped", "exec -> window mapped (ms)"), ("drawn", "exec -> first pixels (ms)"),
                ("painted", "exec -> window painted, still (ms)"),
                ("click_mapped_first", "hidden, first tray click -> mapped (ms)"),
                ("click_painted_first", "hidden, first tray click -> painted (ms)"),
                ("click_painted_later", "later tray click -> painted (ms)"),
                ("dirty_hidden", "private dirty memory of the tree, hidden (MB)"),
                ("dirty_web_hidden", "  of it the web process (MB)"),
                ("pss_hidden", "PSS, started hidden (MB)"), ("pss_shown", "PSS, settings window shown (MB)"),
                ("pss_presses", f"PSS, after {self.opts.presses} read presses (MB)"),
                ("cpu_hidden", f"CPU hidden, % of a core over {per}"),
                ("cpu_shown", f"CPU open and idle, % of a core over {per}"),
                ("wakeups_hidden", f"wake-ups per {per}, hidden (own process)")]
        scale = {"cpu_hidden": 100 / (self.opts.cpu_seconds * 1000), "cpu_shown": 100 / (self.opts.cpu_seconds * 1000)}
        # Every build against the floor, then ours against each other program.
        ratios = [(p, "bare-flat") for p in programs if p not in ("bare-flat",)]
        ratios += [("nimbrel", p) for p in programs if p not in ("nimbrel", "bare-flat")]
        head = ["figure"] + [f"{p} median (min-max)" for p in programs] + [f"{a} / {b}" for a, b in ratios]
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for key, label in rows:
            cells, medians = [label], {}
            for p in programs:
                v = [x * scale.get(key, 1) for x in self.results.get((p, key), [])]
                if v:
                    medians[p] = statistics.median(v)
                    digits = 2 if key in scale else 0 if medians[p] >= 20 else 1
                    cells.append(f"{medians[p]:.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f}) n={len(v)}")
                else:
                    cells.append("-")
            for a, b in ratios:
                ours, theirs = medians.get(a), medians.get(b)
                cells.append(f"{ours / theirs:.2f}" if ours is not None and theirs else "-")
            print("| " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nimbrel", required=True)
    ap.add_argument("--baseline", help="another build of the program, run as a further program \"baseline\"")
    ap.add_argument("--tools", required=True, help="folder of bench_window and nim_target_app")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--cpu-seconds", type=float, default=30)
    ap.add_argument("--presses", type=int, default=20)
    ap.add_argument("--long", type=int, default=0)
    ap.add_argument("--peers", default="goldendict,dialect")
    opts = ap.parse_args()
    os.environ["NO_AT_BRIDGE"] = "1"
    bench = Bench(opts)
    peers = [p for p in opts.peers.split(",") if p and shutil.which(p)]
    floor = os.path.join(opts.tools, "bare_flat")
    programs = ["nimbrel", "bare-flat"] + (["baseline"] if opts.baseline else []) + peers
    started = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    with open("/proc/loadavg") as f:
        load_before = " ".join(f.read().split()[:3])
    try:
        for r in range(opts.runs):
            order = programs[r % len(programs):] + programs[:r % len(programs)]
            for p in order:
                print(f"round {r + 1}/{opts.runs}: {p}", file=sys.stderr, flush=True)
                if p == "nimbrel":
                    bench.run_nimbrel(p, opts.nimbrel)
                elif p == "bare-flat":
                    bench.run_floor(p, floor)
                elif p == "baseline":
                    bench.run_nimbrel(p, opts.baseline)
                else:
                    bench.run_peer(p, [shutil.which(p)])
        if opts.long:
            bench.run_long("nimbrel", opts.nimbrel, opts.long)
            if opts.baseline:
                bench.run_long("baseline", opts.baseline, opts.long)
    finally:
        bench.end_stubs()
        shutil.rmtree(bench.dir, ignore_errors=True)
    with open("/proc/loadavg") as f:
        load_after = " ".join(f.read().split()[:3])
    print(f"{opts.runs} interleaved runs from {started}; load average {load_before} before, {load_after} after "
          f"({os.cpu_count()} cores); --cpu-seconds {opts.cpu_seconds:g}")
    bench.table(programs)


if __name__ == "__main__":
    main()
