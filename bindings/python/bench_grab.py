#!/usr/bin/python3
"""What a grab costs from Python: a kept kavrix.Grabber and the one-shot
kavrix.grab(), on an X server.

    /usr/bin/python3 bindings/python/bench_grab.py [--display :N] [--runs N]
        [--screen 1920x1080] [--json]

Without --display it starts a private Xvfb of --screen (the tests' helper)
with nothing on it; bench/grabbers.py passes the display of its own server,
which shows a still picture, and reads --json: one line per case,
{"case":"NAME","ms":[...],...}. KAVRIX_LIBRARY, or the build tree, gives the
library. The cases, each timed RUNS times after a few untimed grabs:
  py_view       Grabber.grab(always=True).array: read every time, the frame
                lent as a numpy view
  py_copy       Grabber.grab(copy=True, always=True).array: the same, copied
  py_rgb        Grabber.grab(order="rgb", always=True).array: converted
  py_unchanged  Grabber.grab().array of a screen that nothing paints on
  py_oneshot    kavrix.grab(display=...): open, grab, close
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kavrix  # noqa: E402

WARMUP = 3


def timed(fn, runs):
    for _ in range(WARMUP):
        fn()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return times


def measure(display, runs):
    """[(case, times in ms, extra fields)]"""
    results = []
    grabber = kavrix.Grabber(display=display)
    try:
        first = grabber.grab(always=True)
        shape = list(first.array.shape)
        for case, kwargs in (("py_view", {"always": True}),
                             ("py_copy", {"copy": True, "always": True}),
                             ("py_rgb", {"order": "rgb", "always": True}),
                             ("py_unchanged", {})):
            results.append((case, timed(lambda: grabber.grab(**kwargs).array, runs),
                            {"shape": shape}))
    finally:
        close = getattr(grabber, "close", None)
        if close:
            close()
    results.append(("py_oneshot", timed(lambda: kavrix.grab(display=display), runs), {}))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--display", help="X display name (default: a private Xvfb)")
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--screen", default="1920x1080")
    parser.add_argument("--json", action="store_true", help="one JSON line per case")
    args = parser.parse_args()
    if args.display:
        results = measure(args.display, args.runs)
        where = args.display
    else:
        sys.path.insert(0, os.path.join(HERE, "tests"))
        from x_servers import Xvfb

        width, height = map(int, args.screen.split("x"))
        with Xvfb(screens=[(width, height)]) as server:
            results = measure(server.name, args.runs)
        where = "Xvfb %s" % args.screen
    if args.json:
        for case, times, extra in results:
            print(json.dumps(dict(case=case, ms=times, **extra)), flush=True)
        return
    print("library %s, %s, %d runs, cpus %s" % (
        kavrix.load()._name, where, args.runs, sorted(os.sched_getaffinity(0))))
    for case, times, _ in results:
        times = sorted(times)
        print("%-13s median %.3f ms  p90 %.3f ms" % (
            case, statistics.median(times), times[min(len(times) - 1, int(0.9 * len(times)))]))


if __name__ == "__main__":
    main()
