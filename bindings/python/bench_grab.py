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
  py_oneshot    kavrix.grab(display=...) again and again: the grabber that it
                keeps, on a screen that nothing paints on
  py_oneshot_changed  the same after the whole screen was painted again
                (untimed: the root copied onto itself, the same pixels), so
                that each call reads, converts and copies it all
  py_oneshot_fresh    kavrix.grab(display=...) as the first call of a new
                thread: it opens a grabber (closed when the thread ends,
                untimed)
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import statistics
import sys
import threading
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


class Repainter:
    """Paints the whole screen again with its own pixels: the root window
    copied onto itself, children included, so that the damage is the whole
    screen while the picture stays the same."""

    def __init__(self, display):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDefaultRootWindow", "XCreateGC"):
            getattr(x, name).restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        x.XSetSubwindowMode.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        x.XCopyArea.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                ctypes.c_int, ctypes.c_int]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.d = x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError("cannot open %s" % display)
        self.root = x.XDefaultRootWindow(self.d)
        self.gc = x.XCreateGC(self.d, self.root, 0, None)
        x.XSetSubwindowMode(self.d, self.gc, 1)  # IncludeInferiors
        self.w, self.h = x.XDisplayWidth(self.d, 0), x.XDisplayHeight(self.d, 0)

    def __call__(self):
        self.x.XCopyArea(self.d, self.root, self.root, self.gc, 0, 0, self.w, self.h, 0, 0)
        self.x.XSync(self.d, 0)

    def close(self):
        self.x.XFreeGC(self.d, self.gc)
        self.x.XCloseDisplay(self.d)


def timed_after(before, fn, runs):
    """fn timed, with before() untimed ahead of each call."""
    for _ in range(WARMUP):
        before()
        fn()
    times = []
    for _ in range(runs):
        before()
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return times


def in_new_thread(fn):
    """The time of fn() as the first thing a new thread does."""
    took = []

    def run():
        t = time.perf_counter()
        fn()
        took.append((time.perf_counter() - t) * 1000)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if not took:
        raise RuntimeError("the grab failed in its thread")
    return took[0]


def measure(display, runs):
    """[(case, times in ms, extra fields)]"""
    results = []
    grabber = kavrix.Grabber(display=display)
    try:
        for case, kwargs in (("py_view", {"always": True}),
                             ("py_copy", {"copy": True, "always": True}),
                             ("py_rgb", {"order": "rgb", "always": True}),
                             ("py_unchanged", {})):
            last = []
            times = timed(lambda: last.append(grabber.grab(**kwargs).array.shape), runs)
            results.append((case, times, {"shape": list(last[-1])}))
    finally:
        close = getattr(grabber, "close", None)
        if close:
            close()
    results.append(("py_oneshot", timed(lambda: kavrix.grab(display=display), runs), {}))
    repaint = Repainter(display)
    try:
        changed = []

        def grab_changed():
            changed.append(kavrix.grab(display=display).changed)

        results.append(("py_oneshot_changed", timed_after(repaint, grab_changed, runs),
                        {"changed_frames": sum(1 for c in changed[WARMUP:] if c)}))
    finally:
        repaint.close()
    results.append(("py_oneshot_fresh",
                    [in_new_thread(lambda: kavrix.grab(display=display)) for _ in range(runs)], {}))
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
