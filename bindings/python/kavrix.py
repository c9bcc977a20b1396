"""Screen capture for X11 desktops: a ctypes binding of libkavrix.

    import time, kavrix
    print(kavrix.probe()["displays"][0])
    kavrix.screenshot("shot.png", region=(0, 0, 640, 480))
    image = kavrix.grab(region=(0, 0, 64, 64))   # pixels in memory, no file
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
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import mmap
import operator
import os
import struct
import tempfile
import threading
import weakref
import zlib
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

__version__ = "1.0.0"

__all__ = ["Image", "KavrixError", "Recording", "RecordingError", "grab", "load",
           "probe", "screenshot", "version", "write_png"]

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
    return lib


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


def _common(display: Any, region: Any, monitor: Any, window: Any, cursor: Any,
            test_pattern: Any = False) -> Dict[str, Any]:
    """Options shared by screenshots and recordings; None leaves a key out."""
    options: Dict[str, Any] = {"display": _int("display", display, 0, _INT32_MAX)}
    if _bool("test_pattern", test_pattern):
        options["test_pattern"] = True
    if region is not None:
        options["region"] = _region(region)
    if monitor is not None:
        options["monitor"] = _monitor(monitor)
    if window is not None:
        options["window"] = _int("window", window, 1, _WINDOW_MAX)
    if cursor is not None:
        options["cursor"] = _bool("cursor", cursor)
    return options


def _encode(options: Mapping[str, Any]) -> bytes:
    return json.dumps(options, separators=(",", ":")).encode()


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
               monitor: Union[int, str, None] = None, window: Optional[int] = None,
               cursor: Optional[bool] = None, png_level: Optional[int] = None,
               quality: Optional[int] = None, test_pattern: bool = False) -> Report:
    """Writes a screenshot of screen `display` into the file `path`.

    region: (x, y, w, h) or {"x", "y", "w", "h"}, clipped to the screen;
        x, y >= 0 and w, h >= 1.
    monitor: a monitor of the screen, by index (int >= 0) or name ("DP-1").
    window: an X window id (int, 1 to 0x1FFFFFFF) to capture instead of the
        screen.
    cursor: True draws the mouse pointer into the picture.
    png_level: 0 (stored, the default and fastest) to 9.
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
    if png_level is not None:
        options["png_level"] = _int("png_level", png_level, 0, 9)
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


# ---------------------------------------------------------------- grab

class Image:
    """Pixels of a screen rectangle in memory, from grab().

    pixels: bytes of `height` rows, `stride` bytes apart (width * 4), each
        pixel 4 bytes in the order red, green, blue, alpha, rows from the top.
    width, height, stride: the picture's size and row distance in bytes.
    source: "x11", or "pattern" when the pixels are the test pattern.
    array: the same bytes as a read-only numpy array of shape
        (height, width, 4) and dtype uint8, without a copy (needs numpy);
        numpy.asarray(image) gives it too.
    """

    __slots__ = ("pixels", "width", "height", "stride", "source")

    def __init__(self, pixels: bytes, width: int, height: int, stride: int,
                 source: str) -> None:
        self.pixels = pixels
        self.width = width
        self.height = height
        self.stride = stride
        self.source = source

    @property
    def array(self) -> Any:
        """The pixels as a read-only numpy array (height, width, 4) of uint8."""
        import numpy  # only here: the module works without numpy

        return numpy.frombuffer(self.pixels, dtype=numpy.uint8).reshape(
            self.height, self.width, 4)

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        """numpy.asarray(image): the array, converted when a dtype is asked."""
        array = self.array
        return array if dtype is None else array.astype(dtype)

    def __repr__(self) -> str:
        return "kavrix.Image(%dx%d, stride %d, source %r)" % (
            self.width, self.height, self.stride, self.source)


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


_grab_file: Optional[Tuple[int, int]] = None  # (pid, fd) of the in-memory file


def _memory_file() -> int:
    """The in-memory file that grabs are written into: created on the first
    grab and kept, so that its pages are reused (a fresh file costs more
    than the screenshot: every page must be allocated and cleared). A child
    process after fork() makes its own. Call with _lock held."""
    global _grab_file
    if _grab_file is not None and _grab_file[0] == os.getpid():
        return _grab_file[1]
    if hasattr(os, "memfd_create"):
        fd = os.memfd_create("kavrix-grab", os.MFD_CLOEXEC)
    else:
        fd, name = tempfile.mkstemp(prefix="kavrix-grab-", suffix=".png",
                                    dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        os.unlink(name)
    _grab_file = (os.getpid(), fd)
    return fd


def grab(*, display: int = 0, region: Optional[RegionArg] = None,
         monitor: Union[int, str, None] = None, window: Optional[int] = None,
         cursor: Optional[bool] = None, test_pattern: bool = False) -> Image:
    """Takes a screenshot into memory and returns it as an Image (pixels as
    bytes with width, height, stride, and as a numpy array).

    The arguments are those of screenshot(), and so is the KavrixError
    when the pixels would be the test pattern unasked. The picture is written as an
    uncompressed PNG into an anonymous in-memory file (memfd) and its rows are
    read out of the mapped file with one copy; no file is left anywhere. The
    module keeps that in-memory file (about the size of the latest picture)
    for the next grab.
    """
    options = _common(display, region, monitor, window, cursor, test_pattern)
    options["png_level"] = 0
    text = _encode(options)
    with _lock:
        fd = _memory_file()
        report = _screenshot(b"/proc/self/fd/%d" % fd, text)
        if report.get("source") == "pattern" and not test_pattern:
            raise _pattern_refused("kavrix_screenshot", report)
        size = os.fstat(fd).st_size
        with mmap.mmap(fd, size, prot=mmap.PROT_READ) as mapped:
            view = memoryview(mapped)
            try:
                width, height, pixels = _decode_png(view)
            finally:
                view.release()
    return Image(pixels, width, height, width * 4, report.get("source", "x11"))


# ---------------------------------------------------------------- recordings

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


class Recording:
    """A recording running in the background from construction to stop().

    path: the file; its extension picks the container (.mp4, .mkv, ...). A
        name ending in .gif makes an animated GIF (converted by the ffmpeg
        program when stopped), as gif=True does; gif=True needs such a name.
    fps: 1 to 120 (30 when left out). bitrate_kbps: 101 and more (8000).
    display, region, monitor, window, cursor, test_pattern: as for
        screenshot().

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

    def __init__(self, path: PathArg, *, fps: Optional[int] = None,
                 bitrate_kbps: Optional[int] = None, display: int = 0,
                 region: Optional[RegionArg] = None, gif: Optional[bool] = None,
                 monitor: Union[int, str, None] = None, window: Optional[int] = None,
                 cursor: Optional[bool] = None, test_pattern: bool = False) -> None:
        raw = _path(path)
        options = _common(display, region, monitor, window, cursor, test_pattern)
        if fps is not None:
            options["fps"] = _int("fps", fps, 1, 120)
        if bitrate_kbps is not None:
            options["bitrate_kbps"] = _int("bitrate_kbps", bitrate_kbps, 101, _INT32_MAX)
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
        self.path: str = os.fsdecode(raw)
        """The file name, as text."""
        self._test_pattern = bool(test_pattern)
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

    def status(self) -> Report:
        """Progress: {"progress_percent", "elapsed_s", "size_mb",
        "dropped_frames"}.

        Raises RecordingError once the recording has failed (its report then
        carries "error"; stop() is still needed to free its slot), and
        KavrixError after stop().
        """
        with _lock:
            if self.result is not None:
                raise KavrixError("kavrix_status", -1, "the recording has been stopped")
            lib = _library()
            out = ctypes.c_char_p()
            rc = lib.kavrix_status(self.job, ctypes.byref(out))
            if rc != 0:
                _fail(lib, "kavrix_status", rc)
            report = _report(out.value)
        if "error" in report:
            raise RecordingError("kavrix_status", self.path, report)
        return report

    def stop(self) -> Report:
        """Stops, waits until the file is finished, and returns the report
        {"output", "size_mb", "duration_s", "frames", "dropped_frames",
        "source"}, also kept as `result`. A second call gives the same report.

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
