"""Runs the measurements of bench/run and writes them into one JSON file.

    /usr/bin/python3 bench/measure.py --build DIR --work DIR --xvfb-pid PID \
        --out results.json [--seconds 10] [--memory-seconds 30] [SECTION ...]

SECTION: png, shot, record, stages, memory (default all). Expects DISPLAY to
name the benchmark's own Xvfb server, with bench_x_scene painting on it.
Standard library only; bench/report.py prints the table.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import time

SECTIONS = ("png", "shot", "record", "stages", "memory")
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
    """Frames counted by decoding (-count_frames) and the video stream's duration."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=nb_read_frames,duration,codec_name", "-of", "json", path],
        check=True, capture_output=True, text=True).stdout
    s = json.loads(out)["streams"][0]
    return {"frames": int(s.get("nb_read_frames", 0)), "duration_s": float(s.get("duration", 0)),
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
        self.env = dict(os.environ, TMPDIR=self.work)
        self.results = {}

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
        log("screenshots in process")
        medians, _ = benchmark_medians(
            [self.program("bench_x_screenshot"), f"--benchmark_repetitions={SHOT_REPETITIONS}",
             "--benchmark_min_time=0.1",
             # Repetitions of both sides alternate, so that the X server's
             # changing load reaches both alike.
             "--benchmark_enable_random_interleaving=true"], self.path("shot.json"), self.env)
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
                subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=self.env)
                dt = (time.perf_counter() - t0) * 1e3
                if i >= SHOT_WARMUP:
                    times[name].append(dt)
        sizes = {name: os.path.getsize(cmd[-1]) for name, cmd in commands.items()
                 if name != "probe"}
        self.results["shot"] = {
            "in_process_ms": medians, "repetitions": SHOT_REPETITIONS,
            "command_ms": {n: statistics.median(t) for n, t in times.items()},
            "command_runs": SHOT_RUNS, "command_sizes": sizes,
        }

    # Recordings ----------------------------------------------------------------
    def xvfb_cpu(self):
        return process_cpu_s(self.xvfb)

    def xvfb_baseline(self, seconds=3.0):
        c0, t0 = self.xvfb_cpu(), time.monotonic()
        time.sleep(seconds)
        return (self.xvfb_cpu() - c0) / (time.monotonic() - t0)

    def record_ours(self, name, w, h, fps, jobs, seconds, rss=False):
        out = self.path("ours-" + name.replace(" ", "_"))
        os.makedirs(out, exist_ok=True)
        options = json.dumps({"fps": fps, "bitrate_kbps": BITRATE_KBPS,
                              "region": {"x": 0, "y": 0, "w": w, "h": h}},
                             separators=(",", ":"))
        cmd = [self.program("bench_record_cost"), out, str(seconds), str(jobs), options]
        if rss:
            cmd.append("--rss")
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
                "-c:a", "aac", "-b:a", "128k", "-shortest",
                "-progress", progress, out]

    def record_ffmpeg(self, name, w, h, fps, jobs, seconds, rss=False):
        out = self.path("ffmpeg-" + name.replace(" ", "_"))
        os.makedirs(out, exist_ok=True)
        files = [os.path.join(out, f"job-{i + 1}.mp4") for i in range(jobs)]
        progress = [os.path.join(out, f"job-{i + 1}.progress") for i in range(jobs)]
        x0, t0 = self.xvfb_cpu(), time.monotonic()
        procs = [subprocess.Popen(self.ffmpeg_cmd(w, h, fps, seconds, f, p),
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
        for p in procs:
            _, status, usage = os.wait4(p.pid, 0)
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
                "mit_shm": shm,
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

    # Stages --------------------------------------------------------------------
    def stages(self):
        log(f"stages of a frame, {STAGE_FRAMES} frames per size")
        lines = run_json_lines([self.program("bench_frame_stages"), self.work,
                                str(STAGE_FRAMES), "30", "1920x1080", "1280x720"], env=self.env)
        self.results["stages"] = lines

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

    bench = Bench(args)
    started = time.monotonic()
    load_before = os.getloadavg()
    for s in SECTIONS:
        if s in sections:
            getattr(bench, s)()
    bench.results["machine"] = machine_facts(args.build)
    bench.results["machine"]["display"] = bench.display
    bench.results["machine"]["measure_s"] = time.monotonic() - started
    bench.results["machine"]["load"] = [load_before[0], os.getloadavg()[0]]
    with open(args.out, "w") as f:
        json.dump(bench.results, f, indent=1)


if __name__ == "__main__":
    main()
