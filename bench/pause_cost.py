"""What a paused recording costs: the CPU of `kavrix record` on the test
pattern (1080p30) while it records, while it is paused (SIGUSR2) and after
it is resumed, from /proc/PID/stat.

    /usr/bin/python3 bench/pause_cost.py [KAVRIX_PROGRAM] [--paused-seconds 10]

KAVRIX_PROGRAM defaults to build-bench/cli/kavrix. Prints one JSON line.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?",
                        default=os.path.join(here, "..", "build-bench", "cli", "kavrix"))
    parser.add_argument("--paused-seconds", type=float, default=10.0)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    tick = os.sysconf("SC_CLK_TCK")
    with tempfile.TemporaryDirectory() as work:
        proc = subprocess.Popen(
            [args.program, "record", os.path.join(work, "p.mp4"), "--test-pattern",
             "--fps", "30", "-t", "3600"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "DISPLAY": ""})

        def cpu():
            with open("/proc/%d/stat" % proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / tick

        def rate(seconds):
            before = cpu()
            time.sleep(seconds)
            return (cpu() - before) / seconds

        try:
            time.sleep(2)  # past the set-up
            recording = rate(args.seconds)
            proc.send_signal(signal.SIGUSR2)
            time.sleep(0.5)  # past the picture under way
            paused = rate(args.paused_seconds)
            proc.send_signal(signal.SIGUSR2)
            time.sleep(1)
            resumed = rate(args.seconds)
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait()
    print(json.dumps({"recording_cpu_per_s": round(recording, 4),
                      "paused_cpu_per_s": round(paused, 4),
                      "resumed_cpu_per_s": round(resumed, 4),
                      "paused_seconds": args.paused_seconds,
                      "clock_tick_s": 1 / tick}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
