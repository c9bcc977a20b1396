"""Grabbers beside the bare MIT-SHM grab, from C, Python and Node, of a
still picture, and what grabbers leave behind in their process.

    /usr/bin/python3 bench/grabbers.py --build DIR [--runs 100] [--out FILE]
        [--sizes 1920x1080,3840x2160] [--no-node-install]
    /usr/bin/python3 bench/grabbers.py --report FILE      (the table again)

bench/run grabbers builds what this needs (kavrix, bench_grabbers,
bench_x_scene) and runs it. For each core set (KAVRIX_BENCH_SETS, "all,two":
the cores this process may use, KAVRIX_BENCH_CPUS, and two of them,
KAVRIX_BENCH_CPUS2) and each screen size, ONE Xvfb runs with the picture of
bench_x_scene --still on it, and the X server, the picture and every
measuring program run on that set's cores (taskset). On it, each case is
timed RUNS times (after a few untimed grabs):

  C (bench/bench_grabbers.c): the bare XShmGetImage; kavrix_grabber_grab
    lent BGRA, RGBA and RGB with KAVRIX_GRAB_ALWAYS; grab_into; an unchanged
    screen (flags 0); one-shot open+grab+close; kavrix_screenshot to /dev/shm.
  Python (bindings/python/bench_grab.py, /usr/bin/python3): the bare grab
    through ctypes (the reference of the Python rows); Grabber.grab()
    numpy view, copy=True, order="rgb", unchanged; the one-shot kavrix.grab().
  Node (bench/bench_grab_node.js): the bare grab through koffi (the
    reference of the Node rows); Grabber.grab({always: true}), copy,
    unchanged; node-screenshots' captureImageSync() (and toRawSync()).

Node's modules (koffi from bindings/node's lockfile, node-screenshots) go
into DIR/bench-node. Then, on all cores and the first size, the resource
check: bench_grabbers resources (1,000 grabs; 90 grabbers opened and closed,
10 more on a second Xvfb that is killed while they are open), with the
segments of its pid left after it exits.

Prints one table: case x size, median and p90 ms and the ratio to the bare
grab of the same size and core set timed in the same process, for each set;
the targets are checked in the last column. Results go to --out (JSON). Standard library only.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCREENSHOTS_VERSION = "0.2.8"
RESOURCE_GRABS = 1000
RESOURCE_GRABBERS = 90
RESOURCE_DOOMED = 10
PROGRAM_TIMEOUT_S = 600

# Cases in table order: (key, label).
CASES = (
    ("bare", "C bare XShmGetImage (one connection, one segment)"),
    ("bgra", "C kavrix_grabber_grab BGRA lent, ALWAYS"),
    ("rgba", "C kavrix_grabber_grab RGBA lent, ALWAYS"),
    ("rgb", "C kavrix_grabber_grab RGB lent, ALWAYS"),
    ("into", "C kavrix_grabber_grab_into BGRA buffer, ALWAYS"),
    ("unchanged", "C kavrix_grabber_grab unchanged (flags 0)"),
    ("oneshot", "C open + grab + close"),
    ("bare_oneshot", "C bare once: connect, new segment, grab, release"),
    ("core_oneshot", "C bare once through XGetImage (no segment)"),
    ("screenshot", "C kavrix_screenshot PNG to /dev/shm"),
    ("py_bare", "Py bare XShmGetImage (ctypes, in the same process)"),
    ("py_view", "Py Grabber.grab(always=True).array (view)"),
    ("py_copy", "Py Grabber.grab(copy=True, always=True)"),
    ("py_rgb", "Py Grabber.grab(order='rgb', always=True)"),
    ("py_unchanged", "Py Grabber.grab() unchanged"),
    ("py_oneshot", "Py kavrix.grab(display=...), kept grabber, still"),
    ("py_oneshot_changed", "Py kavrix.grab(display=...), screen repainted"),
    ("py_oneshot_fresh", "Py kavrix.grab(display=...), first in a thread"),
    ("node_bare", "Node bare XShmGetImage (koffi, in the same process)"),
    ("node_grab", "Node Grabber.grab({always: true})"),
    ("node_copy", "Node Grabber.grab({always: true, copy: true})"),
    ("node_unchanged", "Node Grabber.grab() unchanged"),
    ("ns_capture", "Node node-screenshots captureImageSync()"),
    ("ns_raw", "Node node-screenshots capture + toRawSync()"),
)


def target(case, size):
    """(text, check(median, ratio to bare, row)) of a case's target, or None."""
    four_k = size == "3840x2160"
    if case == "bgra":
        return "<= 1.2x bare", lambda ms, r, row: r is not None and r <= 1.2
    if case == "unchanged":
        return ("<= 0.05 ms, 0 reads",
                lambda ms, r, row: ms <= 0.05 and row.get("reads") == 0)
    if case == "py_view":
        return "<= 1.5x bare", lambda ms, r, row: r is not None and r <= 1.5
    if case in ("py_oneshot", "py_oneshot_changed", "py_oneshot_fresh"):
        limit = 20 if four_k else 5
        return f"<= {limit} ms", lambda ms, r, row: ms <= limit
    if case == "node_grab":
        return "<= 2x bare", lambda ms, r, row: r is not None and r <= 2
    return None


def reference(case):
    """The bare grab a case is set against: the one of its own process."""
    if case.startswith("py_"):
        return "py_bare"
    if case.startswith(("node_", "ns_")):
        return "node_bare"
    return "bare"


def ms_text(ms):
    return f"{ms:.4f}" if ms < 0.1 else f"{ms:.3f}"


def ratio_text(r):
    return "-" if r is None else (f"{r:.3f}x" if r < 0.1 else f"{r:.2f}x")


# ---------------------------------------------------------------- cores

# The core lists as bench/measure.py reads and writes them.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import cpu_text, parse_cpus  # noqa: E402


def core_sets():
    allowed = sorted(os.sched_getaffinity(0))
    cpus = parse_cpus(os.environ.get("KAVRIX_BENCH_CPUS")) or allowed
    cpus2 = parse_cpus(os.environ.get("KAVRIX_BENCH_CPUS2")) or cpus[:2]
    names = [n.strip() for n in os.environ.get("KAVRIX_BENCH_SETS", "all,two").split(",")]
    return [(n, {"all": cpus, "two": cpus2}[n]) for n in names if n]


def on_cores(cores, argv):
    return ["taskset", "-c", cpu_text(cores)] + argv


# ---------------------------------------------------------------- servers

class Screen:
    """One Xvfb of the given size on a free display, on the given cores, with
    the still picture on it (unless picture=False)."""

    def __init__(self, build, work, size, cores, picture=True):
        self.build, self.work, self.size, self.cores = build, work, size, cores
        self.picture = picture
        self.xvfb = self.scene = None
        self.name = None

    def __enter__(self):
        fd_path = os.path.join(self.work, "displayfd")
        for n in range(150 + os.getpid() % 100, 1000):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            with open(fd_path, "w") as fd_file, open(os.path.join(self.work, "xvfb.log"), "w") as log:
                fd = fd_file.fileno()
                self.xvfb = subprocess.Popen(
                    on_cores(self.cores, ["Xvfb", f":{n}", "-displayfd", str(fd), "-screen", "0",
                                          f"{self.size}x24", "-nolisten", "tcp", "-noreset"]),
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(fd,))
            for _ in range(100):
                with open(fd_path) as f:
                    text = f.read().strip()
                if text or self.xvfb.poll() is not None:
                    break
                time.sleep(0.1)
            if text and self.xvfb.poll() is None:
                self.name = f":{text.splitlines()[0]}"
                break
            self._stop_xvfb()
        if not self.name:
            raise RuntimeError("Xvfb did not start")
        if self.picture:
            out = open(os.path.join(self.work, "scene.out"), "w+")
            self.scene = subprocess.Popen(
                on_cores(self.cores, [os.path.join(self.build, "bench", "bench_x_scene"),
                                      "--still", self.name]),
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            for _ in range(200):
                out.seek(0)
                if "ready" in out.read() or self.scene.poll() is not None:
                    break
                time.sleep(0.05)
            out.seek(0)
            if "ready" not in out.read():
                raise RuntimeError("the still picture did not start")
            out.close()
        return self

    def kill(self):
        """Ends the server at once (SIGKILL), as a crash would."""
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.send_signal(signal.SIGKILL)
            self.xvfb.wait()

    def _stop_xvfb(self):
        if self.xvfb:
            if self.xvfb.poll() is None:
                self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
        self.xvfb = None

    def __exit__(self, *exc):
        if self.scene:
            if self.scene.poll() is None:
                self.scene.terminate()
            self.scene.wait()
            self.scene = None
        self._stop_xvfb()


# ---------------------------------------------------------------- programs

def json_lines(text):
    rows = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                rows.append(json.loads(line))
            except ValueError:
                pass
    return rows


def run_cases(argv, env, what):
    """The JSON lines of a measuring program, or one error row."""
    try:
        p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=PROGRAM_TIMEOUT_S)
    except (OSError, subprocess.TimeoutExpired) as e:
        return [{"case": what, "error": str(e)}]
    rows = json_lines(p.stdout)
    if p.returncode != 0:
        tail = (p.stderr.strip().splitlines() or [""])[-1][:200]
        rows.append({"case": what, "error": f"exit {p.returncode}: {tail}"})
    return rows


def node_modules(build, install):
    """NODE_PATH for the Node cases: koffi (bindings/node's lockfile) and
    node-screenshots, installed into BUILD/bench-node; None without npm."""
    npm = shutil.which("npm")
    if not shutil.which("node") or not npm:
        return None
    base = os.path.join(build, "bench-node")
    koffi_dir = os.path.join(base, "koffi")
    shots_dir = os.path.join(base, "screenshots")
    if install:
        lock = os.path.join(ROOT, "bindings", "node", "package-lock.json")
        have = os.path.join(koffi_dir, "package-lock.json")
        if not (os.path.exists(have) and open(have).read() == open(lock).read()
                and os.path.isdir(os.path.join(koffi_dir, "node_modules", "koffi"))):
            os.makedirs(koffi_dir, exist_ok=True)
            for name in ("package.json", "package-lock.json"):
                shutil.copy(os.path.join(ROOT, "bindings", "node", name), koffi_dir)
            subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--omit=dev"], cwd=koffi_dir,
                           stdout=subprocess.DEVNULL, check=False)
        if not os.path.isdir(os.path.join(shots_dir, "node_modules", "node-screenshots")):
            os.makedirs(shots_dir, exist_ok=True)
            with open(os.path.join(shots_dir, "package.json"), "w") as f:
                f.write('{"private": true}\n')
            subprocess.run([npm, "install", "--no-audit", "--no-fund",
                            f"node-screenshots@{SCREENSHOTS_VERSION}"], cwd=shots_dir,
                           stdout=subprocess.DEVNULL, check=False)
    return ":".join(os.path.join(d, "node_modules") for d in (koffi_dir, shots_dir))


def library_path(build):
    for name in ("libkavrix.so.1", "libkavrix.so"):
        path = os.path.join(build, name)
        if os.path.exists(path):
            return path
    raise RuntimeError(f"no libkavrix in {build}")


def measure_screen(build, screen, cores, runs, env, node_path):
    rows = run_cases(on_cores(cores, [os.path.join(build, "bench", "bench_grabbers"), "times",
                                      screen.name, str(runs)]), env, "C")
    rows += run_cases(on_cores(cores, ["/usr/bin/python3",
                                       os.path.join(ROOT, "bindings", "python", "bench_grab.py"),
                                       "--display", screen.name, "--runs", str(runs), "--json"]),
                      env, "py")
    if node_path:
        node_env = dict(env, NODE_PATH=node_path)
        rows += run_cases(on_cores(cores, ["node", os.path.join(ROOT, "bench", "bench_grab_node.js"),
                                           screen.name, str(runs)]), node_env, "node")
    else:
        rows.append({"case": "node", "error": "node or npm not found"})
    return rows


def shm_of(pid):
    n = 0
    try:
        with open("/proc/sysvipc/shm") as f:
            next(f)
            for line in f:
                parts = line.split()
                if len(parts) > 4 and int(parts[4]) == pid:
                    n += 1
    except OSError:
        return None
    return n


def resource_check(build, work, size, cores, env):
    with Screen(build, work, size, cores) as screen, \
            Screen(build, tempfile.mkdtemp(dir=work), "1280x720", cores, picture=False) as doomed:
        p = subprocess.Popen(
            on_cores(cores, [os.path.join(build, "bench", "bench_grabbers"), "resources",
                             screen.name, doomed.name, str(RESOURCE_GRABS), str(RESOURCE_GRABBERS),
                             str(RESOURCE_DOOMED)]),
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        phases = []
        for line in p.stdout:
            row = json_lines(line)
            if not row:
                continue
            if row[0].get("phase") == "kill_me":
                doomed.kill()
                p.stdin.write("killed\n")
                p.stdin.flush()
                continue
            phases.append(row[0])
        code = p.wait()
        return {"phases": phases, "exit": code, "segments_left_after_exit": shm_of(p.pid),
                "grabs": RESOURCE_GRABS, "grabbers": RESOURCE_GRABBERS,
                "doomed": RESOURCE_DOOMED, "cpus": cpu_text(cores)}


# ---------------------------------------------------------------- table

def stats(ms):
    ms = sorted(ms)
    p90 = ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]
    return statistics.median(ms), p90


def print_report(res, out=sys.stdout):
    m = res["machine"]
    out.write(f"Kavrix grabbers  {m['date']}\n")
    out.write(f"  nproc {m['nproc']}  cpu {m['cpu']}  kernel {m['kernel']}  commit {m['commit']}"
              f"  load {m['load'][0]:.2f} before, {m['load'][1]:.2f} after\n")
    out.write(f"  Xvfb depth 24 with a still picture (bench_x_scene --still); {res['runs']} timed "
              "grabs a case after 3 untimed; one server per size and core set, the server, the "
              "picture and the measuring programs all on the set's cores (taskset)\n")
    sets = [s["name"] for s in res["sets"]]
    out.write("  sets: " + "; ".join(f"{s['name']} = cores {s['cpus']}" for s in res["sets"])
              + "\n")
    out.write("  x bare = median / the median of the bare grab (one connection, one kept MIT-SHM "
              "segment, XShmGetImage) timed in turns with it in the same process: C's for C, "
              "the ctypes one for Python, the koffi one for Node\n\n")
    by = {}
    notes = []
    for st in res["sets"]:
        for sz in st["sizes"]:
            for row in sz["rows"]:
                key = (st["name"], sz["size"], row["case"])
                by[key] = row
                if "error" in row:
                    notes.append(f"{st['name']} {sz['size']} {row['case']}: {row['error']}")
    header = ["case", "size"]
    for s in sets:
        header += [f"{s} median ms", f"{s} p90 ms", f"{s} x bare"]
    header += ["target"]
    rows = []
    sizes = res["sizes"]
    for size in sizes:
        for case, label in CASES:
            line = [label, size]
            verdicts = []
            present = False
            for s in sets:
                row = by.get((s, size, case))
                bare = by.get((s, size, reference(case)))
                if not bare or "ms" not in bare:
                    bare = by.get((s, size, "bare"))
                if not row or "ms" not in row:
                    line += ["-", "-", "-"]
                    continue
                present = True
                med, p90 = stats(row["ms"])
                ratio = None
                if bare and "ms" in bare:
                    ratio = med / stats(bare["ms"])[0]
                line += [ms_text(med), ms_text(p90), ratio_text(ratio)]
                t = target(case, size)
                if t:
                    verdicts.append(f"{s} {'ok' if t[1](med, ratio, row) else 'MISSED'}")
            if not present:
                continue
            t = target(case, size)
            line.append(f"{t[0]}: {', '.join(verdicts)}" if t else "")
            rows.append(line)
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]

    def fmt(r):
        return "| " + " | ".join(str(v).ljust(w) for v, w in zip(r, widths)) + " |"

    out.write(fmt(header) + "\n")
    out.write("|" + "|".join("-" * (w + 2) for w in widths) + "|\n")
    for r in rows:
        out.write(fmt(r) + "\n")
    out.write("\n")
    for st in res["sets"]:
        for sz in st["sizes"]:
            for row in sz["rows"]:
                where = f"{st['name']} {sz['size']}"
                if row["case"] == "check" and "differing_pixels" in row:
                    notes.append(f"{where}: grabber frame vs bare grab: {row['differing_pixels']} "
                                 f"pixels differ ({row['width']}x{row['height']})")
                elif row["case"] == "unchanged" and "reads" in row:
                    notes.append(f"{where}: unchanged grabs read the server {row['reads']} times "
                                 f"in {len(row['ms'])} (info \"reads\"), {row['changed_frames']} "
                                 f"frames said changed, damage {row['damage']}")
                elif row["case"] == "bgra" and "method" in row:
                    notes.append(f"{where}: grabber method {row['method']}, "
                                 f"from_screen {row['from_screen']}")
                elif row["case"] in ("ns_capture", "node_grab") and "width" in row:
                    notes.append(f"{where}: {row['case']} gave {row['width']}x{row['height']}")
    for n in notes:
        out.write(f"  {n}\n")
    rc = res.get("resources")
    if rc:
        out.write(f"\nResources (bench_grabbers resources, cores {rc['cpus']}, exit {rc['exit']}): "
                  "shm attached (maps) / shm created by this pid / shm in the system / fds / "
                  "threads\n")
        labels = {
            "start": "at the start",
            "grabs_open": f"after {rc['grabs']} grabs, grabber open",
            "grabs_closed": f"after {rc['grabs']} grabs, grabber closed",
            "grabbers": f"after {rc['grabbers']} grabbers opened, grabbed, closed",
            "doomed_open": f"{rc['doomed']} grabbers open on a second server",
            "doomed_lost": "that server killed, each grabbed again",
            "doomed_closed": "and closed",
        }
        for p in rc["phases"]:
            extra = ""
            if p["phase"] == "doomed_closed":
                extra = (f"  (grabs after the kill: {p['server_lost']} KAVRIX_E_SERVER_LOST, "
                         f"{p['grabbed']} succeeded, {p['other_codes']} other"
                         + (f" (code {p['other_code']})" if p["other_codes"] else "")
                         + f"; {p['close_failures']} closes failed)")
            fails = f"  [{p['failures']} of {p['runs']} failed]" if p["failures"] else ""
            out.write(f"  {labels.get(p['phase'], p['phase']):48} {p['shm_attached']} / "
                      f"{p['shm_created']} / {p['shm_system']} / {p['fds']} / {p['threads']}"
                      f"{fails}{extra}\n")
        out.write(f"  segments of its pid left after it exited: "
                  f"{rc['segments_left_after_exit']}\n")


# ---------------------------------------------------------------- main

def machine(build):
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    return {"date": datetime.datetime.now().isoformat(timespec="seconds"), "nproc": os.cpu_count(),
            "cpu": cpu, "kernel": platform.release(), "commit": commit,
            "load": [os.getloadavg()[0], 0.0], "build": build}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--out")
    parser.add_argument("--report", help="print the table of a results file")
    parser.add_argument("--no-node-install", action="store_true")
    parser.add_argument("--no-resources", action="store_true")
    args = parser.parse_args()
    if args.report:
        with open(args.report) as f:
            print_report(json.load(f))
        return
    build = os.path.abspath(args.build)
    runs = max(60, args.runs)
    sizes = [s for s in args.sizes.split(",") if s]
    res = {"machine": machine(build), "runs": runs, "sizes": sizes, "sets": []}
    env = dict(os.environ, KAVRIX_LIBRARY=library_path(build))
    env.pop("XAUTHORITY", None)
    node_path = node_modules(build, not args.no_node_install)
    work = tempfile.mkdtemp(prefix="kavrix-bench-grabbers-",
                            dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    started = time.time()
    try:
        for name, cores in core_sets():
            st = {"name": name, "cpus": cpu_text(cores), "sizes": []}
            for size in sizes:
                with Screen(build, work, size, cores) as screen:
                    rows = measure_screen(build, screen, cores, runs, dict(env, DISPLAY=screen.name),
                                          node_path)
                st["sizes"].append({"size": size, "rows": rows})
                print(f"grabbers: {name} {size} measured", file=sys.stderr, flush=True)
            res["sets"].append(st)
        if not args.no_resources:
            res["resources"] = resource_check(build, work, sizes[0], core_sets()[0][1], env)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    res["machine"]["load"][1] = os.getloadavg()[0]
    res["machine"]["measure_s"] = time.time() - started
    out = args.out or os.path.join(build, "bench-results",
                                   "grabbers-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
                                   + ".json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        json.dump(res, f, indent=1)
    print_report(res)
    print(f"\nresults: {out}; measured in {res['machine']['measure_s']:.0f} s")


if __name__ == "__main__":
    main()
