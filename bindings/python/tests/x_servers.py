"""X servers for the tests: a check that none answers where the library looks
by default, and private Xvfb servers on display numbers from 20 up.

The servers end with the test process (SIGKILL when it dies). Inside the
tests' own displays (KAVRIX_TEST_PRIVATE_DISPLAYS=1: namespaces where no
other program's X server is seen) they take no lock files, which live in the
shared /tmp."""

import ctypes
import ctypes.util
import os
import select
import signal
import subprocess
import time

_libx11 = None
_PR_SET_PDEATHSIG = 1


def _private_displays():
    return os.environ.get("KAVRIX_TEST_PRIVATE_DISPLAYS") == "1"


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _xlib():
    global _libx11
    if _libx11 is None:
        _libx11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        _libx11.XOpenDisplay.restype = ctypes.c_void_p
        _libx11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        _libx11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return _libx11


def x_server_that_answers():
    """Clears DISPLAY, then returns the first of ":99" and ":0" on which an X
    server answers (the names the library tries after DISPLAY), or None."""
    os.environ.pop("DISPLAY", None)
    xlib = _xlib()
    for name in (":99", ":0"):
        d = xlib.XOpenDisplay(name.encode())
        if d:
            xlib.XCloseDisplay(d)
            return name
    return None


HEADLESS_REFUSAL = (
    "an X server answers on {}; these tests need a machine where no X server "
    "is reachable (DISPLAY unset, nothing on :99 or :0)")


class Xvfb:
    """One Xvfb server with the given screens (a list of (width, height)),
    depth 24, on the first free display number from 20 up."""

    def __init__(self, screens=((640, 480),)):
        self.proc = None
        self.name = None
        private = _private_displays()
        for number in range(20, 120):
            if not private and os.path.exists("/tmp/.X%d-lock" % number):
                continue
            if os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            if self._start(number, screens):
                return
        raise RuntimeError("no Xvfb server could be started")

    def _start(self, number, screens):
        read_fd, write_fd = os.pipe()
        args = ["Xvfb", ":%d" % number, "-displayfd", str(write_fd), "-nolisten", "tcp"]
        if _private_displays():
            args.append("-nolock")
        for i, (w, h) in enumerate(screens):
            args += ["-screen", str(i), "%dx%dx24" % (w, h)]
        proc = subprocess.Popen(args, pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        os.close(write_fd)
        answer = b""
        deadline = time.monotonic() + 30
        try:
            while not answer.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_fd], [], [], 0.5)
                if ready:
                    chunk = os.read(read_fd, 32)
                    if not chunk:  # the server ended: the number was taken meanwhile
                        break
                    answer += chunk
        finally:
            os.close(read_fd)
        if answer.strip() == str(number).encode():
            self.proc = proc
            self.name = ":%d" % number
            return True
        proc.kill()
        proc.wait()
        return False

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
