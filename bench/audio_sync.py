"""Sound in recordings: where it lies against the pictures over a long
recording, with a sound card whose clock runs fast or slow, and what
capturing it costs.

    /usr/bin/python3 bench/audio_sync.py [KAVRIX_PROGRAM] [--minutes 10]
        [--ppm 0,1000,-1000] [--cost-seconds 20] [--skip-drift] [--skip-cost]

A private PulseAudio server (its own runtime folder; never the machine's)
gets a pipe source, fed by this script at 48 kHz times (1 + ppm / 1e6) real
samples per second: a card whose clock is that far off the system's. A click
goes in every second at a known moment (CLOCK_MONOTONIC). `kavrix record
--audio` of that source on the test pattern, with --frame-times, gives the
file's time line against the same clock; each click's offset is where the
file has it minus where the pictures' time line puts that moment. Drift is
how far the offsets wander from the first one over the recording.

The cost: CPU seconds per recorded second of `kavrix record` (the test
pattern, 320x240 at 30 fps) with --audio silent, none and system, while the
default sink plays pink noise; system minus silent is what captured sound
adds. Prints one JSON object.
"""

import argparse
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
FPS = 30


def monotonic():
    return time.clock_gettime(time.CLOCK_MONOTONIC)


class SoundServer:
    """A private PulseAudio with a null sink (the default) and a pipe source."""

    def __init__(self, work):
        self.run = os.path.join(work, "run")
        home = os.path.join(work, "home")
        os.makedirs(self.run, mode=0o700)
        os.makedirs(home, mode=0o700)
        self.fifo = os.path.join(work, "card.fifo")
        socket = os.path.join(self.run, "native")
        self.env = {**os.environ, "XDG_RUNTIME_DIR": self.run, "HOME": home,
                    "PULSE_SERVER": "unix:" + socket, "DISPLAY": ""}
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
             "--load=module-null-sink sink_name=kx_sink",
             "--load=module-pipe-source source_name=kx_card file=%s format=float32le "
             "rate=%d channels=2" % (self.fifo, RATE)],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            if subprocess.run(["pactl", "set-default-sink", "kx_sink"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("pulseaudio did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Card:
    """Feeds the pipe source as a card with a clock `ppm` off would: stereo
    float frames in 10 ms blocks, a click every `every_s` seconds; `clicks`
    gets the monotonic time of each click's first frame."""

    def __init__(self, fifo, ppm, every_s=1.0):
        self.fifo, self.ppm, self.every_s = fifo, ppm, every_s
        self.clicks = []
        self.stop_flag = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stop_flag = True
        self.thread.join()

    def run(self):
        rate = RATE * (1 + self.ppm / 1e6)  # frames per real second
        block = RATE // 100
        click_frames = RATE * 4 // 1000
        silence = bytes(block * 8)
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        # A card overruns rather than waits: a block the source has no room
        # for is lost, and the pipe holds a page at most (about 10 ms).
        try:
            import fcntl
            fcntl.fcntl(fd, 1031, 4096)  # F_SETPIPE_SZ
        except OSError:
            pass
        start = monotonic()
        written = 0
        next_click = int(rate * 1.0)
        while not self.stop_flag:
            due = start + written / rate
            delay = due - monotonic()
            if delay > 0:
                time.sleep(delay)
            if written <= next_click < written + block:
                at = next_click - written
                frames = []
                for i in range(block):
                    k = i - at
                    v = 0.8 * math.sin(2 * math.pi * 2000 * k / RATE) if 0 <= k < click_frames else 0.0
                    frames.append(struct.pack("<ff", v, v))
                data = b"".join(frames)
                self.clicks.append(start + next_click / rate)
                next_click += int(rate * self.every_s)
            else:
                data = silence
            try:
                os.write(fd, data)
            except BlockingIOError:
                if data is not silence:
                    self.clicks.pop()
            written += block
        os.close(fd)


def decoded_clicks(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vn", "-f", "f32le", "-ac", "1",
                          "-ar", str(RATE), "-"], stdout=subprocess.PIPE, check=True).stdout
    count = len(raw) // 4
    samples = struct.unpack("<%df" % count, raw[:count * 4])
    out, last = [], -1.0
    for i, v in enumerate(samples):
        if abs(v) < 0.25:
            continue
        t = i / RATE
        if last < 0 or t - last > 0.3:
            out.append(t)
        last = t
    return out


def timeline_start(frames_path):
    """The monotonic time that the file's time line starts at: picture n
    (pts n / fps) was read at start + (n + 1) / fps."""
    starts = []
    with open(frames_path) as f:
        for line in f:
            t = json.loads(line)
            starts.append(t["monotonic_ns"] / 1e9 - (t["slot"] + 1) / FPS)
    starts.sort()
    return starts[len(starts) // 2]


def drift_run(program, ppm, seconds, work):
    server = SoundServer(os.path.join(work, "drift%d" % ppm))
    try:
        card = Card(server.fifo, ppm)
        card.start()
        time.sleep(1.5)
        path = os.path.join(work, "drift%d.mkv" % ppm)
        subprocess.run([program, "record", path, "--test-pattern", "--region", "0,0,320,240",
                        "-r", str(FPS), "--audio", "kx_card", "--frame-times",
                        "-t", str(seconds), "-q"], env=server.env, check=True,
                       stdout=subprocess.DEVNULL)
        card.stop()
    finally:
        server.stop()
    start = timeline_start(path + ".frames.jsonl")
    found = decoded_clicks(path)
    offsets = []
    # Each click of the file, matched with the one played nearest to it.
    for pts in found:
        played = start + 1.0 / FPS + pts
        nearest = min(card.clicks, key=lambda c: abs(c - played))
        if abs(nearest - played) < 0.3:
            offsets.append((pts, (played - nearest) * 1000))
    if not offsets:
        return {"ppm": ppm, "error": "no clicks found"}
    first = offsets[0][1]
    wander = [abs(o - first) for _, o in offsets]
    return {
        "ppm": ppm,
        "seconds": seconds,
        "clicks": len(offsets),
        "first_offset_ms": round(first, 2),
        "last_offset_ms": round(offsets[-1][1], 2),
        "max_drift_ms": round(max(wander), 2),
        "offset_range_ms": [round(min(o for _, o in offsets), 2),
                            round(max(o for _, o in offsets), 2)],
        "uncorrected_drift_ms": round(abs(ppm) * 1e-6 * seconds * 1000, 1),
        # Every tenth offset, for a look at how it moves.
        "trace_ms": [round(o, 1) for _, o in offsets[::10]],
    }


def cost_run(program, seconds, work):
    server = SoundServer(os.path.join(work, "cost"))
    noise = os.path.join(work, "noise.raw")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "anoisesrc=d=%d:c=pink:r=%d:a=0.3" % (seconds + 30, RATE), "-ac", "2",
                    "-f", "f32le", noise], check=True)
    player = subprocess.Popen(["pacat", "--raw", "--format=float32le", "--rate=%d" % RATE,
                               "--channels=2", "-d", "kx_sink", noise], env=server.env)
    results = {}
    try:
        time.sleep(1)
        for round_ in range(3):
            for mode in ("silent", "none", "system"):
                proc = subprocess.Popen(
                    [program, "record", os.path.join(work, "cost.mkv"), "--test-pattern",
                     "--region", "0,0,320,240", "-r", str(FPS), "--audio", mode,
                     "-t", str(seconds), "-q"], env=server.env, stdout=subprocess.DEVNULL)
                _, _, usage = os.wait4(proc.pid, 0)
                results.setdefault(mode, []).append((usage.ru_utime + usage.ru_stime) / seconds)
    finally:
        player.kill()
        player.wait()
        server.stop()
    median = {m: sorted(v)[len(v) // 2] for m, v in results.items()}
    return {
        "seconds": seconds,
        "cpu_s_per_s": {m: round(v, 4) for m, v in median.items()},
        "system_minus_silent": round(median["system"] - median["silent"], 4),
        "silent_minus_none": round(median["silent"] - median["none"], 4),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?",
                        default=os.path.join(here, "..", "build-bench", "cli", "kavrix"))
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--ppm", default="0,1000,-1000")
    parser.add_argument("--cost-seconds", type=int, default=20)
    parser.add_argument("--skip-drift", action="store_true")
    parser.add_argument("--skip-cost", action="store_true")
    args = parser.parse_args()
    for tool in ("pulseaudio", "pactl", "pacat", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/install-deps.sh installs it)" % tool)
    out = {}
    with tempfile.TemporaryDirectory() as work:
        if not args.skip_cost:
            out["cost"] = cost_run(args.program, args.cost_seconds, work)
        if not args.skip_drift:
            ppms = [int(p) for p in args.ppm.split(",") if p]
            seconds = int(args.minutes * 60)
            # The runs go side by side: each has its own server and card.
            results = [None] * len(ppms)

            def one(i, ppm):
                results[i] = drift_run(args.program, ppm, seconds, work)

            threads = [threading.Thread(target=one, args=(i, p)) for i, p in enumerate(ppms)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            out["drift"] = results
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
