"""What loading libkavrix costs a program: the shared objects that `kavrix
probe`, `kavrix shot` and `kavrix --version` map, how many of them are
FFmpeg's, the dynamic loader's own start-up time, and the wall time of each
command as a whole.

    /usr/bin/python3 bench/load_time.py --program build/cli/kavrix [--runs 40]
        [--library build/libkavrix.so.1] [--xvfb] [--label TEXT] [--json OUT]

--library adds, in one Python process, the time to load the library and the
time of the first and of the second kavrix_start (headless, 64x64 region).

Run it on the benchmark cores under the benchmark lock:

    flock /tmp/kavrix-bench.lock taskset -c 10-14 \
        /usr/bin/python3 bench/load_time.py --program build/cli/kavrix --xvfb

Headless runs point DISPLAY at a display number where nothing listens, so
the screenshot is the 1920x1080 test pattern. With --xvfb the script also
starts its own Xvfb at 1920x1080x24 on a free display and measures the
screenshot of that screen. The server runs with -noreset, as a desktop with
clients of its own would: otherwise Xvfb starts over each time its last
client leaves, and the next connection waits about 30 ms for that. Standard library only.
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

FFMPEG = re.compile(r"lib(avcodec|avformat|avutil|swscale|swresample|avfilter|avdevice|postproc)\.so")


def free_display():
    for number in range(180, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and \
                not os.path.exists(f"/tmp/.X{number}-lock"):
            return number
    raise SystemExit("no free display number")


def loaded_objects(command, env):
    """The shared objects the loader maps for `command`, from LD_DEBUG=files."""
    run_env = dict(env, LD_DEBUG="files")
    done = subprocess.run(command, env=run_env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=False)
    names = []
    for line in done.stderr.splitlines():
        found = re.search(r"\sfile=(\S+)\s+\[\d+\];\s+(needed|dynamically loaded) by", line)
        if found and found.group(1) not in names:
            names.append(found.group(1))
    return names


def loader_startup_ms(command, env):
    """The loader's own relocation and start-up time (LD_DEBUG=statistics)."""
    run_env = dict(env, LD_DEBUG="statistics")
    done = subprocess.run(command, env=run_env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=False)
    cycles = None
    for line in done.stderr.splitlines():
        found = re.search(r"total startup time in dynamic loader:\s+(\d+) cycles", line)
        if found:
            cycles = int(found.group(1))
    return cycles


def wall_ms(command, env, runs):
    for _ in range(3):  # warm the page cache
        subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, check=False)
        times.append((time.perf_counter() - start) * 1000.0)
        if done.returncode != 0:
            raise SystemExit(f"{' '.join(command)} failed: exit {done.returncode}")
    times.sort()
    return {"median_ms": round(statistics.median(times), 2),
            "min_ms": round(times[0], 2),
            "p90_ms": round(times[int(len(times) * 0.9) - 1], 2)}


START_PROBE = r"""
import ctypes, os, sys, time
t0 = time.perf_counter()
lib = ctypes.CDLL(sys.argv[1])
t1 = time.perf_counter()
job = ctypes.c_int32()
out = ctypes.c_char_p()
lib.kavrix_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]
lib.kavrix_stop.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p)]
options = b'{"fps":10,"region":{"x":0,"y":0,"w":64,"h":64}}'
starts = []
for n in range(2):
    path = os.path.join(sys.argv[2], "clip%d.mp4" % n).encode()
    t = time.perf_counter()
    assert lib.kavrix_start(path, options, ctypes.byref(job)) == 0
    starts.append(time.perf_counter() - t)
    assert lib.kavrix_stop(job, ctypes.byref(out)) == 0
print((t1 - t0) * 1000, starts[0] * 1000, starts[1] * 1000)
"""


def first_start(library, env, runs, work):
    """In one process: loading the library, then the first and the second
    kavrix_start (the first one loads the recording module, if there is one)."""
    samples = []
    for _ in range(runs):
        done = subprocess.run(["/usr/bin/python3", "-c", START_PROBE, library, work], env=env,
                              capture_output=True, text=True, check=True)
        samples.append([float(x) for x in done.stdout.split()])
    load, first, second = (statistics.median(column) for column in zip(*samples))
    return {"library_load_ms": round(load, 2), "first_start_ms": round(first, 2),
            "second_start_ms": round(second, 2)}


def measure(program, env, runs, work, label, pattern=False):
    """With `pattern`, no server answers: the shots ask for the test pattern
    (the program refuses to take it unasked)."""
    shot = os.path.join(work, "shot.png")
    asked = ["--test-pattern"] if pattern else []
    commands = {
        "version": [program, "--version"],
        "probe": [program, "probe"],
        # The program's default, PNG level 1, and the stored PNG.
        "shot": [program, "shot"] + asked + [shot],
        "shot-l0": [program, "shot", "--png-level", "0"] + asked + [shot],
    }
    result = {}
    for name, command in commands.items():
        objects = loaded_objects(command, env)
        entry = {
            "objects": len(objects),
            "ffmpeg_objects": [o for o in objects if FFMPEG.search(o)],
            "loader_cycles": loader_startup_ms(command, env),
        }
        entry.update(wall_ms(command, env, runs))
        result[name] = entry
        print(f"{label:>9} {name:>8}: {entry['median_ms']:7.2f} ms median "
              f"(min {entry['min_ms']:.2f}, p90 {entry['p90_ms']:.2f}), "
              f"{entry['objects']} objects, {len(entry['ffmpeg_objects'])} of FFmpeg, "
              f"loader {entry['loader_cycles']} cycles", flush=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--xvfb", action="store_true")
    parser.add_argument("--label", default="")
    parser.add_argument("--library", help="libkavrix.so.1 for the kavrix_start timing")
    parser.add_argument("--json")
    args = parser.parse_args()
    program = os.path.abspath(args.program)

    results = {"label": args.label, "program": program}
    with tempfile.TemporaryDirectory(prefix="kavrix-load-") as work:
        env = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
        env["DISPLAY"] = f":{free_display()}"
        results["headless"] = measure(program, env, args.runs, work, "headless", pattern=True)
        if args.library:
            start = first_start(os.path.abspath(args.library), env, max(5, args.runs // 4), work)
            results["headless"]["start"] = start
            print(f"headless    start: library load {start['library_load_ms']:.2f} ms, first "
                  f"kavrix_start {start['first_start_ms']:.2f} ms, second "
                  f"{start['second_start_ms']:.2f} ms (medians)", flush=True)
        if args.xvfb:
            number = free_display()
            xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1920x1080x24",
                                     "-nolisten", "tcp", "-noreset"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                socket = f"/tmp/.X11-unix/X{number}"
                deadline = time.monotonic() + 10
                while not os.path.exists(socket) and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)
                env["DISPLAY"] = f":{number}"
                results["xvfb"] = measure(program, env, args.runs, work, "xvfb")
            finally:
                xvfb.terminate()
                xvfb.wait()
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
