"""What the GIF conversion of a recording costs: a GIF job of SECONDS at
2560x1440 (of the test pattern, and of an Xvfb screen of that size with
scrolling xterms, a clock and xeyes), recorded by the library, and its
conversion as one ffmpeg command with the palette graph beside the
library's own.

    /usr/bin/python3 bench/gif_conversion.py [LIBKAVRIX] [--seconds 5]
        [--sources pattern,screen] [--runs 1]

LIBKAVRIX defaults to build/libkavrix.so. An ffmpeg wrapper on PATH keeps
a copy of each job's intermediate file, so that both conversions map the
same pictures: the script checks that their GIFs have the same frames
(decoded pixels, framemd5), the same delays and the same size, and prints
one JSON line per source with the seconds of each (the library's: the time
of kavrix_stop), the peak memory of the one command, the file sizes, and
the library's gif_percent values seen by kavrix_status meanwhile.
"""

import argparse
import ctypes
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 2560, 1440
GRAPH = "split[a][b];[a]palettegen[p];[b][p]paletteuse"


def load(path):
    lib = ctypes.CDLL(path)
    lib.kavrix_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]
    lib.kavrix_status.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p)]
    lib.kavrix_stop.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p)]
    lib.kavrix_last_error.restype = ctypes.c_char_p
    return lib


def wrapper_bin(work, keep):
    """A folder with an ffmpeg that copies its input (the job's
    intermediate file) to `keep` on its first call, then runs the real one."""
    real = shutil.which("ffmpeg")
    folder = os.path.join(work, "bin")
    os.mkdir(folder)
    script = os.path.join(folder, "ffmpeg")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                "prev=\nfor a in \"$@\"; do\n"
                "  if [ \"$prev\" = -i ] && [ ! -e '%s' ]; then cp -- \"${a#file:}\" '%s'; fi\n"
                "  prev=$a\ndone\n"
                "exec '%s' \"$@\"\n" % (keep, keep, real))
    os.chmod(script, 0o755)
    return folder


def gif_job(lib, path, options, seconds):
    job = ctypes.c_int32()
    rc = lib.kavrix_start(path.encode(), json.dumps(options).encode(), ctypes.byref(job))
    if rc != 0:
        sys.exit("kavrix_start: %d %s" % (rc, lib.kavrix_last_error().decode()))
    time.sleep(seconds)
    seen = []
    done = threading.Event()
    report = ctypes.c_char_p()

    def stop():
        lib.kavrix_stop(job, ctypes.byref(report))
        done.set()

    began = time.monotonic()
    stopper = threading.Thread(target=stop)
    stopper.start()
    status = ctypes.c_char_p()
    while not done.wait(0.25):
        if lib.kavrix_status(job, ctypes.byref(status)) == 0:
            percent = json.loads(status.value.decode()).get("gif_percent")
            if percent is not None and (not seen or seen[-1] != percent):
                seen.append(percent)
    stopper.join()
    return time.monotonic() - began, json.loads(report.value.decode()), seen


def frames_of(gif):
    md5 = subprocess.run(["ffmpeg", "-v", "error", "-i", gif, "-f", "framemd5", "-"],
                         capture_output=True, text=True, check=True).stdout
    pixels = [line.split(",")[-1].strip() for line in md5.splitlines() if not line.startswith("#")]
    delays = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=pts,duration",
                             "-of", "csv", gif], capture_output=True, text=True,
                            check=True).stdout.split()
    size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height",
                           "-of", "csv=p=0", gif], capture_output=True, text=True,
                          check=True).stdout.strip()
    return pixels, delays, size


def one_command(mp4, gif):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    began = time.monotonic()
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-y", "-i", "file:" + mp4,
                             "-filter_complex", GRAPH, "file:" + gif])
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - began
    if status != 0:
        sys.exit("ffmpeg failed: %d" % status)
    del before
    return elapsed, usage.ru_maxrss


class Screen:
    """An Xvfb screen of WIDTH x HEIGHT with moving windows."""

    def __init__(self):
        read, write = os.pipe()
        self.procs = [subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
             "-nolisten", "tcp"], pass_fds=[write], stderr=subprocess.DEVNULL)]
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        env = {**os.environ, "DISPLAY": self.display}
        clients = [
            ["xterm", "-geometry", "160x50+0+0", "-e",
             "sh -c 'while true; do ls -la /usr/lib/x86_64-linux-gnu | head -60; sleep 0.05; done'"],
            ["xterm", "-geometry", "120x40+1300+0", "-bg", "#202040", "-fg", "#e0e0a0", "-e",
             "sh -c 'while true; do date; head -30 /proc/interrupts; sleep 0.1; done'"],
            ["xclock", "-geometry", "400x400+1300+800", "-update", "1"],
            ["xeyes", "-geometry", "500x300+200+1000"],
        ]
        for argv in clients:
            if shutil.which(argv[0]):
                self.procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
        time.sleep(2)

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            p.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("library", nargs="?",
                        default=os.path.join(here, "..", "build", "libkavrix.so"))
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--sources", default="pattern,screen")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    lib = load(os.path.abspath(args.library))
    for source in args.sources.split(","):
        for run in range(args.runs):
            with tempfile.TemporaryDirectory() as work:
                keep = os.path.join(work, "intermediate.mp4")
                os.environ["PATH"] = wrapper_bin(work, keep) + ":" + os.environ.get("PATH", "")
                screen = None
                options = {"audio": "none"}
                if source == "pattern":
                    options.update({"test_pattern": True,
                                    "region": {"x": 0, "y": 0, "w": WIDTH, "h": HEIGHT}})
                else:
                    screen = Screen()
                    os.environ["DISPLAY"] = screen.display
                try:
                    gif = os.path.join(work, "library.gif")
                    library_s, report, seen = gif_job(lib, gif, dict(options, gif=True),
                                                      args.seconds)
                finally:
                    if screen:
                        screen.close()
                old_gif = os.path.join(work, "one_command.gif")
                old_s, old_rss_kb = one_command(keep, old_gif)
                new, old = frames_of(gif), frames_of(old_gif)
                print(json.dumps({
                    "source": source, "run": run + 1, "frames": report["frames"],
                    "gif_frames": len(new[0]),
                    "one_command_s": round(old_s, 2), "one_command_peak_mb": old_rss_kb // 1024,
                    "library_stop_s": round(library_s, 2),
                    "same_pixels": new[0] == old[0], "same_delays": new[1] == old[1],
                    "same_size": new[2] == old[2], "gif_size": new[2],
                    "library_gif_mb": round(os.path.getsize(gif) / 1048576, 2),
                    "one_command_gif_mb": round(os.path.getsize(old_gif) / 1048576, 2),
                    "gif_percent_seen": seen}), flush=True)


if __name__ == "__main__":
    main()
