"""Screen capture for X11 desktops: a ctypes binding of libkavrix.

    import time, kavrix
    print(kavrix.probe()["displays"][0])
    kavrix.screenshot("shot.png", region=(0, 0, 640, 480))
    image = kavrix.grab(region=(0, 0, 64, 64))   # pixels in memory, no file
    with kavrix.Grabber(monitor=0) as grabber:   # repeated grabs, no copy
        for frame in grabber.frames(fps=30):
            print(frame.array.shape, frame.changed)
            break
    with kavrix.Recording("clip.mp4", fps=30) as rec:
        time.sleep(3)
        print(rec.status())
    print(rec.result)

Where the library comes from, in this order: the path given to load(); the
environment variable KAVRIX_LIBRARY; the build tree beside this file
(build/libkavrix.so.1 two directories up, as in a checkout after the build);
the system's search for libkavrix.so.1 (LD_LIBRARY_PATH, the ldconfig cache,
the standard directories). The first call loads it when load() was not called.

Arguments are checked before the library is called: a value of the wrong type
raises TypeError, one out of range ValueError, a misspelt keyword TypeError.
A call that the library refuses raises KavrixError with its code and message;
a recording whose own worker failed raises RecordingError (a KavrixError) from
status() and stop(), and so does stop() of a recording that is the test
pattern unasked.

The library keeps shared state without locks and wants one call at a time.
This module serialises its own calls with one lock and copies every report
before releasing it, so it may be used from several Python threads. Another
binding or C code in the same process must not call the library meanwhile.
Grabbers are the exception: the library lets several of them work at once,
so a Grabber (and grab(), which keeps one for each thread) waits only for
itself, and its calls run without the GIL.
"""

from __future__ import annotations

import atexit
import ctypes
import ctypes.util
import json
import math
import operator
import os
import re
import struct
import threading
import time
import weakref
import zlib
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

__version__ = "1.0.0"

__all__ = ["Grabber", "Image", "KavrixError", "Recording", "RecordingError", "grab", "load",
           "probe", "screenshot", "version", "windows", "write_png"]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
"""A file name: str, bytes (passed as they stand) or an os.PathLike."""

RegionArg = Union[Sequence[int], Mapping[str, int]]
"""A rectangle: (x, y, w, h) or {"x": .., "y": .., "w": .., "h": ..}."""

Report = Dict[str, Any]

_INT32_MAX = 2**31 - 1
_WINDOW_MAX = 0x1FFFFFFF  # X ids have 29 bits
_lock = threading.RLock()
_lib: Optional[ctypes.CDLL] = None


class KavrixError(Exception):
    """A failed library call.

    Attributes: `function` (the library function, e.g. "kavrix_screenshot"),
    `code` (its return code) and `message` (the library's last-error text, or
    the meaning of a PNG writer's code).
    """

    def __init__(self, function: str, code: int, message: str) -> None:
        super().__init__("%s failed (code %d): %s" % (function, code, message))
        self.function = function
        self.code = code
        self.message = message


class RecordingError(KavrixError):
    """A recording whose worker failed (the file could not be written, the
    GIF conversion failed, ...), or one that is the test pattern where the
    screen or a window was asked for. The calls themselves returned 0: `code`
    is 0, `message` is the report's "error" text (or why the pattern was
    refused) and `report` the whole report."""

    def __init__(self, function: str, path: str, report: Report,
                 message: Optional[str] = None) -> None:
        if message is None:
            message = report["error"]
        Exception.__init__(self, "recording %r failed: %s" % (path, message))
        self.function = function
        self.code = 0
        self.message = message
        self.report = report


_PNG_CODES = {
    -1: "invalid argument",
    -2: "the file cannot be created",
    -3: "the file could not be written completely",
    -4: "out of memory",
    -5: "out of memory",
}


# ---------------------------------------------------------------- loading

def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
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
    # The grabbers and the window list: optional, so that a library that
    # predates them still loads (Grabber and windows() then raise).
    frame, rect = ctypes.POINTER(_Frame), ctypes.POINTER(_Rect)
    optional = {
        "kavrix_grabber_open": (c_int32, [c_char_p, ctypes.POINTER(c_int32)]),
        "kavrix_grabber_grab": (c_int32, [c_int32, c_int32, c_int32, frame]),
        "kavrix_grabber_grab_into": (c_int32, [c_int32, c_int32, c_int32, ctypes.c_void_p,
                                               ctypes.c_int64, c_int32, frame]),
        "kavrix_grabber_changes": (c_int32, [c_int32, rect, c_int32, ctypes.POINTER(c_int32)]),
        "kavrix_grabber_wait": (c_int32, [c_int32, c_int32]),
        "kavrix_grabber_info": (c_int32, [c_int32, out_text]),
        "kavrix_grabber_close": (c_int32, [c_int32]),
        "kavrix_windows": (c_int32, [c_char_p, out_text]),
        # The recording controls (Recording.pause() and the like raise without them).
        "kavrix_pause": (c_int32, [c_int32]),
        "kavrix_resume": (c_int32, [c_int32]),
        "kavrix_mark": (c_int32, [c_int32, c_char_p]),
        "kavrix_save_replay": (c_int32, [c_int32, c_char_p, out_text]),
    }
    for name, (restype, argtypes) in optional.items():
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.restype = restype
            fn.argtypes = argtypes
    return lib


class _Frame(ctypes.Structure):
    """struct kavrix_frame."""
    _fields_ = [("pixels", ctypes.c_void_p),
                ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("stride", ctypes.c_int32), ("pixel_format", ctypes.c_int32),
                ("changed", ctypes.c_int32), ("change_count", ctypes.c_int32),
                ("resized", ctypes.c_int32), ("x", ctypes.c_int32), ("y", ctypes.c_int32),
                ("from_screen", ctypes.c_int32), ("sequence", ctypes.c_int64)]


class _Rect(ctypes.Structure):
    """struct kavrix_rect."""
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32),
                ("width", ctypes.c_int32), ("height", ctypes.c_int32)]


def _build_tree_candidates() -> List[str]:
    """build/libkavrix.so.1 two directories above this file, by the path it
    was imported by and by its real path (they differ behind a symlink)."""
    found = []
    for here in (os.path.abspath(__file__), os.path.realpath(__file__)):
        candidate = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(here))),
                                 "build", "libkavrix.so.1")
        if candidate not in found:
            found.append(candidate)
    return found


def _open(path: Optional[PathArg]) -> ctypes.CDLL:
    if path is not None:
        return ctypes.CDLL(os.fsdecode(path), use_errno=True)
    from_env = os.environ.get("KAVRIX_LIBRARY")
    if from_env:
        return ctypes.CDLL(from_env, use_errno=True)
    for candidate in _build_tree_candidates():
        if os.path.exists(candidate):
            return ctypes.CDLL(candidate, use_errno=True)
    try:
        return ctypes.CDLL("libkavrix.so.1", use_errno=True)
    except OSError:
        found = ctypes.util.find_library("kavrix")
        if found is None:
            raise OSError("libkavrix not found: pass its path to kavrix.load(), set "
                          "KAVRIX_LIBRARY, build it into build/ of this checkout, or "
                          "install it where the system looks (or add its directory "
                          "to LD_LIBRARY_PATH)") from None
        return ctypes.CDLL(found, use_errno=True)


def load(path: Optional[PathArg] = None) -> ctypes.CDLL:
    """Loads the library and returns its ctypes handle.

    Without a path an already loaded library is kept, else it is looked for
    as the module's text says; with a path, that file is loaded and used from
    then on. Raises OSError when no library can be loaded.
    """
    global _lib
    with _lock:
        if _lib is None or path is not None:
            _lib = _declare(_open(path))
        return _lib


def _library() -> ctypes.CDLL:
    return _lib if _lib is not None else load()


# ---------------------------------------------------------------- argument checks

def _int(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, not bool" % name)
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__)) from None
    if not low <= number <= high:
        raise ValueError("%s must be %d to %d, not %d" % (name, low, high, number))
    return number


def _bool(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError("%s must be True or False, not %s" % (name, type(value).__name__))
    return value


def _path(value: Any, name: str = "path") -> bytes:
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError("%s must be str, bytes or os.PathLike, not %s"
                        % (name, type(value).__name__))
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError("%s must not contain a NUL byte" % name)
    return raw


def _region(value: Any) -> Dict[str, int]:
    if isinstance(value, Mapping):
        keys = set(value)
        if keys != {"x", "y", "w", "h"}:
            raise ValueError("region needs exactly the keys x, y, w, h, not %s"
                             % ", ".join(sorted(map(str, keys))))
        x, y, w, h = (value[k] for k in ("x", "y", "w", "h"))
    elif isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise TypeError("region must be (x, y, w, h) or a mapping with x, y, w, h, not %s"
                        % type(value).__name__)
    else:
        if len(value) != 4:
            raise ValueError("region must have 4 values (x, y, w, h), not %d" % len(value))
        x, y, w, h = value
    rect = {"x": _int("region x", x, 0, _INT32_MAX), "y": _int("region y", y, 0, _INT32_MAX),
            "w": _int("region w", w, 1, _INT32_MAX), "h": _int("region h", h, 1, _INT32_MAX)}
    if rect["x"] + rect["w"] > _INT32_MAX or rect["y"] + rect["h"] > _INT32_MAX:
        raise ValueError("region reaches past %d" % _INT32_MAX)
    return rect


def _monitor(value: Any) -> Union[int, str]:
    if isinstance(value, str):
        if not value or "\0" in value:
            raise ValueError("monitor name must be a non-empty text without NUL")
        return value
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError("monitor must be an index (int) or a name (str), not %s"
                        % type(value).__name__)
    return _int("monitor", value, 0, _INT32_MAX)


def _window(value: Any) -> int:
    """An X window id: an int, or its text in 0x hex or decimal as the kavrix
    program takes it ("0x4003de", "4195294")."""
    if isinstance(value, str):
        text = value.strip()
        if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
            value = int(text, 16)
        elif re.fullmatch(r"[0-9]+", text):
            value = int(text, 10)
        else:
            raise ValueError("window %r is not an X window id (0x1 to 0x1fffffff) such as "
                             "'0x3c00007' or 62914567" % (value,))
    return _int("window", value, 1, _WINDOW_MAX)


def _common(display: Any, region: Any, monitor: Any, window: Any, cursor: Any,
            test_pattern: Any = False) -> Dict[str, Any]:
    """Options shared by screenshots and recordings; None leaves a key out."""
    options: Dict[str, Any] = {"display": _int("display", display, 0, _INT32_MAX)}
    _add_source(options, region, monitor, window, cursor, test_pattern)
    return options


def _add_source(options: Dict[str, Any], region: Any, monitor: Any, window: Any, cursor: Any,
                test_pattern: Any, cursor_only_true: bool = False) -> None:
    """The keys that say what a picture shows; None leaves a key out, and
    so does a False cursor where cursor_only_true."""
    if _bool("test_pattern", test_pattern):
        options["test_pattern"] = True
    if region is not None:
        options["region"] = _region(region)
    if monitor is not None:
        options["monitor"] = _monitor(monitor)
    if window is not None:
        options["window"] = _window(window)
    if cursor is not None:
        wanted = _bool("cursor", cursor)
        if wanted or not cursor_only_true:
            options["cursor"] = wanted


def _encode(options: Mapping[str, Any]) -> bytes:
    return json.dumps(options, separators=(",", ":")).encode()


def _frame_rate_mode(mode: Any, vfr: Any) -> Optional[str]:
    """The recording's "frame_rate_mode" from either spelling; None when
    neither is given."""
    if mode is not None:
        if not isinstance(mode, str):
            raise TypeError("frame_rate_mode must be a str, not %s" % type(mode).__name__)
        if mode not in ("constant", "variable"):
            raise ValueError("frame_rate_mode must be 'constant' or 'variable', not %r" % mode)
    if vfr is not None:
        by_flag = "variable" if _bool("vfr", vfr) else "constant"
        if mode is not None and mode != by_flag:
            raise ValueError("vfr=%r contradicts frame_rate_mode=%r" % (vfr, mode))
        mode = by_flag
    return mode


def _is_gif_name(raw: bytes) -> bool:
    return raw.lower().endswith(b".gif")


def _fail(lib: ctypes.CDLL, function: str, code: int) -> None:
    raise KavrixError(function, code, lib.kavrix_last_error().decode(errors="replace"))


def _report(text: bytes) -> Report:
    # Reports are UTF-8 JSON; path bytes that are not UTF-8 come as U+FFFD.
    return json.loads(text.decode("utf-8"))


def _pattern_refused(function: str, report: Report) -> KavrixError:
    """The error of a picture that is the test pattern where the screen or a
    window was asked for."""
    if report.get("window_method") == "missing":
        why = "no window 0x%x" % report.get("window", 0) if report.get("window") else \
            "no window: window is not an X window id"
    else:
        why = ("nothing was read from the X server: it did not answer, the region lies "
               "outside the screen, or the screen's pixels cannot be read")
    return KavrixError(function, 0, why + "; the picture would be the test pattern "
                       "(test_pattern=True takes it)")


_PATTERN_RECORDING = ("nothing was read from the X server: it did not answer or the region "
                      "lies outside the screen; the recording is the test pattern "
                      "(test_pattern=True takes it)")


# ---------------------------------------------------------------- calls

def version() -> str:
    """The library's version text, e.g. "1.0.0" (this module's own version
    is `__version__`)."""
    with _lock:
        return _library().kavrix_version().decode()


def probe() -> Report:
    """What there is to capture.

    Returns {"displays": [{"index", "width", "height", "refresh_hz"}, ...],
    "capture_method": "x11", "can_audio": True}, with more keys where the
    library gives them (monitors, the source of the pixels).
    """
    with _lock:
        lib = _library()
        out = ctypes.c_char_p()
        rc = lib.kavrix_probe(ctypes.byref(out))
        if rc != 0:
            _fail(lib, "kavrix_probe", rc)
        return _report(out.value)


def _screenshot(raw_path: bytes, options: bytes) -> Report:
    with _lock:
        lib = _library()
        out = ctypes.c_char_p()
        rc = lib.kavrix_screenshot(raw_path, options, ctypes.byref(out))
        if rc != 0:
            _fail(lib, "kavrix_screenshot", rc)
        return _report(out.value)


def screenshot(path: PathArg, *, display: int = 0, region: Optional[RegionArg] = None,
               monitor: Union[int, str, None] = None, window: Union[int, str, None] = None,
               cursor: Optional[bool] = None, png_level: Optional[int] = 1,
               quality: Optional[int] = None, test_pattern: bool = False) -> Report:
    """Writes a screenshot of screen `display` into the file `path`.

    region: (x, y, w, h) or {"x", "y", "w", "h"}, clipped to the screen;
        x, y >= 0 and w, h >= 1.
    monitor: a monitor of the screen, by index (int >= 0) or name ("DP-1").
    window: an X window id (int, 1 to 0x1FFFFFFF, or its text: "0x4003de")
        to capture instead of the screen.
    cursor: True draws the mouse pointer into the picture.
    png_level: 0 (stored, the fastest, about as large as the raw pixels) to
        9; 1, the default as in the kavrix program, makes a desktop about a
        hundred times smaller in about the same time. None is 1.
    quality: 1 to 100, for a name ending in .jpg or .jpeg.
    test_pattern: True takes the moving test pattern (1920x1080, display 0)
        and asks no X server.
    Libraries that predate monitor, window, cursor, png_level or quality take
    the picture without them.

    Returns the report {"ok", "output", "width", "height", "size_bytes",
    "source"}; "source" is "x11", or "pattern" with test_pattern=True.
    Raises KavrixError when the library refuses (no such screen or monitor,
    the file cannot be written), and (with code 0) when no pixel came from an
    X server (none answers, the window does not exist, the region lies
    outside the screen) and test_pattern was not asked for: a file that the
    call made is then removed.
    """
    raw = _path(path)
    options = _common(display, region, monitor, window, cursor, test_pattern)
    options["png_level"] = 1 if png_level is None else _int("png_level", png_level, 0, 9)
    if quality is not None:
        options["quality"] = _int("quality", quality, 1, 100)
    existed = os.path.lexists(raw)
    report = _screenshot(raw, _encode(options))
    if report.get("source") == "pattern" and not test_pattern:
        if not existed:
            try:
                os.unlink(raw)
            except OSError:
                pass
        raise _pattern_refused("kavrix_screenshot", report)
    return report


# ---------------------------------------------------------------- images

_ORDERS = {"bgra": 0, "rgba": 1, "rgb": 2}
_ORDER_NAMES = ("bgra", "rgba", "rgb")
_PIL_MODES = {"bgra": ("RGBA", "BGRA"), "rgba": ("RGBA", "RGBA"), "rgb": ("RGB", "RGB")}
_numpy_module: Any = None  # the numpy module once looked for; False: not installed


def _numpy() -> Any:
    """numpy, imported on first use; None when it is not installed."""
    global _numpy_module
    if _numpy_module is None:
        try:
            import numpy
            _numpy_module = numpy
        except ImportError:
            _numpy_module = False
    return _numpy_module or None


def _order(value: Any) -> int:
    if not isinstance(value, str):
        raise TypeError("order must be 'bgra', 'rgba' or 'rgb', not %s" % type(value).__name__)
    fmt = _ORDERS.get(value)
    if fmt is None:
        raise ValueError("order must be 'bgra', 'rgba' or 'rgb', not %r" % (value,))
    return fmt


class Image:
    """Pixels of a screen rectangle in memory, from grab() or Grabber.grab().

    pixels: the bytes of `height` rows, `stride` bytes apart, rows from the
        top, each pixel 4 bytes (3 for order "rgb") in the order `order`.
        From kavrix.grab(): bytes, in the order red, green, blue, alpha and
        packed (stride = width * 4). From Grabber.grab(): a read-only
        memoryview, of the grabber's lent frame (copy=False) or of the
        image's own array (copy=True).
    width, height, stride: the picture's size and row distance in bytes.
    order: "rgba", "bgra" or "rgb", the byte order of a pixel.
    source: "x11", or "pattern" when the pixels are the test pattern.
    x, y: the origin of the rectangle taken, in the screen or the window.
    changed: True when the source changed since the grabber's previous grab
        (always for its first, after a resize, and for the test pattern),
        False when nothing changed (the pixels are the previous frame's,
        nothing was read), None when the server cannot tell (no XDamage).
    resized: True when the size differs from the grabber's previous grab.
    rects: the rectangles (x, y, w, h) that changed since the grabber's
        previous grab, in the image's pixels; the whole image after the first
        grab or a resize, [] when nothing changed.
    sequence: the grabber's grab number, 1 for its first.
    array: the pixels as a numpy array of shape (height, width, 4), or
        (height, width, 3) for "rgb", dtype uint8, without a copy: read-only
        over lent or bytes pixels, writable when the image owns it
        (Grabber.grab(copy=True)). numpy.asarray(image) gives it too. It
        needs numpy (python3-numpy): without it `array` raises ImportError,
        while `pixels` and everything else work.
    to_pil(): a Pillow image (a copy), which needs Pillow (python3-pil).
    """

    __slots__ = ("pixels", "width", "height", "stride", "source", "order", "x", "y",
                 "changed", "resized", "rects", "sequence", "_array")

    def __init__(self, pixels: Any, width: int, height: int, stride: int, source: str,
                 order: str = "rgba", changed: Optional[bool] = True, rects: Any = None,
                 sequence: int = 0, x: int = 0, y: int = 0, resized: bool = False,
                 array: Any = None) -> None:
        self.pixels = pixels
        self.width = width
        self.height = height
        self.stride = stride
        self.source = source
        self.order = order
        self.changed = changed
        self.rects = [(0, 0, width, height)] if rects is None else rects
        self.sequence = sequence
        self.x = x
        self.y = y
        self.resized = resized
        self._array = array

    @property
    def array(self) -> Any:
        """The pixels as a numpy array (height, width, 4 or 3) of uint8."""
        if self._array is None:
            numpy = _numpy()
            if numpy is None:
                raise ImportError("Image.array needs numpy (Debian: python3-numpy); "
                                  "Image.pixels holds the bytes")
            channels = 3 if self.order == "rgb" else 4
            data = numpy.frombuffer(self.pixels, dtype=numpy.uint8)
            self._array = numpy.ndarray((self.height, self.width, channels), numpy.uint8,
                                        data, 0, (self.stride, channels, 1))
        return self._array

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        """numpy.asarray(image): the array, converted when a dtype is asked."""
        array = self.array
        return array if dtype is None else array.astype(dtype)

    def to_pil(self) -> Any:
        """A Pillow image of the pixels: mode "RGBA" ("RGB" for order
        "rgb"), a copy that stays valid whatever the grabber does next.
        Raises ImportError without Pillow (Debian: python3-pil)."""
        try:
            from PIL import Image as PILImage
        except ImportError:
            raise ImportError("Image.to_pil() needs Pillow (Debian: python3-pil)") from None
        mode, raw_mode = _PIL_MODES[self.order]
        return PILImage.frombytes(mode, (self.width, self.height), bytes(self.pixels), "raw",
                                  raw_mode, self.stride, 1)

    def __repr__(self) -> str:
        return "kavrix.Image(%dx%d, stride %d, order %r, source %r)" % (
            self.width, self.height, self.stride, self.order, self.source)


class _Stream:
    """The zlib stream of a PNG, scattered over its IDAT chunks, read in
    place: small reads give bytes, take() gives views of the file."""

    def __init__(self, view: memoryview, chunks: List[Tuple[int, int]]) -> None:
        self.view = view
        self.chunks = chunks  # (offset in the file, length) of each IDAT body
        self.index = 0
        self.offset = chunks[0][0] if chunks else 0

    def _advance(self) -> None:
        while self.index < len(self.chunks):
            start, length = self.chunks[self.index]
            if self.offset < start + length:
                return
            self.index += 1
            if self.index < len(self.chunks):
                self.offset = self.chunks[self.index][0]
        raise ValueError("the PNG data ends early")

    def take(self, n: int) -> List[memoryview]:
        parts = []
        while n > 0:
            self._advance()
            start, length = self.chunks[self.index]
            part = min(n, start + length - self.offset)
            parts.append(self.view[self.offset:self.offset + part])
            self.offset += part
            n -= part
        return parts

    def read(self, n: int) -> bytes:
        return b"".join(self.take(n))


def _decode_stored(view: memoryview, chunks: List[Tuple[int, int]], width: int,
                   height: int) -> Optional[bytes]:
    """The RGBA rows of a PNG whose zlib stream is made of stored blocks and
    whose rows all use filter 0, copied once into one bytes object; None when
    the stream is compressed or filtered."""
    stream = _Stream(view, chunks)
    header = stream.read(2)
    if header[0] & 0x0F != 8:
        return None
    row = width * 4 + 1
    left_in_row = 0          # bytes of the current row still to come
    pieces: List[memoryview] = []
    rows_done = 0
    final = False
    while not final:
        head = stream.read(5)
        if head[0] & 0x06 != 0:          # BTYPE is not "stored"
            return None
        final = bool(head[0] & 1)
        length, inverse = struct.unpack("<HH", head[1:])
        if length ^ inverse != 0xFFFF:
            raise ValueError("a damaged stored block in the PNG")
        for part in stream.take(length):
            pos = 0
            size = len(part)
            while pos < size:
                if left_in_row == 0:     # a filter byte opens the next row
                    if rows_done == height or part[pos] != 0:
                        return None
                    rows_done += 1
                    left_in_row = row - 1
                    pos += 1
                    continue
                n = min(left_in_row, size - pos)
                pieces.append(part[pos:pos + n])
                pos += n
                left_in_row -= n
    if rows_done != height or left_in_row != 0:
        raise ValueError("the PNG holds %d of %d rows" % (rows_done, height))
    return b"".join(pieces)


def _decode_png(data: memoryview) -> Tuple[int, int, bytes]:
    if bytes(data[:8]) != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, width, height, chunks = 8, 0, 0, []
    while pos + 8 <= len(data):
        length, tag = struct.unpack_from(">I4s", data, pos)
        if tag == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", data, pos + 8)
            if (depth, colour) != (8, 6):
                raise ValueError("not an 8-bit RGBA PNG")
        elif tag == b"IDAT":
            chunks.append((pos + 8, length))
        elif tag == b"IEND":
            break
        pos += 12 + length
    pixels = _decode_stored(data, chunks, width, height)
    if pixels is None:  # a compressed stream: inflate it, rows must be unfiltered
        raw = zlib.decompress(b"".join(data[s:s + n] for s, n in chunks))
        row = width * 4 + 1
        if len(raw) != row * height or any(raw[y * row] for y in range(height)):
            raise ValueError("the PNG uses row filters")
        pixels = b"".join(memoryview(raw)[y * row + 1:(y + 1) * row] for y in range(height))
    return width, height, pixels


# ---------------------------------------------------------------- grabbers

KAVRIX_E_ARGUMENT = -1
KAVRIX_E_MEMORY = -3
KAVRIX_E_BUFFER = -9
KAVRIX_E_SERVER_LOST = -6
KAVRIX_E_CLOSED = -8
KAVRIX_E_OTHER_PROCESS = -10
KAVRIX_GRAB_ALWAYS = 1
_WAIT_SLICE_MS = 250  # a long wait is made of waits this long, so that signals get through


def _grabber_functions(lib: ctypes.CDLL) -> None:
    if getattr(lib, "kavrix_grabber_open", None) is None:
        raise KavrixError("kavrix_grabber_open", -1, "this library (version %s) has no "
                          "grabbers" % lib.kavrix_version().decode())


def _display_options(display: Any, screen: Any) -> Dict[str, Any]:
    """"x_display" and "display" of a display name or screen number
    (display) and a screen number (screen); None leaves a key out."""
    options: Dict[str, Any] = {}
    if isinstance(display, str):
        if not display or "\0" in display:
            raise ValueError("display name must be a non-empty text without NUL, like ':1'")
        options["x_display"] = display
    elif display is not None:
        if screen is not None:
            raise TypeError("display=%r is a screen number, and screen= gives one too: "
                            "name the X display as a text (display=':1')" % (display,))
        options["display"] = _int("display", display, 0, _INT32_MAX)
    if screen is not None:
        options["display"] = _int("screen", screen, 0, _INT32_MAX)
    return options


def _grabber_options(display: Any, screen: Any, region: Any, monitor: Any, window: Any,
                     cursor: Any, test_pattern: Any) -> Dict[str, Any]:
    options = _display_options(display, screen)
    _add_source(options, region, monitor, window, cursor, test_pattern, cursor_only_true=True)
    return options


class _Handle:
    """A library grabber's handle. Its release closes the grabber: when
    Grabber.close() lets it go, or when the last lent array that holds it
    goes, whichever comes later."""

    __slots__ = ("number", "_close")

    def __init__(self, number: int, close: Any) -> None:
        self.number = number
        self._close = close  # kept here: module globals may be gone at exit

    def __del__(self) -> None:
        try:
            self._close(self.number)
        except Exception:
            pass


class _Lent:
    """numpy's view of a lent frame: its __array_interface__, holding the
    handle so that the grabber's memory outlives every array over it."""

    __slots__ = ("__array_interface__", "handle")

    def __init__(self, handle: _Handle, address: int, shape: Tuple[int, ...],
                 strides: Tuple[int, ...]) -> None:
        self.handle = handle
        self.__array_interface__ = {"version": 3, "typestr": "|u1", "data": (address, True),
                                    "shape": shape, "strides": strides}


def _lent_memory(handle: _Handle, address: int, size: int) -> memoryview:
    buffer = (ctypes.c_uint8 * size).from_address(address)
    buffer.handle = handle  # the memoryview keeps the ctypes array, which keeps this
    return memoryview(buffer).cast("B").toreadonly()


class _Frames:
    """The iterator of Grabber.frames()."""

    def __init__(self, grabber: "Grabber", fps: float, copy: bool, order: str) -> None:
        self._grabber = grabber
        self._period = 1.0 / fps
        self._copy = copy
        self._order = order
        self._start: Optional[float] = None
        self._slot = 0
        self.missed = 0
        """Slots that passed without a frame because the consumer (or the
        grab) took longer than a slot."""

    def __iter__(self) -> "_Frames":
        return self

    def __next__(self) -> Image:
        if self._grabber.closed:
            raise StopIteration
        now = time.monotonic()
        if self._start is None:
            self._start = now
        due = self._start + self._slot * self._period
        if now < due:
            time.sleep(due - now)
        else:
            late = int((now - due) / self._period)  # whole slots already gone
            self.missed += late
            self._slot += late
        self._slot += 1
        try:
            return self._grabber.grab(copy=self._copy, order=self._order)
        except ValueError:
            if self._grabber.closed:  # closed meanwhile, e.g. by another thread
                raise StopIteration from None
            raise


class Grabber:
    """An open source of frames: one screen, region, monitor or window, read
    into memory again and again through one X connection and one shared
    memory segment, at the speed of a bare XShmGetImage.

        with kavrix.Grabber(region=(0, 0, 640, 480)) as grabber:
            image = grabber.grab()              # a numpy view, no copy
            frame = image.array                 # (480, 640, 4), BGRA
            if grabber.wait_for_change(1.0):
                image = grabber.grab(copy=True, order="rgb")

    display: the X display's name, like python-mss's (":1", ":0.1"; the
        screen in it is taken unless screen= is given), by default DISPLAY,
        else ":99", else ":0". An int is the screen number, as for
        screenshot().
    screen: the screen number (0 and up).
    region, monitor, window, cursor, test_pattern: as for screenshot(); a
        region is clipped to the screen, monitor or window. Without
        test_pattern=True a grabber never gives the test pattern: where no
        server answers it cannot be opened (KavrixError, code -5), and where
        the server went away grab() raises (code -6).

    A grabber is used by one thread at a time (its methods wait for each
    other); several grabbers may work on several threads at once, and the
    library's call runs without the GIL. It belongs to the process that
    opened it: in a child forked afterwards its calls raise KavrixError
    (code -10). close() ends it; so do leaving a with block and its
    collection. Calls after close() raise ValueError("grabber is closed").
    """

    def __init__(self, *, display: Union[str, int, None] = None, screen: Optional[int] = None,
                 region: Optional[RegionArg] = None, monitor: Union[int, str, None] = None,
                 window: Union[int, str, None] = None, cursor: bool = False,
                 test_pattern: bool = False) -> None:
        self._handle: Optional[_Handle] = None
        options = _grabber_options(display, screen, region, monitor, window, cursor,
                                   test_pattern)
        self._open(options)

    def _open(self, options: Mapping[str, Any]) -> None:
        lib = _library()
        _grabber_functions(lib)
        number = ctypes.c_int32()
        rc = lib.kavrix_grabber_open(_encode(options), ctypes.byref(number))
        if rc != 0:
            _fail(lib, "kavrix_grabber_open", rc)
        self._lib = lib
        self._lock = threading.Lock()
        self._handle = _Handle(number.value, lib.kavrix_grabber_close)
        self.handle: int = number.value
        """The library's number of the grabber."""
        self.test_pattern: bool = bool(options.get("test_pattern"))
        self._grab_fn = lib.kavrix_grabber_grab
        self._grab_into_fn = lib.kavrix_grabber_grab_into
        self._frame = _Frame()
        self._frame_ref = ctypes.byref(self._frame)
        self._rects = (_Rect * 16)()
        self._count = ctypes.c_int32()
        self._count_ref = ctypes.byref(self._count)
        self._views: Dict[Tuple[int, ...], Tuple[Any, memoryview]] = {}
        info = self._info()
        self._size = (info["width"], info["height"])  # of the latest frame: the copies' size

    # -- the library's calls; with self._lock held

    def _live(self) -> _Handle:
        handle = self._handle
        if handle is None:
            raise ValueError("grabber is closed")
        return handle

    def _error(self, function: str, rc: int) -> KavrixError:
        return KavrixError(function, rc, self._lib.kavrix_last_error().decode(errors="replace"))

    def _info(self) -> Report:
        out = ctypes.c_char_p()
        rc = self._lib.kavrix_grabber_info(self.handle, ctypes.byref(out))
        if rc != 0:
            raise self._error("kavrix_grabber_info", rc)
        return _report(out.value)

    def _changes(self) -> List[Tuple[int, int, int, int]]:
        while True:
            capacity = len(self._rects)
            rc = self._lib.kavrix_grabber_changes(self.handle, self._rects, capacity,
                                                  self._count_ref)
            if rc != 0:
                raise self._error("kavrix_grabber_changes", rc)
            count = self._count.value
            if count <= capacity:
                return [(r.x, r.y, r.width, r.height) for r in self._rects[:count]]
            self._rects = (_Rect * count)()

    def _view(self, handle: _Handle, f: _Frame, fmt: int) -> Tuple[Any, memoryview]:
        """The array and memoryview over a lent frame, made once for each
        place and shape of the frame."""
        key = (f.pixels, f.width, f.height, f.stride, fmt)
        found = self._views.get(key)
        if found is None:
            channels = 3 if fmt == 2 else 4
            size = f.stride * (f.height - 1) + f.width * channels
            pixels = _lent_memory(handle, f.pixels, size)
            array = None
            numpy = _numpy()
            if numpy is not None:
                array = numpy.asarray(_Lent(handle, f.pixels, (f.height, f.width, channels),
                                            (f.stride, channels, 1)))
                array.flags.writeable = False
            if len(self._views) >= 4:  # another geometry, or memory the library moved
                self._views.clear()
            found = self._views[key] = (array, pixels)
        return found

    def _grab_lent(self, handle: _Handle, fmt: int, flags: int) -> Image:
        rc = self._grab_fn(self.handle, fmt, flags, self._frame_ref)
        if rc != 0:
            raise self._error("kavrix_grabber_grab", rc)
        f = self._frame
        array, pixels = self._view(handle, f, fmt)
        return self._image(f, fmt, pixels, array)

    def _grab_copy(self, fmt: int, flags: int) -> Image:
        channels = 3 if fmt == 2 else 4
        numpy = _numpy()
        for _ in range(3):  # the size may change between the guess and the grab
            width, height = self._size
            size = max(width * height * channels, 1)
            if numpy is not None:
                owned = numpy.empty(size, numpy.uint8)
                address = owned.__array_interface__["data"][0]
            else:
                owned = bytearray(size)
                address = ctypes.addressof((ctypes.c_uint8 * size).from_buffer(owned))
            rc = self._grab_into_fn(self.handle, fmt, flags, address, size, 0, self._frame_ref)
            if rc != KAVRIX_E_BUFFER:
                break
            info = self._info()
            self._size = (info["width"], info["height"])
        if rc != 0:
            raise self._error("kavrix_grabber_grab_into", rc)
        f = self._frame
        used = f.stride * f.height
        if numpy is not None:
            array = owned[:used].reshape(f.height, f.width, channels)
            return self._image(f, fmt, memoryview(array).cast("B").toreadonly(), array)
        return self._image(f, fmt, memoryview(owned)[:used].toreadonly(), None)

    def _image(self, f: _Frame, fmt: int, pixels: Any, array: Any) -> Image:
        width, height = f.width, f.height
        self._size = (width, height)
        changed = f.changed
        return Image(pixels, width, height, f.stride, "x11" if f.from_screen else "pattern",
                     _ORDER_NAMES[fmt], True if changed > 0 else None if changed < 0 else False,
                     self._changes() if f.change_count > 0 else [], f.sequence, f.x, f.y,
                     f.resized != 0, array)

    # -- the interface

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._handle is None

    def grab(self, *, copy: bool = False, order: str = "bgra", always: bool = False) -> Image:
        """Grabs the source and returns the frame as an Image.

        copy=False (the default): the Image's `array` and `pixels` are a
            read-only VIEW of the grabber's memory, nothing copied. The view
            is valid until the next grab or close of this grabber: after the
            next grab it shows that grab's pixels (arrays of earlier grabs are
            often the very same array). After close() the binding keeps that
            memory while a view of it exists, so a view read then shows the
            last pixels; the library's grabber (connection and memory) is
            released with the last view. But a grab that follows a change of
            size (the window resized: Image.resized) moves the frame, and the
            library frees the old memory: reading a view of a frame from
            before it may crash the process. Keep a frame with copy=True or
            array.copy(). In order "bgra" the lent frame's fourth byte is
            the server's as it came (0 on a depth-24 screen of Xvfb); a copy
            and "rgba" make it 255 (or keep a depth-32 window's alpha).
        copy=True: the Image owns its pixels (a writable numpy array, or a
            bytearray's memoryview without numpy), filled by the library
            with one copy.
        order: "bgra" (the server's own order, no conversion), "rgba" or
            "rgb" (3 bytes a pixel).
        always=True reads the source even when the server said nothing
            changed; by default an unchanged source is not read and the
            previous frame is given again (Image.changed False).
        Raises KavrixError when the library fails (the window or monitor is
        gone: code -2; the server was lost: -6) and ValueError after close().
        """
        fmt = _ORDERS.get(order) if isinstance(order, str) else None
        if fmt is None:
            _order(order)
        if always is not False and always is not True:
            raise TypeError("always must be True or False, not %s" % type(always).__name__)
        if copy is not False and copy is not True:
            raise TypeError("copy must be True or False, not %s" % type(copy).__name__)
        flags = KAVRIX_GRAB_ALWAYS if always else 0
        with self._lock:
            handle = self._live()
            if copy:
                return self._grab_copy(fmt, flags)
            return self._grab_lent(handle, fmt, flags)

    def frames(self, fps: float = 30.0, *, copy: bool = False, order: str = "bgra") -> _Frames:
        """An endless iterator of grabs at `fps` frames a second, paced by
        time.monotonic(): slot k is due k / fps seconds after the first
        frame, and each frame is grabbed at its slot (the iterator sleeps
        until it is due). A consumer that comes back too late for one or
        more slots gets the frame at once and the missed slots are skipped,
        never caught up in a burst: the iterator's `missed` counts them. It
        ends (StopIteration) once the grabber is closed. copy and order are
        those of grab(); with copy=False each frame is a view, valid until
        the next one."""
        if isinstance(fps, bool) or not isinstance(fps, (int, float)):
            raise TypeError("fps must be a number, not %s" % type(fps).__name__)
        if not 0 < fps <= 1000 or fps != fps:
            raise ValueError("fps must be above 0 and at most 1000, not %r" % (fps,))
        _order(order)
        _bool("copy", copy)
        return _Frames(self, float(fps), copy, order)

    def changed(self) -> bool:
        """Whether the source changed since the latest grab, without waiting
        and without reading pixels (always True for the test pattern, which
        moves at every grab). Raises KavrixError (code -11) where the server
        cannot tell (no XDamage)."""
        with self._lock:
            self._live()
            rc = self._lib.kavrix_grabber_wait(self.handle, 0)
        if rc < 0:
            raise self._error("kavrix_grabber_wait", rc)
        return rc == 1

    def wait_for_change(self, timeout: Optional[float] = None) -> bool:
        """Waits until the source changes (since the latest grab): True when
        it did, False when `timeout` seconds (a float, 0 only looks) passed
        first; None waits without limit. Reads no pixels. Raises KavrixError
        (code -11) where the server cannot tell (no XDamage), and ValueError
        when the grabber is closed, also by another thread meanwhile."""
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError("timeout must be a number of seconds or None, not %s"
                                % type(timeout).__name__)
            if not timeout >= 0:
                raise ValueError("timeout must be 0 or more seconds, not %r" % (timeout,))
            deadline = time.monotonic() + timeout
        first = True
        while True:
            if timeout is None:
                slice_ms = _WAIT_SLICE_MS
            else:
                left = deadline - time.monotonic()
                if left <= 0 and not first:
                    return False
                slice_ms = min(_WAIT_SLICE_MS, max(0, math.ceil(left * 1000)))
            first = False
            with self._lock:
                self._live()
                rc = self._lib.kavrix_grabber_wait(self.handle, slice_ms)
            if rc == 1:
                return True
            if rc < 0:
                raise self._error("kavrix_grabber_wait", rc)
            if timeout is not None and slice_ms == 0:
                return False

    def changes(self) -> List[Tuple[int, int, int, int]]:
        """The rectangles (x, y, w, h) that changed between the latest grab
        and the one before it, in the frame's pixels (the whole frame after
        the first grab or a resize)."""
        with self._lock:
            self._live()
            return self._changes()

    def info(self) -> Report:
        """{"width", "height", "x", "y", "method" ("shm", "core" or
        "pattern"), "damage" (whether changes are known), "grabs", "reads"
        (grabs that read the server)}."""
        with self._lock:
            self._live()
            return self._info()

    def close(self) -> None:
        """Closes the grabber; a second call does nothing. The library's
        grabber (its connection and memory) goes at once, or once the last
        view of its frames is gone."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            self._handle = None
            self._views = {}

    def __enter__(self) -> "Grabber":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        self.close()
        return False

    def __del__(self) -> None:
        # No lock here: a collection may run on a thread inside grab().
        # Dropping the handle closes the library's grabber once no view
        # holds it.
        self._handle = None

    def __repr__(self) -> str:
        return "kavrix.Grabber(%d, %s)" % (getattr(self, "handle", 0),
                                          "closed" if self.closed else "open")


# ---------------------------------------------------------------- one-shot grabs

_SHOT_GRABBERS_PER_THREAD = 4
_shots = threading.local()  # .pid, .grabbers: {key: Grabber}, the latest used last
_shot_grabbers: "weakref.WeakSet[Grabber]" = weakref.WeakSet()


def _shot_cache() -> Dict[Any, Grabber]:
    """This thread's grabbers of grab(); a fresh set in a child after fork()
    (the parent's grabbers refuse to serve there)."""
    pid = os.getpid()
    if getattr(_shots, "pid", None) != pid:
        _shots.pid = pid
        _shots.grabbers = {}
    return _shots.grabbers


def _close_shot_grabbers() -> None:
    pid = os.getpid()
    for grabber in list(_shot_grabbers):
        if grabber._pid == pid and grabber._lock.acquire(timeout=1.0):
            try:
                grabber._handle = None
                grabber._views = {}
            finally:
                grabber._lock.release()


atexit.register(_close_shot_grabbers)


def _shot_grabber(key: Any, options: Mapping[str, Any], fresh: bool) -> Grabber:
    cache = _shot_cache()
    grabber = None if fresh else cache.pop(key, None)
    if grabber is None or grabber.closed:
        grabber = Grabber.__new__(Grabber)
        grabber._handle = None
        grabber._open(options)
        grabber._pid = os.getpid()
        _shot_grabbers.add(grabber)
    cache[key] = grabber  # the latest used last
    while len(cache) > _SHOT_GRABBERS_PER_THREAD:
        cache.pop(next(iter(cache))).close()
    return grabber


def _shot(grabber: Grabber) -> Image:
    """A packed RGBA copy of one grab, as bytes."""
    with grabber._lock:
        grabber._live()
        rc = grabber._grab_fn(grabber.handle, 1, 0, grabber._frame_ref)
        if rc != 0:
            raise grabber._error("kavrix_grabber_grab", rc)
        f = grabber._frame
        width, height, stride, row = f.width, f.height, f.stride, f.width * 4
        if stride == row:
            pixels = ctypes.string_at(f.pixels, row * height)
        else:
            pixels = b"".join(ctypes.string_at(f.pixels + y * stride, row)
                              for y in range(height))
        grabber._size = (width, height)
        changed = f.changed
        return Image(pixels, width, height, row, "x11" if f.from_screen else "pattern",
                     "rgba", True if changed > 0 else None if changed < 0 else False,
                     grabber._changes() if f.change_count > 0 else [], f.sequence, f.x, f.y,
                     f.resized != 0)


def grab(*, display: Union[str, int, None] = None, screen: Optional[int] = None,
         region: Optional[RegionArg] = None, monitor: Union[int, str, None] = None,
         window: Union[int, str, None] = None, cursor: Optional[bool] = None,
         test_pattern: bool = False) -> Image:
    """Grabs the screen (a region, monitor or window of it) into memory once
    and returns an Image: `pixels` as bytes, packed RGBA rows, width,
    height, stride (width * 4), source, and `array`, a read-only numpy array
    over the same bytes.

    The arguments are those of Grabber (display may be a screen number, as
    for screenshot(), or an X display's name). Without test_pattern=True it
    never gives the test pattern: where no server answers it raises
    KavrixError (code -5), where the window or monitor does not exist code
    -2.

    It grabs through a Grabber that it keeps for the next call with the same
    arguments (and the same DISPLAY): one for each thread and set of
    arguments, the four used latest in each thread. A child process after
    fork() opens its own; they are closed at the interpreter's exit. The test
    pattern is grabbed by a new grabber each time: it is the pattern's first
    frame, the picture of screenshot(test_pattern=True). Keep a Grabber of
    your own for repeated grabs: it lends frames without a copy.
    """
    options = _grabber_options(display, screen, region, monitor, window, cursor, test_pattern)
    if test_pattern:
        # No connection to keep; a fresh grabber gives the pattern's first
        # frame, the picture of a screenshot, where a kept one would move on.
        grabber = Grabber.__new__(Grabber)
        grabber._handle = None
        grabber._open(options)
        try:
            return _shot(grabber)
        finally:
            grabber.close()
    key = (_encode(options), None if "x_display" in options else os.environ.get("DISPLAY"))
    grabber = _shot_grabber(key, options, False)
    try:
        image = _shot(grabber)
    except (KavrixError, ValueError) as failed:
        _shot_cache().pop(key, None)
        grabber.close()
        lost = isinstance(failed, ValueError) or failed.code in (
            KAVRIX_E_SERVER_LOST, KAVRIX_E_CLOSED, KAVRIX_E_OTHER_PROCESS)
        if not lost:
            raise
        # A server restarted since the grabber was opened: once more, afresh.
        image = _shot(_shot_grabber(key, options, True))
    return image


def windows(*, display: Union[str, int, None] = None, screen: Optional[int] = None) -> List[Report]:
    """The top-level windows of a screen, in stacking order from the bottom:
    dicts with "id", "title", "class", "instance", "pid" (0 when unknown),
    "x", "y", "width", "height", "mapped" and "stacking". display and screen
    are those of Grabber. Raises KavrixError where no server answers (code
    -5) or the screen does not exist (-2)."""
    options = _display_options(display, screen)
    with _lock:
        lib = _library()
        if getattr(lib, "kavrix_windows", None) is None:
            raise KavrixError("kavrix_windows", -1, "this library (version %s) has no window "
                              "list" % lib.kavrix_version().decode())
        out = ctypes.c_char_p()
        rc = lib.kavrix_windows(_encode(options), ctypes.byref(out))
        if rc != 0:
            _fail(lib, "kavrix_windows", rc)
        return _report(out.value)["windows"]


# ---------------------------------------------------------------- recordings

# The codes of the recording controls besides -1, -3 and -10 (KAVRIX_E_* of kavrix.h).
KAVRIX_E_NOT_RUNNING = -12  # the recording has ended (it failed)
KAVRIX_E_STATE = -13        # paused already, or not paused
KAVRIX_E_NO_REPLAY = -14    # a save of a recording started without replay_s
KAVRIX_E_WRITE = -15        # the replay file could not be written

def _stop_forgotten(job: int, owner: int) -> None:
    """Finaliser of a Recording that was never stopped: frees its slot and
    finishes its file. Errors are dropped, there is no one to tell. In a
    child forked after the start it does nothing: the recording is the
    parent's, and goes on there."""
    if os.getpid() != owner:
        return
    with _lock:
        if _lib is not None:
            out = ctypes.c_char_p()
            _lib.kavrix_stop(job, ctypes.byref(out))


def _audio(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"audio must be a str, not {type(value).__name__}")
    size = len(value.encode("utf-8", "surrogateescape"))
    if size == 0 or size > 255 or "\0" in value:
        raise ValueError("audio must be 'silent', 'none', 'system', 'mic', 'both' or a source "
                         "name of 1 to 255 bytes without a zero byte")
    return value


class Recording:
    """A recording running in the background from construction to stop().

    path: the file; its extension picks the container (.mp4, .mkv, ...). A
        name ending in .gif makes an animated GIF (converted by the ffmpeg
        program when stopped), as gif=True does; gif=True needs such a name.
    fps: 1 to 120 (30 when left out). bitrate_kbps: 101 and more (8000).
    frame_rate_mode: "constant" (the default: a picture every 1/fps s) or
        "variable" (a picture only where the screen changed; the file lasts
        as long all the same); vfr=True is "variable", vfr=False "constant".
    display, region, monitor, window, cursor, test_pattern: as for
        screenshot().
    replay_s: 1 to 600: the recording keeps its last replay_s seconds in
        memory for save_replay(). With it, a path of None or "" records into
        memory alone and writes no file (the stop report's "output" is "");
        with a path it records both. Not for a GIF (ValueError).
    frame_times: True writes one JSON line per encoded picture into
        PATH.frames.jsonl beside the file (its times of capture, its place on
        the time line); it needs a file (ValueError for memory alone).
    audio: the sound track: "silent" (the default), "none" (no track),
        "system" (what the speakers play: the default sink's monitor), "mic"
        (the default source), "both" (the two mixed) or a sound source's
        name. Where the sound server or the source is missing the track is
        silent and the stop report says why ("audio":"silent",
        "audio_error").
    crf: constant quality instead of bitrate_kbps (which it does not go
        with): 0 (best) to 51 for H.264, to 63 for VP9 (.webm); the library
        refuses a value out of the file's range (KavrixError, code -1).
    preset: the encoder's speed, "ultrafast" (the default) to "placebo"
        (x264's names; VP9 maps them onto its speeds); another name is
        refused (KavrixError, code -1).

    pause(), resume(), mark(title) and save_replay(path) control a running
    recording; `paused` and `replay_mb` tell its state.

    As a context manager it stops on leaving the block, also after an
    exception. A Recording that is dropped without stop() is stopped by a
    finaliser (when it is collected, at the latest when the interpreter
    exits), so it never holds one of the library's eight slots for good.
    The recording belongs to the process that started it: in a child forked
    meanwhile the finaliser does nothing, and status() and stop() raise
    KavrixError (code -1).

    Raises KavrixError when the library refuses to start (no such screen,
    monitor or window, eight recordings running, an empty path); no file is
    made then. A recording of which no frame came from an X server (none
    answers, the region lies outside the screen) raises RecordingError at
    stop() unless test_pattern was asked for; its file is kept.
    """

    def __init__(self, path: Optional[PathArg], *, fps: Optional[int] = None,
                 bitrate_kbps: Optional[int] = None, display: int = 0,
                 region: Optional[RegionArg] = None, gif: Optional[bool] = None,
                 monitor: Union[int, str, None] = None, window: Union[int, str, None] = None,
                 cursor: Optional[bool] = None, test_pattern: bool = False,
                 frame_rate_mode: Optional[str] = None, vfr: Optional[bool] = None,
                 replay_s: Optional[int] = None, frame_times: Optional[bool] = None,
                 audio: Optional[str] = None, crf: Optional[int] = None,
                 preset: Optional[str] = None) -> None:
        if replay_s is not None:
            replay_s = _int("replay_s", replay_s, 1, 600)
        # A replay recording may keep its pictures in memory alone.
        raw = b"" if path is None and replay_s is not None else _path(path)
        options = _common(display, region, monitor, window, cursor, test_pattern)
        if fps is not None:
            options["fps"] = _int("fps", fps, 1, 120)
        if bitrate_kbps is not None:
            options["bitrate_kbps"] = _int("bitrate_kbps", bitrate_kbps, 101, _INT32_MAX)
        mode = _frame_rate_mode(frame_rate_mode, vfr)
        if mode is not None:
            options["frame_rate_mode"] = mode
        by_name = _is_gif_name(raw)
        if gif is not None:
            _bool("gif", gif)
            if gif and not by_name:
                raise ValueError("gif=True needs a file name ending in .gif")
            if not gif and by_name:
                raise ValueError("a .gif file name is always an animated GIF; leave "
                                 "gif out or name another container")
        if by_name:
            options["gif"] = True
        if replay_s is not None:
            if by_name:
                raise ValueError("replay_s does not apply to a GIF recording")
            options["replay_s"] = replay_s
        if frame_times is not None and _bool("frame_times", frame_times):
            if not raw:
                raise ValueError("frame_times=True needs a file name: a recording into memory "
                                 "alone writes no frame times")
            options["frame_times"] = True
        if audio is not None:
            options["audio"] = _audio(audio)
        if crf is not None:
            options["crf"] = _int("crf", crf, 0, 63)
        if preset is not None:
            if not isinstance(preset, str):
                raise TypeError(f"preset must be a str, not {type(preset).__name__}")
            options["preset"] = preset
        self.path: str = os.fsdecode(raw)
        """The file name, as text ("" for a replay recording into memory alone)."""
        self._test_pattern = bool(test_pattern)
        self._paused = False
        self.result: Optional[Report] = None
        """The stop report, once stopped."""
        with _lock:
            lib = _library()
            job = ctypes.c_int32()
            rc = lib.kavrix_start(raw, _encode(options), ctypes.byref(job))
            if rc != 0:
                _fail(lib, "kavrix_start", rc)
            self.job: int = job.value
            """The library's handle of the recording (1 to 8)."""
            self._finalizer = weakref.finalize(self, _stop_forgotten, self.job, os.getpid())

    @property
    def running(self) -> bool:
        """True until stop() has finished the file."""
        return self.result is None

    def _status_report(self) -> Report:
        """The library's status report as it is, "error" and all; the caller
        holds _lock."""
        if self.result is not None:
            raise KavrixError("kavrix_status", -1, "the recording has been stopped")
        lib = _library()
        out = ctypes.c_char_p()
        rc = lib.kavrix_status(self.job, ctypes.byref(out))
        if rc != 0:
            _fail(lib, "kavrix_status", rc)
        return _report(out.value)

    def status(self) -> Report:
        """Progress: {"progress_percent", "elapsed_s", "size_mb",
        "dropped_frames", "frames"}, with "paused": True while paused and
        "replay_mb" for a replay recording. "elapsed_s" counts recorded time
        only; "frames" is the pictures encoded so far (a library that
        predates it leaves it out).

        Raises RecordingError once the recording has failed (its report then
        carries "error"; stop() is still needed to free its slot), and
        KavrixError after stop().
        """
        with _lock:
            report = self._status_report()
        if "error" in report:
            raise RecordingError("kavrix_status", self.path, report)
        return report

    def _control(self, function: str) -> Tuple[ctypes.CDLL, Any]:
        """The library and its recording control `function`, for a recording
        that has not been stopped; the caller holds _lock."""
        if self.result is not None:
            raise KavrixError(function, KAVRIX_E_ARGUMENT, "the recording has been stopped")
        lib = _library()
        fn = getattr(lib, function, None)
        if fn is None:
            raise KavrixError(function, KAVRIX_E_ARGUMENT, "this library (version %s) has no "
                              "recording controls" % lib.kavrix_version().decode())
        return lib, fn

    def _pause_or_resume(self, function: str, pause: bool) -> None:
        with _lock:
            lib, fn = self._control(function)
            rc = fn(self.job)
            if rc == KAVRIX_E_STATE:
                self._paused = pause  # already so: paused, or not paused
            if rc != 0:
                _fail(lib, function, rc)
            self._paused = pause

    def pause(self) -> None:
        """Pauses the recording: nothing is captured or encoded until
        resume(), and the file's time line leaves no gap for the pause.
        Raises KavrixError: code -13 when paused already, -12 when the
        recording has ended (failed), -1 after stop()."""
        self._pause_or_resume("kavrix_pause", True)

    def resume(self) -> None:
        """Resumes a paused recording where it left off. Raises KavrixError:
        code -13 when it is not paused, -12 when it has ended, -1 after
        stop()."""
        self._pause_or_resume("kavrix_resume", False)

    @property
    def paused(self) -> bool:
        """True between pause() and resume() (False once stopped)."""
        return self._paused

    def mark(self, title: str) -> None:
        """Sets a chapter mark titled `title` at the recorded time of now
        (while paused, at the resume point). MP4, MOV, Matroska and WebM
        files carry the marks as chapters; the stop report counts them in
        "marks". The library keeps at most 255 bytes of the title's UTF-8,
        cut at a character, and 1000 marks a recording (code -1 past that).
        Raises TypeError or ValueError for a title that is no str, empty or
        with a NUL, and KavrixError as pause() does."""
        if not isinstance(title, str):
            raise TypeError("title must be a str, not %s" % type(title).__name__)
        if not title:
            raise ValueError("title must not be empty")
        if "\0" in title:
            raise ValueError("title must not contain a NUL character")
        raw = title.encode("utf-8")
        with _lock:
            lib, fn = self._control("kavrix_mark")
            rc = fn(self.job, raw)
            if rc != 0:
                _fail(lib, "kavrix_mark", rc)

    def save_replay(self, path: PathArg) -> Report:
        """Writes the last replay_s seconds (from the key picture at or
        before that point) into the file `path`, while the recording goes on,
        and returns the report {"output", "size_mb", "duration_s", "frames"}.
        The extension picks the container (.mp4, .mov, .mkv, .webm); an
        existing file is replaced only by a whole one. It blocks until the
        file is written.

        Raises TypeError or ValueError for a path that is no path, empty or
        with a NUL, and KavrixError: code -14 for a recording started
        without replay_s, -15 when the file could not be written (nothing is
        left at its path), -12 when the recording has ended, -1 after
        stop()."""
        raw = _path(path)
        if not raw:
            raise ValueError("path must not be empty")
        with _lock:
            lib, fn = self._control("kavrix_save_replay")
            out = ctypes.c_char_p()
            rc = fn(self.job, raw, ctypes.byref(out))
            if rc != 0:
                _fail(lib, "kavrix_save_replay", rc)
            return _report(out.value)

    @property
    def replay_mb(self) -> Optional[float]:
        """The memory the replay buffer holds, in MiB (from the status
        report), or None for a recording without replay_s and once stopped."""
        with _lock:
            if self.result is not None:
                return None
            value = self._status_report().get("replay_mb")
        return None if value is None else float(value)

    def stop(self) -> Report:
        """Stops, waits until the file is finished, and returns the report
        {"output", "size_mb", "duration_s", "frames", "dropped_frames",
        "source"} (and "marks" when marks were set), also kept as `result`.
        A paused recording is finished as well. A second call gives the same
        report.

        Raises RecordingError when the report carries "error" (no file could
        be written, the disk filled up, the GIF conversion failed), and when
        "source" is "pattern" (no frame came from an X server) without
        test_pattern=True (the file is kept); the recording is stopped all
        the same and `result` holds the report.
        """
        with _lock:
            if self.result is None:
                lib = _library()
                out = ctypes.c_char_p()
                rc = lib.kavrix_stop(self.job, ctypes.byref(out))
                if rc != 0:
                    _fail(lib, "kavrix_stop", rc)
                self._finalizer.detach()
                self.result = _report(out.value)
                self._paused = False
            result = self.result
        if "error" in result:
            raise RecordingError("kavrix_stop", self.path, result)
        if result.get("source") == "pattern" and not self._test_pattern:
            raise RecordingError("kavrix_stop", self.path, result, _PATTERN_RECORDING)
        return result

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        try:
            self.stop()
        except RecordingError:
            if exc_type is None:
                raise
            # The block's own exception goes on; the failure stays in `result`.
        return False

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return "kavrix.Recording(%r, job %d, %s)" % (self.path, self.job, state)


# ---------------------------------------------------------------- raw PNG writer

def write_png(path: PathArg, width: int, height: int, pixels: Any, order: str = "rgba",
              stride: int = 0) -> None:
    """Writes 32-bit pixels as an uncompressed PNG file.

    pixels: any bytes-like object (bytes, bytearray, memoryview, array,
        a C-contiguous numpy array) of `height` rows.
    order: "rgba" or "bgra", the byte order of each pixel.
    stride: the distance in bytes between row starts, 0 for width * 4.
    Alpha is kept exactly. Raises ValueError when the pixels are too few and
    KavrixError when the library refuses (code -1 to -5).
    """
    if order not in ("rgba", "bgra"):
        raise ValueError("order must be 'rgba' or 'bgra', not %r" % (order,))
    raw = _path(path)
    width = _int("width", width, -2**31, _INT32_MAX)
    height = _int("height", height, -2**31, _INT32_MAX)
    stride = _int("stride", stride, -2**31, _INT32_MAX)
    view = memoryview(pixels).cast("B")
    row = stride if stride > 0 else width * 4
    needed = row * (height - 1) + width * 4 if width > 0 and height > 0 else 0
    if view.nbytes < needed:
        raise ValueError("pixels hold %d bytes; %dx%d with stride %d needs %d"
                         % (view.nbytes, width, height, row, needed))
    if isinstance(pixels, bytes):
        buffer: Any = pixels
    elif view.readonly:
        buffer = ctypes.create_string_buffer(view.tobytes(), view.nbytes)
    else:
        buffer = (ctypes.c_uint8 * view.nbytes).from_buffer(view)
    name = "write_png_" + order
    with _lock:
        ctypes.set_errno(0)
        rc = getattr(_library(), name)(raw, width, height, buffer, stride)
        reason = ctypes.get_errno()
    if rc != 0:
        message = _PNG_CODES.get(rc, "unknown failure")
        if rc in (-2, -3) and reason:
            message += ": " + os.strerror(reason)  # the library leaves the cause in errno
        raise KavrixError(name, rc, message)
