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
  py_bare       the bare grab from this process: XShmGetImage of the root
                into one kept MIT-SHM segment (libXext through ctypes), the
                reference of the ratios
  py_view       Grabber.grab(always=True).array: read every time, the frame
                lent as a numpy view
  py_copy       Grabber.grab(copy=True, always=True).array: the same, copied
  py_rgb        Grabber.grab(order="rgb", always=True).array: converted
  py_unchanged  Grabber.grab().array of a screen that nothing paints on
py_bare, py_view, py_copy and py_rgb take turns, 10 grabs each a round, so
that a change in the machine's load falls on all of them alike.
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


BLOCK = 10


def in_turns(cases, runs):
    """{name: times} of several fns timed BLOCK calls at a time, in turns,
    each block after one untimed call (the caches as one fn alone keeps
    them), starting one further along each round."""
    for _ in range(WARMUP):
        for _, fn in cases:
            fn()
    times = {name: [] for name, _ in cases}
    for r, done in enumerate(range(0, runs, BLOCK)):
        for j in range(len(cases)):
            name, fn = cases[(r + j) % len(cases)]
            fn()
            for _ in range(min(BLOCK, runs - done)):
                t = time.perf_counter()
                fn()
                times[name].append((time.perf_counter() - t) * 1000)
    return times


class _ShmInfo(ctypes.Structure):
    _fields_ = [("shmseg", ctypes.c_ulong), ("shmid", ctypes.c_int),
                ("shmaddr", ctypes.c_void_p), ("readOnly", ctypes.c_int)]


class _XImageHead(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int)]


class BareGrab:
    """The bare grab: one connection, one MIT-SHM segment, XShmGetImage of
    the root into it and nothing else."""

    def __init__(self, display):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xext = ctypes.CDLL(ctypes.util.find_library("Xext") or "libXext.so.6")
        libc = ctypes.CDLL(None, use_errno=True)
        vp, ul, ci = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
        x.XOpenDisplay.restype = vp
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name, res in (("XDefaultScreen", ci), ("XRootWindow", ul), ("XDefaultVisual", vp),
                          ("XDefaultDepth", ci), ("XDisplayWidth", ci), ("XDisplayHeight", ci)):
            getattr(x, name).restype = res
        x.XDefaultScreen.argtypes = [vp]
        for name in ("XRootWindow", "XDefaultVisual", "XDefaultDepth", "XDisplayWidth",
                     "XDisplayHeight"):
            getattr(x, name).argtypes = [vp, ci]
        x.XSync.argtypes = [vp, ci]
        x.XCloseDisplay.argtypes = [vp]
        xext.XShmCreateImage.restype = ctypes.POINTER(_XImageHead)
        xext.XShmCreateImage.argtypes = [vp, vp, ctypes.c_uint, ci, vp, ctypes.POINTER(_ShmInfo),
                                         ctypes.c_uint, ctypes.c_uint]
        xext.XShmAttach.argtypes = xext.XShmDetach.argtypes = [vp, ctypes.POINTER(_ShmInfo)]
        xext.XShmGetImage.argtypes = [vp, ul, ctypes.POINTER(_XImageHead), ci, ci, ul]
        libc.shmget.restype = ci
        libc.shmget.argtypes = [ci, ctypes.c_size_t, ci]
        libc.shmat.restype = vp
        libc.shmat.argtypes = [ci, vp, ci]
        libc.shmdt.argtypes = [vp]
        libc.shmctl.argtypes = [ci, ci, vp]
        self.x, self.xext, self.libc = x, xext, libc
        self.d = x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError("cannot open %s" % display)
        screen = x.XDefaultScreen(self.d)
        self.root = x.XRootWindow(self.d, screen)
        self.info = _ShmInfo()
        self.image = xext.XShmCreateImage(self.d, x.XDefaultVisual(self.d, screen),
                                          x.XDefaultDepth(self.d, screen), 2, None,
                                          ctypes.byref(self.info), x.XDisplayWidth(self.d, screen),
                                          x.XDisplayHeight(self.d, screen))
        head = self.image.contents
        self.info.shmid = libc.shmget(0, head.bytes_per_line * head.height, 0o1600)
        if self.info.shmid < 0:
            raise OSError(ctypes.get_errno(), "shmget")
        self.info.shmaddr = head.data = libc.shmat(self.info.shmid, None, 0)
        self.info.readOnly = 0
        xext.XShmAttach(self.d, ctypes.byref(self.info))
        x.XSync(self.d, 0)
        libc.shmctl(self.info.shmid, 0, None)  # IPC_RMID: gone once both detach
        self.all_planes = ctypes.c_ulong(-1).value

    def __call__(self):
        if not self.xext.XShmGetImage(self.d, self.root, self.image, 0, 0, self.all_planes):
            raise RuntimeError("XShmGetImage failed")

    def close(self):
        self.xext.XShmDetach(self.d, ctypes.byref(self.info))
        self.x.XSync(self.d, 0)
        self.libc.shmdt(self.info.shmaddr)
        self.x.XCloseDisplay(self.d)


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
    bare = BareGrab(display)
    try:
        shapes = {}

        def grab_case(name, **kwargs):
            def fn():
                shapes[name] = grabber.grab(**kwargs).array.shape
            return name, fn

        turns = in_turns([("py_bare", bare),
                          grab_case("py_view", always=True),
                          grab_case("py_copy", copy=True, always=True),
                          grab_case("py_rgb", order="rgb", always=True)], runs)
        for name, times in turns.items():
            results.append((name, times, {"shape": list(shapes[name])} if name in shapes else {}))
        name, fn = grab_case("py_unchanged")
        results.append((name, timed(fn, runs), {"shape": list(shapes.get(name, ()))}))
    finally:
        bare.close()
        grabber.close()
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
