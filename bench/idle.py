"""What a recording costs when the screen barely changes, and when it does:
CPU seconds per recorded second of the `kavrix record` program (and of a
host with eight kavrix_start jobs) beside ffmpeg x11grab + libx264
ultrafast, each with the X server's share, for one or more builds of Kavrix
(a build directory each, of any tree) in the same run.

    /usr/bin/python3 bench/idle.py --tree after=build-bench \
        [--tree before=/work/wt-before/build-bench] --scene PROGRAM \
        --work DIR --out results.json [--seconds 10] [--cases NAME,...]

--scene is bench_x_scene of a build that knows --clock (this tree's). Each
--tree needs cli/kavrix and bench/bench_record_cost built in it; a tree
named by --vfr-only LABEL runs in the --vfr cases alone. Cases
(CASES below):
  idle 1080p30 / 1080p60    a still desktop where a 200x40 clock in the
                            corner changes once a second (x_scene --clock)
  idle ... vfr              the same with --vfr (trees whose
                            `kavrix record --help` lacks it are skipped)
  8 jobs 1080p30            one process with eight kavrix_start jobs of the
                            idle screen (bench_record_cost), beside one job
                            of the same host; dropped slots from the stop
                            reports
  typing 1080p60            xterm running cat on the still desktop, xdotool
                            typing into it about 12 characters a second
  busy 1080p60 / 4K60       the moving picture (x_scene), a 3840x2160 screen
                            for 4K; peak memory (ru_maxrss) of both sides
Every case runs on each core set (KAVRIX_BENCH_SETS, default all,two; the
cores as in measure.py: KAVRIX_BENCH_CPUS, KAVRIX_BENCH_CPUS2). The X
server, the picture, xterm and xdotool run on the same cores as the
recorders (a machine with that many cores); both sides run under taskset.

Per run: the recorder's CPU (user + system, from wait4 of the process), the
X server's CPU over the run from /proc minus what it spends without a
recorder (measured for 3 s before each case's runs: the picture's own
drawing), so "per_s" = (recorder + X server - baseline) / recorded seconds.
ffmpeg runs first, then each tree's kavrix, in the same screen and core
set. A 1 s recording of the idle screen per tree and core set shows what
starting and finishing cost (a share of every run's figure). The refresh guard (a whole read and a whole conversion every 2 s) is
timed by the last tree's bench_frame_stages where it is built: (grab +
convert of a whole frame) / 2 s. bench/report.py prints the table and, with --chart, draws it.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (the helpers of bench/measure.py)

BITRATE_KBPS = measure.BITRATE_KBPS
BASELINE_S = 3.0
REFRESH_MS = 2000  # kDamageRefreshMs in src/record/damage_capture.h
TYPED = ("the quick brown fox jumps over the lazy dog 0123456789 "
         "pack my box with five dozen liquor jugs")
CASES = (
    # name, kind, screen, width, height, fps, vfr, jobs
    ("idle 1080p30", "clock", "1920x1080", 1920, 1080, 30, False, 1),
    ("idle 1080p60", "clock", "1920x1080", 1920, 1080, 60, False, 1),
    ("idle 1080p30 vfr", "clock", "1920x1080", 1920, 1080, 30, True, 1),
    ("idle 1080p60 vfr", "clock", "1920x1080", 1920, 1080, 60, True, 1),
    ("8 jobs 1080p30", "clock", "1920x1080", 1920, 1080, 30, False, 8),
    ("8 jobs 1080p30 vfr", "clock", "1920x1080", 1920, 1080, 30, True, 8),
    ("typing 1080p60", "typing", "1920x1080", 1920, 1080, 60, False, 1),
    ("busy 1080p60", "busy", "1920x1080", 1920, 1080, 60, False, 1),
    ("busy 4K60", "busy", "3840x2160", 3840, 2160, 60, False, 1),
)


def log(text):
    print(f"[idle] {text}", file=sys.stderr, flush=True)


def wait_rusage(p, deadline):
    """wait4 of a child, SIGINT at the deadline and SIGKILL 10 s later:
    (exit code, rusage, what stopped it)."""
    signalled = 0
    stopped = ""
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            return p.returncode, usage, stopped
        now = time.monotonic()
        if signalled == 0 and now > deadline:
            p.send_signal(signal.SIGINT)
            signalled = 1
            stopped = "stopped by SIGINT"
        elif signalled == 1 and now > deadline + 10:
            p.kill()
            signalled = 2
            stopped = "killed"
        time.sleep(0.02)


def knows_vfr(build):
    r = subprocess.run([os.path.join(build, "cli", "kavrix"), "record", "--help"],
                       capture_output=True, text=True)
    return "--vfr" in r.stdout


def tree_commit(build):
    """The commit of the tree a build directory was configured from."""
    source = ""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1].strip()
    except OSError:
        pass
    r = subprocess.run(["git", "-C", source or build, "describe", "--always", "--dirty"],
                       capture_output=True, text=True)
    return {"source": source, "commit": r.stdout.strip()}



def last_report(text):
    """The last JSON object line a program printed; {} when there is none."""
    report = {}
    for line in text.splitlines():
        if line.startswith("{"):
            report = json.loads(line)
    return report

class Screen:
    """An Xvfb of its own with the case's picture on it, pinned to some cores."""

    def __init__(self, work, size, kind, scene):
        self.work = work
        self.kind = kind
        self.server, self.display = measure.start_xvfb(work, size)
        self.env = dict(os.environ, DISPLAY=self.display, TMPDIR=work)
        self.env.pop("XAUTHORITY", None)
        mode = {"clock": ["--clock"], "typing": ["--still"], "busy": []}[kind]
        self.scene = subprocess.Popen([scene] + mode + [self.display], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True, env=self.env)
        if self.scene.stdout.readline().strip() != "ready":
            raise RuntimeError("bench_x_scene did not start")
        self.others = []
        self.typist = None
        if kind == "typing":
            term = subprocess.Popen(["xterm", "-fn", "fixed", "-geometry", "120x45+120+90",
                                     "-e", "cat"], env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.others.append(term)
            wid = ""
            for _ in range(100):
                r = subprocess.run(["xdotool", "search", "--pid", str(term.pid)],
                                   capture_output=True, text=True, env=self.env)
                wid = r.stdout.split()[0] if r.stdout.split() else ""
                if wid:
                    break
                time.sleep(0.1)
            if not wid:
                raise RuntimeError("xterm did not map")
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=self.env, check=False)
            script = ('while :; do xdotool type --delay 80 "$0"; xdotool key Return; done')
            self.typist = subprocess.Popen(["bash", "-c", script, TYPED], env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True)
            self.others.append(self.typist)
            time.sleep(1)
        time.sleep(1.5)  # the clock's first tick is drawn

    def pin(self, cores):
        # The typing loop's xdotool children inherit the loop's cores.
        for pid in [self.server.pid, self.scene.pid] + [p.pid for p in self.others]:
            measure.set_affinity(pid, cores)

    def xvfb_cpu(self):
        return measure.process_cpu_s(self.server.pid)

    def baseline(self):
        c0, t0 = self.xvfb_cpu(), time.monotonic()
        time.sleep(BASELINE_S)
        return (self.xvfb_cpu() - c0) / (time.monotonic() - t0)

    def close(self):
        for p in reversed(self.others + [self.scene, self.server]):
            try:
                os.killpg(p.pid, signal.SIGKILL) if p is self.typist else p.kill()
            except OSError:
                pass
            p.wait()


class Idle:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.trees = {}
        for t in args.tree:
            label, _, build = t.partition("=")
            build = os.path.abspath(build)
            self.trees[label] = dict(tree_commit(build), build=build, vfr=knows_vfr(build),
                                     vfr_only=label in args.vfr_only)
        self.cores = measure.core_sets()

    def path(self, *names):
        return os.path.join(self.work, *names)

    def run(self, cmd, cores, screen, seconds, deadline_s):
        """Runs one recorder: its CPU, the X server's, wall time, peak memory, output."""
        cmd = measure.Bench.pinned(cmd, cores)
        x0, t0 = screen.xvfb_cpu(), time.monotonic()
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=screen.env)
        code, usage, stopped = wait_rusage(p, t0 + deadline_s)
        wall = time.monotonic() - t0
        xvfb = screen.xvfb_cpu() - x0
        out = p.stdout.read().decode(errors="replace")
        err = p.stderr.read().decode(errors="replace").strip()
        p.stdout.close()
        p.stderr.close()
        return {"cpu_s": usage.ru_utime + usage.ru_stime, "cpu_user_s": usage.ru_utime,
                "cpu_sys_s": usage.ru_stime, "maxrss_kb": usage.ru_maxrss, "wall_s": wall,
                "xvfb_cpu_s": xvfb, "exit": code, "stopped": stopped,
                "error": err[-300:] if code != 0 else "", "stdout": out,
                "seconds": seconds}

    @staticmethod
    def settle(run, baseline):
        net = run["cpu_s"] + run["xvfb_cpu_s"] - baseline * run["wall_s"]
        run["xvfb_net_s"] = run["xvfb_cpu_s"] - baseline * run["wall_s"]
        run["per_s"] = net / run["seconds"]
        run["recorder_per_s"] = run["cpu_s"] / run["seconds"]
        return run

    def ffmpeg(self, screen, w, h, fps, seconds, cores, baseline, tag):
        out = self.path(f"ffmpeg-{tag}.mp4")
        progress = self.path(f"ffmpeg-{tag}.progress")
        cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
               "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(fps),
               "-video_size", f"{w}x{h}", "-i", f"{screen.display}+0,0",
               "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", str(seconds),
               "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
               "-b:v", f"{BITRATE_KBPS}k", "-pix_fmt", "yuv420p", "-r", str(fps),
               "-c:a", "aac", "-b:a", "128k", "-shortest", "-progress", progress, out]
        run = self.run(cmd, cores, screen, seconds, max(3 * seconds, seconds + 15))
        prog = measure.last_progress(progress)
        run["frames"] = int(prog.get("frame", 0) or 0)
        run["dup_frames"] = int(prog.get("dup_frames", 0) or 0)
        run["drop_frames"] = int(prog.get("drop_frames", 0) or 0)
        run["probe"] = measure.ffprobe_video(out)
        os.unlink(out)
        return self.settle(run, baseline)

    def kavrix(self, tree, screen, w, h, fps, vfr, seconds, cores, baseline, tag):
        build = self.trees[tree]["build"]
        out = self.path(f"kavrix-{tree}-{tag}.mp4")
        cmd = [os.path.join(build, "cli", "kavrix"), "record", out, "-r", str(fps), "-t",
               str(seconds), "--bitrate", f"{BITRATE_KBPS}k", "--region", f"0,0,{w},{h}",
               "--json"] + (["--vfr"] if vfr else [])
        run = self.run(cmd, cores, screen, seconds, 3 * seconds + 15)
        report = last_report(run.pop("stdout"))
        run["report"] = report
        run["frames"] = report.get("frames")
        run["dropped"] = report.get("dropped_frames")
        run["probe"] = measure.ffprobe_video(out) if os.path.exists(out) else None
        if os.path.exists(out):
            os.unlink(out)
        return self.settle(run, baseline)

    def host(self, tree, screen, w, h, fps, vfr, jobs, seconds, cores, baseline, tag):
        """One process with `jobs` kavrix_start jobs (bench_record_cost)."""
        build = self.trees[tree]["build"]
        out = self.path(f"host-{tree}-{tag}-{jobs}")
        os.makedirs(out, exist_ok=True)
        options = {"fps": fps, "bitrate_kbps": BITRATE_KBPS,
                   "region": {"x": 0, "y": 0, "w": w, "h": h}}
        if vfr:
            options["frame_rate_mode"] = "variable"
        options = json.dumps(options, separators=(",", ":"))
        cmd = [os.path.join(build, "bench", "bench_record_cost"), out, str(seconds), str(jobs),
               options]
        run = self.run(cmd, cores, screen, seconds, 3 * seconds + 15)
        report = last_report(run.pop("stdout"))
        run["jobs"] = jobs
        run["frames"] = report.get("frames")
        run["dropped"] = report.get("dropped")
        run["per_job"] = [{k: j.get(k) for k in ("frames", "dropped", "duration_s")}
                          for j in report.get("per_job", [])]
        subprocess.run(["rm", "-rf", out], check=False)
        return self.settle(run, baseline)

    def case(self, screen, case_row, label, cores):
        name, kind, size, w, h, fps, vfr, jobs = case_row
        seconds = self.args.seconds
        screen.pin(cores)
        time.sleep(0.5)
        baseline = screen.baseline()
        tag = "".join(c if c.isalnum() else "_" for c in f"{name}-{label}")
        entry = {"name": name, "kind": kind, "screen": size, "width": w, "height": h,
                 "fps": fps, "vfr": vfr, "jobs": jobs, "set": label,
                 "cpus": measure.cpu_text(cores), "seconds": seconds,
                 "expected_frames": fps * seconds, "xvfb_baseline_per_s": baseline,
                 "ours": {}}
        log(f"{name}, cores {measure.cpu_text(cores)}: ffmpeg")
        entry["ffmpeg"] = self.ffmpeg(screen, w, h, fps, seconds, cores, baseline, tag)
        time.sleep(1)
        if jobs > 1:
            entry["one_job"] = {}
        for tree, facts in self.trees.items():
            if vfr and not facts["vfr"]:
                entry["ours"][tree] = {"skipped": "no --vfr in this build"}
                continue
            if facts["vfr_only"] and not vfr:
                entry["ours"][tree] = {"skipped": "measured in the --vfr cases only"}
                continue
            log(f"{name}, cores {measure.cpu_text(cores)}: kavrix {tree}")
            if jobs > 1:
                entry["ours"][tree] = self.host(tree, screen, w, h, fps, vfr, jobs, seconds,
                                                cores, baseline, tag)
                time.sleep(1)
                log(f"{name}, cores {measure.cpu_text(cores)}: one job of the host, {tree}")
                entry["one_job"][tree] = self.host(tree, screen, w, h, fps, vfr, 1, seconds,
                                                   cores, baseline, tag)
            else:
                entry["ours"][tree] = self.kavrix(tree, screen, w, h, fps, vfr, seconds, cores,
                                                  baseline, tag)
            time.sleep(1)
        return entry

    def fixed_cost(self, screen):
        """What starting and finishing cost: a 1 s recording of the idle screen,
        of each tree, with --vfr where the tree knows it."""
        for label, cores in self.cores["sets"]:
            screen.pin(cores)
            for tree, facts in self.trees.items():
                log(f"a 1 s recording, cores {measure.cpu_text(cores)}: kavrix {tree}")
                run = self.kavrix(tree, screen, 1920, 1080, 30, facts["vfr"], 1, cores, 0.0,
                                  f"fixed-{label}")
                run.update({"tree": tree, "set": label, "vfr": facts["vfr"]})
                self.fixed.append(run)
                time.sleep(0.5)

    def stages(self, screen, size):
        """The whole read and whole conversion that the refresh guard adds every
        kDamageRefreshMs, timed by the last tree's bench_frame_stages."""
        tree = [t for t, f in self.trees.items() if not f["vfr_only"]][-1]
        program = os.path.join(self.trees[tree]["build"], "bench", "bench_frame_stages")
        if not os.path.exists(program):
            return
        screen.pin(self.cores["all"])
        log(f"stages of a whole {size} frame ({tree}), for the refresh guard")
        w, _, h = size.partition("x")
        (line,) = measure.run_json_lines([program, self.work, "60", "30", f"{w}x{h}"],
                                         env=screen.env)
        period_s = REFRESH_MS / 1000
        line.update({"tree": tree, "screen": size, "refresh_s": period_s,
                     "guard_per_s": (line["grab_ms"] + line["convert_ms"]) / 1e3 / period_s})
        self.guard.append(line)

    def measure(self, names):
        wanted = [c for c in CASES if c[0] in names]
        results = []
        self.guard = []
        self.fixed = []
        # Cases that share a screen run on one server, in the order of CASES.
        groups = []
        for case_row in wanted:
            key = (case_row[2], case_row[1])
            if not groups or groups[-1][0] != key:
                groups.append((key, []))
            groups[-1][1].append(case_row)
        for (size, kind), case_rows in groups:
            if all(s[6] and not any(t["vfr"] for t in self.trees.values()) for s in case_rows):
                for s in case_rows:
                    for label, cores in self.cores["sets"]:
                        results.append({"name": s[0], "kind": kind, "screen": size, "set": label,
                                        "cpus": measure.cpu_text(cores), "vfr": True,
                                        "skipped": "no build knows --vfr"})
                continue
            log(f"screen {size}, {kind}")
            screen = Screen(self.work, size, kind, self.args.scene)
            try:
                for case_row in case_rows:
                    if case_row[6] and not any(t["vfr"] for t in self.trees.values()):
                        for label, cores in self.cores["sets"]:
                            results.append({"name": case_row[0], "kind": kind, "screen": size,
                                            "set": label, "cpus": measure.cpu_text(cores),
                                            "vfr": True, "skipped": "no build knows --vfr"})
                        continue
                    for label, cores in self.cores["sets"]:
                        results.append(self.case(screen, case_row, label, cores))
                if kind == "clock":
                    self.fixed_cost(screen)
                if size not in [g["screen"] for g in self.guard]:
                    self.stages(screen, size)
            finally:
                screen.close()
        return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", action="append", required=True,
                        help="LABEL=BUILD_DIR, in the order to show them")
    parser.add_argument("--vfr-only", action="append", default=[], metavar="LABEL",
                        help="a tree measured in the --vfr cases only")
    parser.add_argument("--scene", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--cases", default=",".join(c[0] for c in CASES))
    args = parser.parse_args()
    if args.seconds == int(args.seconds):
        args.seconds = int(args.seconds)
    names = [n.strip() for n in args.cases.split(",") if n.strip()]
    for n in names:
        if n not in [c[0] for c in CASES]:
            parser.error(f"unknown case {n!r}; choose from {', '.join(c[0] for c in CASES)}")
    bench = Idle(args)
    started = time.monotonic()
    load = os.getloadavg()[0]
    cases = bench.measure(names)
    machine = measure.machine_facts(args.tree[-1].partition("=")[2])
    machine["measure_s"] = time.monotonic() - started
    machine["load"] = [load, os.getloadavg()[0]]
    machine["cores"] = {k: measure.cpu_text(bench.cores[k]) for k in ("allowed", "all", "two", "one")}
    machine["cores"]["server"] = "the measured set"
    machine["note"] = os.environ.get("KAVRIX_BENCH_NOTE", "")
    results = {"machine": machine,
               "idle": {"trees": bench.trees, "seconds": args.seconds,
                        "bitrate_kbps": BITRATE_KBPS, "baseline_s": BASELINE_S,
                        "cases": cases, "guard": bench.guard,
                        "fixed": bench.fixed}}
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
