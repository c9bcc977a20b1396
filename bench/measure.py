"""Runs the measurements of bench/run and writes them into one JSON file.

    /usr/bin/python3 bench/measure.py --build DIR --work DIR --xvfb-pid PID \
        [--scene-pid PID] --out results.json [--seconds 10] [--seconds-4k 5] \
        [--memory-seconds 30] [SECTION ...]

SECTION: png, shot, record, stages, memory, formats, record4k, jobs8,
overload, leaks, stages4k
(default all). Expects DISPLAY to name the benchmark's own Xvfb server, with
bench_x_scene painting on it. An existing results file is extended, so that
sections measured on different screens land in one file. Standard library
only; bench/report.py prints the table.

Core sets (taskset lists such as "10-14" or "0,1"), for both sides alike:
  KAVRIX_BENCH_CPUS   the machine's cores (default: all this process may use)
  KAVRIX_BENCH_CPUS2  two cores (default: the first two of KAVRIX_BENCH_CPUS)
  KAVRIX_BENCH_CPU1   one core, for the overloaded case (default: the first)
  KAVRIX_BENCH_SETS   which sets shot, record4k and jobs8 run on: "all,two"
  KAVRIX_BENCH_XCPUS  cores for Xvfb and the moving picture (default: for
                      each set, the allowed cores outside it, or all allowed
                      cores when none is left)
"""

import argparse
import datetime
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time

SECTIONS = ("png", "shot", "record", "stages", "memory", "formats", "record4k", "jobs8",
            "overload", "leaks", "stages4k")
BITRATE_KBPS = 8000  # the recorder's default, passed to both sides
SHOT_RUNS = 15
SHOT_WARMUP = 2
SHOT_REPETITIONS = 25
PNG_REPETITIONS = 10
STAGE_FRAMES = 120
RECORD_CASES = (
    # name, width, height, fps, jobs
    ("1280x720@30", 1280, 720, 30, 1),
    ("1280x720@60", 1280, 720, 60, 1),
    ("1920x1080@30", 1920, 1080, 30, 1),
    ("1920x1080@60", 1920, 1080, 60, 1),
    ("8x 1280x720@30", 1280, 720, 30, 8),
)
RECORD4K_CASES = (
    # name, width, height, fps: regions at the top left of a 3840x2160 screen
    ("1920x1080@60 (region)", 1920, 1080, 60),
    ("2560x1440@60", 2560, 1440, 60),
    ("3840x2160@30", 3840, 2160, 30),
    ("3840x2160@60", 3840, 2160, 60),
)
JOBS8 = ("8x 1920x1080@30", 1920, 1080, 30, 8)
OVERLOAD = ("3840x2160@120 on one core", 3840, 2160, 120)
FFMPEG_GRACE_S = 15
# Screenshot formats: kavrix_screenshot with these options, by file name.
FORMAT_CASES = (
    # name, file, options
    ("PNG stored (level 0)", "f.png", {}),
    ("PNG level 1", "f.png", {"png_level": 1}),
    ("PNG level 3", "f.png", {"png_level": 3}),
    ("PNG level 6", "f.png", {"png_level": 6}),
    ("PNG level 9", "f.png", {"png_level": 9}),
    ("JPEG quality 90", "f.jpg", {}),
    ("JPEG quality 75", "f.jpg", {"quality": 75}),
)
FORMAT_RUNS = 25
# A desktop of real windows: a text editor showing a source file, a
# calculator, clocks, the X logo, eyes and a manual browser on a plain
# background (x11-apps, x11-xserver-utils).
DESKTOP_WINDOWS = (
    ["xedit", "-geometry", "1100x950+10+10", "{source}"],
    ["xcalc", "-geometry", "300x400+1150+20"],
    ["xclock", "-geometry", "250x250+1500+20"],
    ["xlogo", "-geometry", "300x300+1150+500"],
    ["xeyes", "-geometry", "300x200+1500+500"],
    ["xman", "-geometry", "400x300+1480+750"],
)
WEBM_CASES = (
    # name, width, height, fps
    ("1280x720@30", 1280, 720, 30),
    ("1920x1080@30", 1920, 1080, 30),
)
LEAK_SHOTS = 100
LEAK_RECORDINGS = 20
LEAK_RECORD_MS = 300


def parse_cpus(text):
    """A taskset list ("0-3,8") as a sorted list of core numbers."""
    cores = set()
    for part in (text or "").replace(" ", "").split(","):
        if not part:
            continue
        lo, _, hi = part.partition("-")
        cores.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cores)


def cpu_text(cores):
    """The shortest taskset list for a set of cores."""
    cores = sorted(cores)
    parts = []
    i = 0
    while i < len(cores):
        j = i
        while j + 1 < len(cores) and cores[j + 1] == cores[j] + 1:
            j += 1
        parts.append(str(cores[i]) if i == j else f"{cores[i]}-{cores[j]}")
        i = j + 1
    return ",".join(parts)


def core_sets():
    """The configured core sets: (all, two, one, server cores or None, sets to run)."""
    allowed = sorted(os.sched_getaffinity(0))
    cpus = parse_cpus(os.environ.get("KAVRIX_BENCH_CPUS")) or allowed
    cpus2 = parse_cpus(os.environ.get("KAVRIX_BENCH_CPUS2")) or cpus[:2]
    cpu1 = parse_cpus(os.environ.get("KAVRIX_BENCH_CPU1")) or cpus[:1]
    xcpus = parse_cpus(os.environ.get("KAVRIX_BENCH_XCPUS")) or None
    names = [n.strip() for n in os.environ.get("KAVRIX_BENCH_SETS", "all,two").split(",")]
    sets = [(n, {"all": cpus, "two": cpus2, "one": cpu1}[n]) for n in names if n]
    return {"allowed": allowed, "all": cpus, "two": cpus2, "one": cpu1, "xcpus": xcpus,
            "sets": sets}


def set_affinity(pid, cores):
    """Moves every thread of a process to the given cores."""
    try:
        tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        return
    for tid in tids:
        try:
            os.sched_setaffinity(tid, cores)
        except OSError:
            pass


def shm_segments():
    """System V segments now: {shmid: (cpid, nattch, marked for removal)}."""
    segments = {}
    try:
        with open("/proc/sysvipc/shm") as f:
            next(f)
            for line in f:
                v = line.split()
                segments[int(v[1])] = (int(v[4]), int(v[6]), bool(int(v[2], 8) & 0o1000))
    except (OSError, StopIteration, ValueError, IndexError):
        pass
    return segments


def start_xvfb(work, size):
    """A throwaway Xvfb on a free display: (process, ":N")."""
    for n in range(600 + os.getpid() % 200, 1000):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", f":{n}", "-displayfd", str(w), "-screen", "0",
                              f"{size}x24", "-nolisten", "tcp", "-noreset"],
                             pass_fds=(w,), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            line = f.readline().strip()
        if line and p.poll() is None:
            return p, f":{line}"
        p.kill()
        p.wait()
    raise RuntimeError("no free display for a second Xvfb")


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def process_cpu_s(pid):
    """User + system CPU seconds of a process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command name: state is field 3; utime and stime are 14 and 15.
    return (int(fields[11]) + int(fields[12])) / clock_ticks()


def vm_rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def uses_sysv_shm(pid):
    """True when the process has a System V shared memory segment mapped (MIT-SHM grabs)."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return any("/SYSV" in line for line in f)
    except OSError:
        return None


def run_json_lines(cmd, env=None):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def benchmark_medians(cmd, out_file, env):
    """Runs a Google Benchmark program with repetitions; real-time medians in ms by run name."""
    # The console output (and Google Benchmark's notes on standard error) only
    # matter when the program fails.
    r = subprocess.run(cmd + ["--benchmark_out=" + out_file, "--benchmark_out_format=json",
                              "--benchmark_report_aggregates_only=true"],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        r.check_returncode()
    with open(out_file) as f:
        data = json.load(f)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            if b.get("error_occurred"):
                raise RuntimeError(f"{b['run_name']}: {b.get('error_message')}")
            medians[b["run_name"]] = b["real_time"] * scale[b["time_unit"]]
    return medians, data.get("context", {})


def ffprobe_video(path):
    """Frames counted by decoding (-count_frames), the video stream's duration and the file's."""
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=nb_read_frames,duration,codec_name:format=duration",
         "-of", "json", path], capture_output=True, text=True)
    try:
        data = json.loads(r.stdout)
        s = data["streams"][0]
    except (ValueError, KeyError, IndexError):
        return {"frames": 0, "duration_s": 0.0, "format_duration_s": 0.0, "codec": None,
                "error": r.stderr.strip()[-200:]}
    return {"frames": int(s.get("nb_read_frames", 0)), "duration_s": float(s.get("duration", 0)),
            "format_duration_s": float(data.get("format", {}).get("duration", 0)),
            "codec": s.get("codec_name")}


def ffprobe_streams(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,sample_rate,channels,bit_rate",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"]


def last_progress(path):
    """The last block of ffmpeg's -progress output."""
    values = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                values[key] = value
    except OSError:
        pass
    return values


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.work = args.work
        self.display = os.environ["DISPLAY"]
        self.xvfb = args.xvfb_pid
        self.scene = args.scene_pid
        self.env = dict(os.environ, TMPDIR=self.work)
        self.results = {}
        self.cores = core_sets()

    def place_server(self, cores):
        """Xvfb and the moving picture off the measured cores where any are left."""
        allowed = self.cores["allowed"]
        target = self.cores["xcpus"] or [c for c in allowed if c not in cores] or allowed
        for pid in (self.xvfb, self.scene):
            if pid:
                set_affinity(pid, target)
        return cpu_text(target)

    @staticmethod
    def pinned(cmd, cores):
        return ["taskset", "-c", cpu_text(cores)] + cmd if cores else cmd

    def program(self, name):
        return os.path.join(self.build, "bench", name)

    def path(self, *names):
        return os.path.join(self.work, *names)

    # PNG encoder -----------------------------------------------------------
    def png(self):
        log("PNG encoder beside libpng and memcpy")
        medians, context = benchmark_medians(
            [self.program("bench_still_capture"),
             "--benchmark_filter=^BM_(write_png_bgra|libpng|memcpy)/",
             f"--benchmark_repetitions={PNG_REPETITIONS}", "--benchmark_min_time=0.2"],
            self.path("png.json"), self.env)
        self.results["png"] = {"medians_ms": medians, "repetitions": PNG_REPETITIONS,
                               "context": context}

    # Screenshots -------------------------------------------------------------
    def shot(self):
        sets = []
        for label, cores in self.cores["sets"]:
            server = self.place_server(cores)
            log(f"screenshots in process, cores {cpu_text(cores)}")
            result = self.shot_on(cores)
            result.update({"set": label, "cpus": cpu_text(cores), "server_cpus": server})
            sets.append(result)
        self.place_server([])
        self.results["shot"] = {"sets": sets, "repetitions": SHOT_REPETITIONS,
                                "command_runs": SHOT_RUNS}

    def shot_on(self, cores):
        medians, _ = benchmark_medians(
            self.pinned([self.program("bench_x_screenshot"),
                         f"--benchmark_repetitions={SHOT_REPETITIONS}",
                         "--benchmark_min_time=0.1",
                         # Repetitions of both sides alternate, so that the X
                         # server's changing load reaches both alike.
                         "--benchmark_enable_random_interleaving=true"], cores),
            self.path("shot.json"), self.env)
        log("screenshot commands")
        kavrix = os.path.join(self.build, "cli", "kavrix")
        commands = {
            "kavrix": [kavrix, "shot", self.path("cmd-kavrix.png")],
            "xwd": ["xwd", "-root", "-silent", "-out", self.path("cmd-xwd.xwd")],
            "maim": ["maim", "-m", "1", self.path("cmd-maim.png")],
            "probe": [kavrix, "probe"],
        }
        times = {name: [] for name in commands}
        for i in range(SHOT_WARMUP + SHOT_RUNS):
            for name, cmd in commands.items():  # interleaved, so that drift hits all alike
                t0 = time.perf_counter()
                subprocess.run(self.pinned(cmd, cores), check=True, stdout=subprocess.DEVNULL,
                               env=self.env)
                dt = (time.perf_counter() - t0) * 1e3
                if i >= SHOT_WARMUP:
                    times[name].append(dt)
        sizes = {name: os.path.getsize(cmd[-1]) for name, cmd in commands.items()
                 if name != "probe"}
        return {"in_process_ms": medians,
                "command_ms": {n: statistics.median(t) for n, t in times.items()},
                "command_sizes": sizes}

    # Recordings ----------------------------------------------------------------
    def xvfb_cpu(self):
        return process_cpu_s(self.xvfb)

    def xvfb_baseline(self, seconds=3.0):
        c0, t0 = self.xvfb_cpu(), time.monotonic()
        time.sleep(seconds)
        return (self.xvfb_cpu() - c0) / (time.monotonic() - t0)

    def record_ours(self, name, w, h, fps, jobs, seconds, rss=False, cores=None):
        out = self.path("ours-" + "".join(c if c.isalnum() or c in "@-" else "_" for c in name))
        os.makedirs(out, exist_ok=True)
        options = json.dumps({"fps": fps, "bitrate_kbps": BITRATE_KBPS,
                              "region": {"x": 0, "y": 0, "w": w, "h": h}},
                             separators=(",", ":"))
        cmd = [self.program("bench_record_cost"), out, str(seconds), str(jobs), options]
        if rss:
            cmd.append("--rss")
        cmd = self.pinned(cmd, cores)
        x0, t0 = self.xvfb_cpu(), time.monotonic()
        (report,) = run_json_lines(cmd, env=self.env)
        wall = time.monotonic() - t0
        report["xvfb_cpu_s"] = self.xvfb_cpu() - x0
        report["xvfb_wall_s"] = wall
        report["files"] = [os.path.join(out, f"job-{i + 1}.mp4") for i in range(jobs)]
        return report

    def ffmpeg_cmd(self, w, h, fps, seconds, out, progress):
        return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(fps),
                "-video_size", f"{w}x{h}", "-i", f"{self.display}+0,0",
                "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo",
                "-t", str(seconds),
                "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                "-b:v", f"{BITRATE_KBPS}k", "-pix_fmt", "yuv420p",
                # The output rate stated: x11grab estimates it from the first
                # pictures, and on a loaded core it may see too few and take
                # 1000k fps, repeating pictures without end.
                "-r", str(fps),
                "-c:a", "aac", "-b:a", "128k", "-shortest",
                "-progress", progress, out]

    def record_ffmpeg(self, name, w, h, fps, jobs, seconds, rss=False, cores=None):
        out = self.path("ffmpeg-" + "".join(c if c.isalnum() or c in "@-" else "_" for c in name))
        os.makedirs(out, exist_ok=True)
        files = [os.path.join(out, f"job-{i + 1}.mp4") for i in range(jobs)]
        progress = [os.path.join(out, f"job-{i + 1}.progress") for i in range(jobs)]
        x0, t0 = self.xvfb_cpu(), time.monotonic()
        procs = [subprocess.Popen(self.pinned(self.ffmpeg_cmd(w, h, fps, seconds, f, p), cores),
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)
                 for f, p in zip(files, progress)]
        samples = []
        if rss:
            for s in range(1, int(seconds) + 1):
                time.sleep(max(0.0, t0 + s - time.monotonic()))
                samples.append(vm_rss_kb(procs[0].pid))
        else:
            time.sleep(min(1.0, seconds / 2))
        shm = uses_sysv_shm(procs[0].pid)
        cpu = 0.0
        errors = []
        # An ffmpeg that cannot keep up may run on long after -t (repeating
        # pictures to fill its constant rate): it gets q-like SIGINT, which
        # still writes the file, at the deadline, then SIGKILL.
        deadline = t0 + max(3 * seconds, seconds + FFMPEG_GRACE_S)
        stopped = []
        for p in procs:
            signalled = 0
            while True:
                pid, status, usage = os.wait4(p.pid, os.WNOHANG)
                if pid:
                    break
                now = time.monotonic()
                if signalled == 0 and now > deadline:
                    p.send_signal(signal.SIGINT)
                    signalled = 1
                    stopped.append(f"stopped by SIGINT after {now - t0:.1f} s")
                elif signalled == 1 and now > deadline + 10:
                    p.kill()
                    signalled = 2
                    stopped.append("killed")
                time.sleep(0.05)
            p.returncode = os.waitstatus_to_exitcode(status)
            cpu += usage.ru_utime + usage.ru_stime
            err = p.stderr.read().decode(errors="replace").strip()
            p.stderr.close()
            if p.returncode != 0 or err:
                errors.append(f"exit {p.returncode}: {err[-300:]}")
        wall = time.monotonic() - t0
        xvfb = self.xvfb_cpu() - x0
        return {"jobs": jobs, "cpu_s": cpu, "elapsed_s": wall, "xvfb_cpu_s": xvfb,
                "xvfb_wall_s": wall, "files": files, "errors": errors, "rss_kb": samples,
                "mit_shm": shm, "stopped": stopped,
                "progress": [last_progress(p) for p in progress]}

    def record(self):
        seconds = self.args.seconds
        baseline = self.xvfb_baseline()
        cases = []
        for name, w, h, fps, jobs in RECORD_CASES:
            log(f"recording {name}, {seconds:g} s: kavrix")
            ours = self.record_ours(name, w, h, fps, jobs, seconds)
            time.sleep(1)
            log(f"recording {name}, {seconds:g} s: ffmpeg")
            theirs = self.record_ffmpeg(name, w, h, fps, jobs, seconds)
            probes_ours = [ffprobe_video(f) for f in ours["files"]]
            probes_theirs = [ffprobe_video(f) for f in theirs["files"] if os.path.exists(f)]
            cases.append({
                "name": name, "width": w, "height": h, "fps": fps, "jobs": jobs,
                "seconds": seconds, "expected_frames": fps * seconds * jobs,
                "kavrix": ours, "kavrix_probe": probes_ours,
                "ffmpeg": theirs, "ffmpeg_probe": probes_theirs,
            })
            time.sleep(1)
        streams = {"kavrix": ffprobe_streams(cases[0]["kavrix"]["files"][0]),
                   "ffmpeg": ffprobe_streams(cases[0]["ffmpeg"]["files"][0])}
        self.results["record"] = {"xvfb_baseline_cpu_per_s": baseline, "cases": cases,
                                  "streams": streams, "bitrate_kbps": BITRATE_KBPS}

    # Screenshot formats and WebM ------------------------------------------------
    def start_desktop(self):
        """A second Xvfb with real windows on it: (server, display, clients)."""
        server, display = start_xvfb(self.work, self.args.screen)
        env = dict(self.env, DISPLAY=display)
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "x_scene.c")
        subprocess.run(["xsetroot", "-solid", "#3a6ea5"], env=env, check=False)
        clients = [subprocess.Popen([a.format(source=source) for a in cmd], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL) for cmd in DESKTOP_WINDOWS]
        time.sleep(2)  # mapped and drawn
        return server, display, clients

    def format_picture(self, label, display, cores):
        env = dict(self.env, DISPLAY=display)
        in_process = {}
        for name, file, options in FORMAT_CASES:
            (line,) = run_json_lines(self.pinned(
                [self.program("bench_formats"), self.path(file), str(FORMAT_RUNS),
                 json.dumps(options)], cores), env=env)
            in_process[name] = line
        # Commands, each one process per screenshot, interleaved.
        commands = {
            "kavrix PNG level 1": [self.program("bench_formats"), self.path("c-k1.png"), "0",
                                   '{"png_level":1}'],
            "kavrix PNG stored": [self.program("bench_formats"), self.path("c-k0.png"), "0", "{}"],
            "kavrix JPEG 90": [self.program("bench_formats"), self.path("c-k.jpg"), "0", "{}"],
            "maim PNG": ["maim", self.path("c-maim.png")],
            "maim JPEG": ["maim", self.path("c-maim.jpg")],
            "scrot PNG": ["scrot", "-o", self.path("c-scrot.png")],
            "scrot JPEG": ["scrot", "-o", self.path("c-scrot.jpg")],
        }
        times = {name: [] for name in commands}
        for i in range(SHOT_WARMUP + SHOT_RUNS):
            for name, cmd in commands.items():
                t0 = time.perf_counter()
                subprocess.run(self.pinned(cmd, cores), check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
                dt = (time.perf_counter() - t0) * 1e3
                if i >= SHOT_WARMUP:
                    times[name].append(dt)
        return {"picture": label, "in_process": in_process,
                "command_ms": {n: statistics.median(t) for n, t in times.items()},
                "command_sizes": {n: os.path.getsize(c[1] if c[0] != "scrot" else c[2])
                                  for n, c in commands.items()}}

    def formats(self):
        cores = self.cores["all"]
        server_cpus = self.place_server(cores)
        pictures = []
        log("screenshot formats: a desktop of real windows")
        desktop, display, clients = self.start_desktop()
        try:
            target = parse_cpus(server_cpus)
            for pid in [desktop.pid] + [c.pid for c in clients]:
                set_affinity(pid, target)
            pictures.append(self.format_picture("desktop", display, cores))
        finally:
            for c in clients:
                c.kill()
                c.wait()
            desktop.kill()
            desktop.wait()
        log("screenshot formats: the moving picture")
        pictures.append(self.format_picture("busy picture", self.display, cores))
        seconds = self.args.seconds
        recordings = []
        for name, w, h, fps in WEBM_CASES:
            case = {"name": name}
            for ext in ("mp4", "webm"):
                log(f"recording {name}, {seconds:g} s: kavrix {ext}")
                out = self.path(f"fmt-{ext}-{w}x{h}")
                os.makedirs(out, exist_ok=True)
                options = json.dumps({"fps": fps, "bitrate_kbps": BITRATE_KBPS,
                                      "region": {"x": 0, "y": 0, "w": w, "h": h}},
                                     separators=(",", ":"))
                (report,) = run_json_lines(self.pinned(
                    [self.program("bench_record_cost"), out, str(seconds), "1", options,
                     "--ext", ext], cores), env=self.env)
                f = os.path.join(out, f"job-1.{ext}")
                report["probe"] = ffprobe_video(f)
                report["streams"] = ffprobe_streams(f)
                report["size_bytes"] = os.path.getsize(f)
                case[ext] = report
                time.sleep(1)
            recordings.append(case)
        self.place_server([])
        self.results["formats"] = {"cpus": cpu_text(cores), "server_cpus": server_cpus,
                                   "runs": FORMAT_RUNS, "command_runs": SHOT_RUNS,
                                   "pictures": pictures, "recordings": recordings,
                                   "seconds": seconds, "bitrate_kbps": BITRATE_KBPS}

    # Recordings on a 3840x2160 screen ------------------------------------------
    def record_pair(self, name, w, h, fps, jobs, seconds, cores):
        log(f"recording {name}, {seconds:g} s, cores {cpu_text(cores)}: kavrix")
        ours = self.record_ours(name, w, h, fps, jobs, seconds, cores=cores)
        time.sleep(1)
        log(f"recording {name}, {seconds:g} s, cores {cpu_text(cores)}: ffmpeg")
        theirs = self.record_ffmpeg(name, w, h, fps, jobs, seconds, cores=cores)
        case = {
            "name": name, "width": w, "height": h, "fps": fps, "jobs": jobs,
            "seconds": seconds, "expected_frames": fps * seconds * jobs, "cpus": cpu_text(cores),
            "kavrix": ours, "kavrix_probe": [ffprobe_video(f) for f in ours["files"]],
            "ffmpeg": theirs,
            "ffmpeg_probe": [ffprobe_video(f) for f in theirs["files"] if os.path.exists(f)],
        }
        time.sleep(1)
        return case

    def swept(self, key, cases):
        """Runs record_pair for every case on every configured core set."""
        seconds = self.args.seconds_4k
        baseline = self.xvfb_baseline()
        sets = []
        for label, cores in self.cores["sets"]:
            server = self.place_server(cores)
            runs = [self.record_pair(*c, seconds, cores) for c in cases]
            sets.append({"set": label, "cpus": cpu_text(cores), "server_cpus": server,
                         "cases": runs})
        self.place_server([])
        self.results[key] = {"xvfb_baseline_cpu_per_s": baseline, "sets": sets,
                             "bitrate_kbps": BITRATE_KBPS, "screen": self.args.screen}

    def record4k(self):
        self.swept("record4k", [(n, w, h, fps, 1) for n, w, h, fps in RECORD4K_CASES])

    def jobs8(self):
        self.swept("jobs8", [JOBS8])

    def overload(self):
        cores = self.cores["one"]
        server = self.place_server(cores)
        name, w, h, fps = OVERLOAD
        case = self.record_pair(name, w, h, fps, 1, self.args.seconds_4k, cores)
        case["server_cpus"] = server
        self.place_server([])
        self.results["overload"] = {"case": case, "bitrate_kbps": BITRATE_KBPS,
                                    "screen": self.args.screen}

    # Leaks ---------------------------------------------------------------------
    def leaks(self):
        log(f"leaks: {LEAK_SHOTS} screenshots, {LEAK_RECORDINGS} recordings, a server killed")
        before = shm_segments()
        doomed, doomed_display = start_xvfb(self.work, "1920x1080")
        options = json.dumps({"fps": 30, "region": {"x": 0, "y": 0, "w": 1920, "h": 1080}},
                             separators=(",", ":"))
        cmd = self.pinned([self.program("bench_leaks"), self.work, str(LEAK_SHOTS),
                           str(LEAK_RECORDINGS), str(LEAK_RECORD_MS), options, doomed_display],
                          self.cores["all"])
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=self.env)
        phases = []
        for line in p.stdout:
            if not line.startswith("{"):
                continue
            phase = json.loads(line)
            if phase["phase"] == "kill_me":
                doomed.kill()
                doomed.wait()
                for f in (f"/tmp/.X{doomed_display[1:]}-lock",
                          f"/tmp/.X11-unix/X{doomed_display[1:]}"):
                    try:
                        os.unlink(f)
                    except OSError:
                        pass
                p.stdin.write("killed\n")
                p.stdin.flush()
                continue
            phases.append(phase)
        p.wait()
        if doomed.poll() is None:
            doomed.kill()
            doomed.wait()
        time.sleep(0.2)
        after = shm_segments()
        left = {k: v for k, v in after.items() if k not in before and v[0] == p.pid}
        self.results["leaks"] = {
            "phases": phases, "exit": p.returncode, "shots": LEAK_SHOTS,
            "recordings": LEAK_RECORDINGS, "record_ms": LEAK_RECORD_MS, "options": options,
            "segments_left_after_exit": len(left),
            "new_segments_after_exit": len([k for k in after if k not in before]),
        }

    # Stages --------------------------------------------------------------------
    def stages(self):
        log(f"stages of a frame, {STAGE_FRAMES} frames per size")
        lines = run_json_lines([self.program("bench_frame_stages"), self.work,
                                str(STAGE_FRAMES), "30", "1920x1080", "1280x720"], env=self.env)
        self.results["stages"] = lines

    def stages4k(self):
        log(f"stages of a frame at 1440p and 4K, {STAGE_FRAMES} frames per size")
        lines = run_json_lines([self.program("bench_frame_stages"), self.work,
                                str(STAGE_FRAMES), "30", "2560x1440", "3840x2160"], env=self.env)
        self.results["stages4k"] = lines

    # Memory --------------------------------------------------------------------
    def memory(self):
        seconds = self.args.memory_seconds
        log(f"memory of a 1920x1080@30 recording, {seconds:g} s: kavrix")
        ours = self.record_ours("memory", 1920, 1080, 30, 1, seconds, rss=True)
        time.sleep(1)
        log(f"memory of a 1920x1080@30 recording, {seconds:g} s: ffmpeg")
        theirs = self.record_ffmpeg("memory", 1920, 1080, 30, 1, seconds, rss=True)
        log("peak memory of a screenshot")
        shots = [run_json_lines([self.program("bench_shot_memory"), self.path("peak.png")],
                                env=self.env)[0] for _ in range(3)]
        self.results["memory"] = {
            "seconds": seconds,
            "record_rss_kb": {"kavrix": ours["rss_kb"], "ffmpeg": theirs["rss_kb"]},
            "record_frames": {"kavrix": ours["frames"], "ffmpeg_errors": theirs["errors"]},
            "shot": shots,
        }


def machine_facts(build):
    model = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def first_line(cmd):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True)
            return (r.stdout or r.stderr).strip().splitlines()[0]
        except (OSError, IndexError):
            return ""

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return {
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "nproc": first_line(["nproc"]),
        "cpu": model,
        "kernel": platform.release(),
        "ffmpeg": first_line(["ffmpeg", "-version"]),
        "commit": first_line(["git", "-C", root, "describe", "--always", "--dirty"]),
        "build": build,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--xvfb-pid", type=int, required=True)
    parser.add_argument("--scene-pid", type=int, default=0)
    parser.add_argument("--screen", default="1920x1080")
    parser.add_argument("--seconds-4k", type=float, default=5)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--memory-seconds", type=float, default=30)
    parser.add_argument("sections", nargs="*")
    args = parser.parse_args()
    sections = args.sections or list(SECTIONS)
    for s in sections:
        if s not in SECTIONS:
            parser.error(f"unknown section {s!r}; choose from {', '.join(SECTIONS)}")
    if args.seconds == int(args.seconds):
        args.seconds = int(args.seconds)
    if args.seconds_4k == int(args.seconds_4k):
        args.seconds_4k = int(args.seconds_4k)

    bench = Bench(args)
    if os.path.exists(args.out):
        with open(args.out) as f:
            bench.results = json.load(f)
    previous = bench.results.get("machine", {})
    started = time.monotonic()
    load_before = os.getloadavg()
    for s in SECTIONS:
        if s in sections:
            getattr(bench, s)()
    machine = machine_facts(args.build)
    machine["display"] = bench.display
    machine["measure_s"] = time.monotonic() - started + previous.get("measure_s", 0)
    machine["load"] = [previous.get("load", load_before)[0], os.getloadavg()[0]]
    machine["screens"] = dict(previous.get("screens", {}),
                              **{s: args.screen for s in sections})
    cores = bench.cores
    machine["cores"] = {k: cpu_text(cores[k]) for k in ("allowed", "all", "two", "one")}
    machine["cores"]["server"] = cpu_text(cores["xcpus"]) if cores["xcpus"] else "outside each set"
    machine["note"] = os.environ.get("KAVRIX_BENCH_NOTE", previous.get("note", ""))
    bench.results["machine"] = machine
    with open(args.out, "w") as f:
        json.dump(bench.results, f, indent=1)


if __name__ == "__main__":
    main()
