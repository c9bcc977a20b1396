"""Screen capture for X11 desktops: a ctypes binding of libkavrix.

    import kavrix
    print(kavrix.probe()["displays"][0])
    kavrix.screenshot("shot.png", region=(0, 0, 640, 480))
    with kavrix.Recording("clip.mp4", fps=30) as rec:
        time.sleep(3)
        print(rec.status())
    print(rec.result)

The library is found, in this order, by the path given to load(), by the
environment variable KAVRIX_LIBRARY, or by the system's search for
libkavrix.so.1 (LD_LIBRARY_PATH, the ldconfig cache, the standard directories).

The library keeps shared state without locks and wants one call at a time.
This module serialises its own calls with one lock, and copies every report
before releasing it, so it may be used from several Python threads. Another
binding or C code in the same process must not call the library meanwhile.
"""

import ctypes
import ctypes.util
import json
import os
import threading

__all__ = ["KavrixError", "Recording", "load", "probe", "screenshot", "version",
           "write_png"]

_lock = threading.RLock()
_lib = None


class KavrixError(Exception):
    """A failed library call: `function`, its return `code` and `message`
    (the library's last-error text, or the meaning of a PNG writer's code)."""

    def __init__(self, function, code, message):
        super().__init__("%s failed (code %d): %s" % (function, code, message))
        self.function = function
        self.code = code
        self.message = message


_PNG_CODES = {
    -1: "invalid argument",
    -2: "the file cannot be created",
    -3: "the file could not be written completely",
    -4: "out of memory",
    -5: "out of memory",
}


def _declare(lib):
    c_int32, c_char_p = ctypes.c_int32, ctypes.c_char_p
    out_text = ctypes.POINTER(ctypes.c_char_p)
    signatures = {
        "kavrix_version": (c_char_p, []),
        "kavrix_last_error": (c_char_p, []),
        "kavrix_probe": (c_int32, [out_text]),
        "kavrix_screenshot": (c_int32, [c_char_p, c_char_p, out_text]),
        "kavrix_start": (c_int32, [c_char_p, c_char_p, ctypes.POINTER(c_int32)]),
        "kavrix_status": (c_int32, [c_int32, out_text]),
        "kavrix_stop": (c_int32, [c_int32, out_text]),
        "write_png_rgba": (c_int32, [c_char_p, c_int32, c_int32, ctypes.c_void_p, c_int32]),
        "write_png_bgra": (c_int32, [c_char_p, c_int32, c_int32, ctypes.c_void_p, c_int32]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def _open(path):
    if path is not None:
        return ctypes.CDLL(os.fspath(path))
    from_env = os.environ.get("KAVRIX_LIBRARY")
    if from_env:
        return ctypes.CDLL(from_env)
    try:
        return ctypes.CDLL("libkavrix.so.1")
    except OSError:
        found = ctypes.util.find_library("kavrix")
        if found is None:
            raise OSError("libkavrix not found: pass its path to kavrix.load(), set "
                          "KAVRIX_LIBRARY, or install it where the system looks "
                          "(or add its directory to LD_LIBRARY_PATH)") from None
        return ctypes.CDLL(found)


def load(path=None):
    """Loads the library (see the module's text for where it looks) and
    returns the ctypes handle. Without a path, an already loaded library is
    kept; with one, that file is loaded and used from then on."""
    global _lib
    with _lock:
        if _lib is None or path is not None:
            _lib = _declare(_open(path))
        return _lib


def _library():
    return _lib if _lib is not None else load()


def _path_bytes(path):
    return os.fsencode(path)


def _options(display=0, region=None, **extra):
    options = {"display": int(display)}
    if region is not None:
        if isinstance(region, dict):
            x, y, w, h = (region[k] for k in ("x", "y", "w", "h"))
        else:
            x, y, w, h = region
        options["region"] = {"x": int(x), "y": int(y), "w": int(w), "h": int(h)}
    for key, value in extra.items():
        if value is not None:
            options[key] = value
    return json.dumps(options).encode()


def _fail(lib, function, code):
    raise KavrixError(function, code, lib.kavrix_last_error().decode(errors="replace"))


def _report(text):
    # Reports are UTF-8 JSON; path bytes that are not UTF-8 come as U+FFFD.
    return json.loads(text.decode("utf-8"))


def version():
    """The library's version text, e.g. "1.0.0"."""
    with _lock:
        return _library().kavrix_version().decode()


def probe():
    """What there is to capture: {"displays": [{"index", "width", "height",
    "refresh_hz"}], "capture_method": "x11", "can_audio": True}."""
    with _lock:
        lib = _library()
        out = ctypes.c_char_p()
        rc = lib.kavrix_probe(ctypes.byref(out))
        if rc != 0:
            _fail(lib, "kavrix_probe", rc)
        return _report(out.value)


def screenshot(path, display=0, region=None):
    """Writes a PNG screenshot of screen `display`, or of `region` ((x, y, w, h)
    or {"x", "y", "w", "h"}) of it, clipped to the screen. Returns the report:
    {"ok", "output", "width", "height", "size_bytes", "source"}; source is
    "x11", or "pattern" when the file holds the test pattern."""
    options = _options(display, region)
    with _lock:
        lib = _library()
        out = ctypes.c_char_p()
        rc = lib.kavrix_screenshot(_path_bytes(path), options, ctypes.byref(out))
        if rc != 0:
            _fail(lib, "kavrix_screenshot", rc)
        return _report(out.value)


class Recording:
    """A recording running in the background from construction to stop().

    The file's extension picks the container (.mp4, .mkv, ...); gif=True makes
    an animated GIF (converted by the ffmpeg program when stopped). fps is 1
    to 120 (default 30), bitrate_kbps above 100 (default 8000). As a context
    manager it stops on leaving the block, also after an exception.
    """

    def __init__(self, path, fps=None, bitrate_kbps=None, display=0, region=None,
                 gif=False):
        self.path = path
        self.result = None
        options = _options(display, region, fps=fps, bitrate_kbps=bitrate_kbps,
                           gif=True if gif else None)
        with _lock:
            lib = _library()
            job = ctypes.c_int32()
            rc = lib.kavrix_start(_path_bytes(path), options, ctypes.byref(job))
            if rc != 0:
                _fail(lib, "kavrix_start", rc)
            self.job = job.value

    @property
    def running(self):
        return self.result is None

    def status(self):
        """Progress: {"progress_percent", "elapsed_s", "size_mb", "dropped_frames"},
        and "error" with the recording's own message once it has failed."""
        with _lock:
            if self.result is not None:
                raise KavrixError("kavrix_status", -1, "the recording has been stopped")
            lib = _library()
            out = ctypes.c_char_p()
            rc = lib.kavrix_status(self.job, ctypes.byref(out))
            if rc != 0:
                _fail(lib, "kavrix_status", rc)
            return _report(out.value)

    def stop(self):
        """Stops, waits until the file is finished, and returns the report
        {"output", "size_mb", "duration_s", "frames", "dropped_frames", "source"}
        and "error" when the recording failed (no file could be written), also
        kept as `result`. A second call returns the same report."""
        with _lock:
            if self.result is not None:
                return self.result
            lib = _library()
            out = ctypes.c_char_p()
            rc = lib.kavrix_stop(self.job, ctypes.byref(out))
            if rc != 0:
                _fail(lib, "kavrix_stop", rc)
            self.result = _report(out.value)
            return self.result

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def write_png(path, width, height, pixels, order="rgba", stride=0):
    """Writes 32-bit pixels (any bytes-like object: bytes, bytearray, memoryview,
    array, a C-contiguous numpy array) as an uncompressed PNG file. order is
    "rgba" or "bgra"; stride is the distance in bytes between row starts,
    0 for width * 4. Alpha is kept exactly."""
    if order not in ("rgba", "bgra"):
        raise ValueError("order must be 'rgba' or 'bgra', not %r" % (order,))
    view = memoryview(pixels).cast("B")
    row = stride if stride > 0 else width * 4
    needed = row * (height - 1) + width * 4 if width > 0 and height > 0 else 0
    if view.nbytes < needed:
        raise ValueError("pixels hold %d bytes; %dx%d with stride %d needs %d"
                         % (view.nbytes, width, height, row, needed))
    if isinstance(pixels, bytes):
        buffer = pixels
    elif view.readonly:
        buffer = ctypes.create_string_buffer(view.tobytes(), view.nbytes)
    else:
        buffer = (ctypes.c_uint8 * view.nbytes).from_buffer(view)
    name = "write_png_" + order
    with _lock:
        rc = getattr(_library(), name)(_path_bytes(path), width, height, buffer, stride)
    if rc != 0:
        raise KavrixError(name, rc, _PNG_CODES.get(rc, "unknown failure"))
