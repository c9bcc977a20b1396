"""The capture options through the Python binding, each with its effect on a
private Xvfb server: the rectangle of one RandR monitor, the pointer drawn
in, one window, compressed PNG, JPEG, and a WebM recording.

The scene is drawn by a client of the test's own (Xlib through ctypes). Its
connection stays open for the whole module: the server would reset when its
last client leaves, and the monitors, the painting and the pointer with it.
"""

import ctypes
import ctypes.util
import json
import os
import struct
import subprocess
import time
import zlib

import pytest

import kavrix
from png_reader import read_png
from x_servers import Xvfb

WIDTH, HEIGHT = 640, 480
TILE = 16
# Two monitors beside the screen's own: the second is not at the top.
MONITORS = {"L": (0, 0, 320, 480), "R": (320, 120, 320, 240)}

BACKGROUND = 0x808080
WINDOW, CHILD, COVER = 0xD02090, 0x20D020, 0xE0E020


def tile_colour(x, y):
    """The painted colour of screen pixel (x, y): one per 16 x 16 tile."""
    tx, ty = x // TILE, y // TILE
    return (tx * 6) % 256, (ty * 8) % 256, 0x80


def painted(rect):
    """RGBA rows of the tiles in `rect` (x, y, w, h), as read_png gives them."""
    x0, y0, w, h = rect
    rows = []
    for y in range(y0, y0 + h):
        row = b""
        x = x0
        while x < x0 + w:
            run = min(TILE - x % TILE, x0 + w - x)
            row += bytes(tile_colour(x, y) + (255,)) * run
            x += run
        rows.append(row)
    return rows


def flat(w, h, colour, holes=()):
    """RGBA rows of a w x h picture in `colour`, with rectangles (x, y, w, h,
    colour) painted over it."""
    rgba = lambda c: bytes(((c >> 16) & 255, (c >> 8) & 255, c & 255, 255))  # noqa: E731
    rows = [bytearray(rgba(colour) * w) for _ in range(h)]
    for hx, hy, hw, hh, hc in holes:
        for y in range(max(hy, 0), min(hy + hh, h)):
            lo, hi = max(hx, 0), min(hx + hw, w)
            rows[y][lo * 4:hi * 4] = rgba(hc) * (hi - lo)
    return [bytes(r) for r in rows]


# ---------------------------------------------------------------- the test's X client

class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def _library(name, soname, signatures):
    lib = ctypes.CDLL(ctypes.util.find_library(name) or soname)
    for fn, (restype, argtypes) in signatures.items():
        getattr(lib, fn).restype = restype
        getattr(lib, fn).argtypes = argtypes
    return lib


class XClient:
    """A connection to the server that paints the root, makes windows and
    moves the pointer; every call is synchronised before it returns."""

    def __init__(self, name):
        p, ul, i, u = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
        self.x = _library("X11", "libX11.so.6", {
            "XOpenDisplay": (p, [ctypes.c_char_p]),
            "XCloseDisplay": (i, [p]),
            "XDefaultRootWindow": (ul, [p]),
            "XSync": (i, [p, i]),
            "XCreateGC": (p, [p, ul, ul, p]),
            "XFreeGC": (i, [p, p]),
            "XSetForeground": (i, [p, p, ul]),
            "XFillRectangle": (i, [p, ul, p, i, i, u, u]),
            "XSetWindowBackground": (i, [p, ul, ul]),
            "XClearWindow": (i, [p, ul]),
            "XCreateSimpleWindow": (ul, [p, ul, i, i, u, u, u, ul, ul]),
            "XMapRaised": (i, [p, ul]),
            "XDestroyWindow": (i, [p, ul]),
            "XWarpPointer": (i, [p, ul, ul, i, i, u, u, i, i]),
            "XFree": (i, [p]),
        })
        self.xfixes = _library("Xfixes", "libXfixes.so.3", {
            "XFixesQueryExtension": (i, [p, ctypes.POINTER(i), ctypes.POINTER(i)]),
            "XFixesGetCursorImage": (ctypes.POINTER(_CursorImage), [p]),
        })
        self.d = self.x.XOpenDisplay(name.encode())
        assert self.d, "cannot connect to " + name
        self.root = self.x.XDefaultRootWindow(self.d)

    def close(self):
        self.x.XCloseDisplay(self.d)

    def sync(self):
        self.x.XSync(self.d, 0)

    def paint_tiles(self):
        gc = self.x.XCreateGC(self.d, self.root, 0, None)
        for ty in range(HEIGHT // TILE):
            for tx in range(WIDTH // TILE):
                r, g, b = tile_colour(tx * TILE, ty * TILE)
                self.x.XSetForeground(self.d, gc, r << 16 | g << 8 | b)
                self.x.XFillRectangle(self.d, self.root, gc, tx * TILE, ty * TILE, TILE, TILE)
        self.x.XFreeGC(self.d, gc)
        self.sync()

    def fill_root(self, colour):
        self.x.XSetWindowBackground(self.d, self.root, colour)
        self.x.XClearWindow(self.d, self.root)
        self.sync()

    def window(self, x, y, w, h, colour, parent=None):
        """A mapped window on top, painted by the server from its background."""
        wid = self.x.XCreateSimpleWindow(self.d, parent or self.root, x, y, w, h, 0, 0, colour)
        self.x.XMapRaised(self.d, wid)
        self.sync()
        return wid

    def destroy(self, wid):
        self.x.XDestroyWindow(self.d, wid)
        self.sync()

    def warp(self, x, y):
        self.x.XWarpPointer(self.d, 0, self.root, 0, 0, 0, 0, x, y)
        self.sync()

    def cursor(self):
        """The server's pointer: (left, top, width, height, premultiplied
        ARGB words), placed by its hot spot."""
        event, error = ctypes.c_int(), ctypes.c_int()
        assert self.xfixes.XFixesQueryExtension(self.d, event, error), "no XFixes"
        image = self.xfixes.XFixesGetCursorImage(self.d)
        assert image, "XFixesGetCursorImage failed"
        c = image.contents
        words = [c.pixels[k] & 0xFFFFFFFF for k in range(c.width * c.height)]
        placed = (c.x - c.xhot, c.y - c.yhot, c.width, c.height, words)
        self.x.XFree(image)
        return placed


@pytest.fixture(scope="module")
def x():
    with Xvfb(screens=[(WIDTH, HEIGHT)]) as server:
        client = XClient(server.name)
        old = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = server.name
        try:
            for name, (mx, my, mw, mh) in MONITORS.items():
                subprocess.run(["xrandr", "--setmonitor", name,
                                "%d/100x%d/100+%d+%d" % (mw, mh, mx, my), "none"],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            yield client
        finally:
            if old is None:
                os.environ.pop("DISPLAY", None)
            else:
                os.environ["DISPLAY"] = old
            client.close()


# ---------------------------------------------------------------- an independent PNG decoder

def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def _add_bytes(x, y):
    """Byte-wise sum modulo 256 of two equal-length byte strings, eight bits
    at a time in one big integer: the low seven bits add without crossing
    into the next byte, the top bit is their carry-less sum."""
    n = len(x)
    a, b = int.from_bytes(x, "little"), int.from_bytes(y, "little")
    low, high = int.from_bytes(b"\x7f" * n, "little"), int.from_bytes(b"\x80" * n, "little")
    return (((a & low) + (b & low)) ^ ((a ^ b) & high)).to_bytes(n, "little")


def decode_png(path):
    """(width, height, RGB rows) of an 8-bit RGB or RGBA PNG, any filters."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        assert struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0] == \
            zlib.crc32(tag + body), "bad CRC"
        if tag == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0
            bpp = 3 if colour == 2 else 4
        elif tag == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    assert len(raw) == (stride + 1) * height
    prev, rows = bytes(stride), []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 2:
            line = bytearray(_add_bytes(line, prev))
        elif kind in (1, 3, 4):
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], prev[i - bpp] if i >= bpp else 0
                guess = a if kind == 1 else (a + b) // 2 if kind == 3 else _paeth(a, b, c)
                line[i] = (line[i] + guess) & 255
        else:
            assert kind == 0, "unknown filter %d" % kind
        prev = bytes(line)
        rows.append(prev if bpp == 3 else
                    b"".join(prev[i:i + 3] for i in range(0, stride, 4)))
    return width, height, rows


def rgb_rows(rows):
    """RGB of RGBA rows."""
    return [b"".join(r[i:i + 3] for i in range(0, len(r), 4)) for r in rows]


# ---------------------------------------------------------------- monitors

def test_probe_lists_the_monitors(x):
    monitors = kavrix.probe()["displays"][0]["monitors"]
    found = {m["name"]: (m["x"], m["y"], m["width"], m["height"]) for m in monitors}
    assert found == dict(MONITORS, screen=(0, 0, WIDTH, HEIGHT))


@pytest.mark.parametrize("monitor,region,rect,chosen", [
    ("L", None, (0, 0, 320, 480), "L"),
    ("index of R", None, (320, 120, 320, 240), "R"),
    ("R", (10, 20, 30, 40), (330, 140, 30, 40), "R"),
    ("R", (300, 200, 100, 100), (620, 320, 20, 40), "R"),   # cut at the monitor's edge
])
def test_a_monitor_gives_its_rectangle(x, tmp_path, monitor, region, rect, chosen):
    x.paint_tiles()
    listed = [m["name"] for m in kavrix.probe()["displays"][0]["monitors"]]
    if monitor == "index of R":
        monitor = listed.index("R")
    path = tmp_path / "m.png"
    report = kavrix.screenshot(path, monitor=monitor, region=region)
    assert (report["x"], report["y"], report["width"], report["height"]) == rect
    assert report["monitor"] == (None if chosen is None
                                 else {"index": listed.index(chosen), "name": chosen})
    width, height, rows = read_png(path)
    assert (width, height) == rect[2:]
    assert rows == painted(rect)
    assert kavrix.grab(monitor=monitor, region=region).pixels == b"".join(rows)


def test_an_unknown_monitor_is_refused_with_those_there_are(x, tmp_path):
    listed = [m["name"] for m in kavrix.probe()["displays"][0]["monitors"]]
    path = tmp_path / "m.png"
    for call in (lambda: kavrix.screenshot(path, monitor="DP-9"),
                 lambda: kavrix.grab(monitor=len(listed)),
                 lambda: kavrix.Recording(tmp_path / "m.mkv", monitor="DP-9")):
        with pytest.raises(kavrix.KavrixError) as caught:
            call()
        assert caught.value.code == -2
        assert caught.value.message.startswith("no monitor ")
        assert caught.value.message.endswith(
            "its monitors are " + ", ".join('%d "%s"' % m for m in enumerate(listed)))
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- compressed PNG and JPEG

@pytest.mark.parametrize("level", [1, 6, 9])
def test_png_level_gives_a_smaller_file_of_the_same_pixels(x, tmp_path, level):
    x.paint_tiles()
    stored, packed = tmp_path / "0.png", tmp_path / ("%d.png" % level)
    plain = kavrix.screenshot(stored, png_level=0)
    report = kavrix.screenshot(packed, png_level=level)
    assert report["size_bytes"] == os.path.getsize(packed)
    assert report["size_bytes"] * 10 < plain["size_bytes"]
    width, height, rows = decode_png(packed)
    assert (width, height) == (WIDTH, HEIGHT)
    assert rows == rgb_rows(read_png(stored)[2]) == rgb_rows(painted((0, 0, WIDTH, HEIGHT)))


def jpeg_size(data):
    """(width, height) from the first frame header of a JPEG stream."""
    pos = 2
    while pos < len(data):
        assert data[pos] == 0xFF
        marker, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[pos + 5:pos + 9])
            return width, height
        pos += 2 + length
    raise AssertionError("no frame header")


def decoded_jpeg(path):
    """The RGB bytes of a JPEG, decoded by the ffmpeg program."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo",
                           "-pix_fmt", "rgb24", "-"], check=True, stdout=subprocess.PIPE).stdout


def test_a_jpeg_name_gives_jpeg_and_quality_its_size(x, tmp_path):
    x.paint_tiles()
    region = (16, 32, 400, 300)
    sizes = {}
    for name, quality in [("q.jpg", 20), ("d.jpeg", None), ("h.JPG", 100)]:
        path = tmp_path / name
        report = kavrix.screenshot(path, region=region, quality=quality)
        data = path.read_bytes()
        assert data[:3] == b"\xff\xd8\xff" and data[-2:] == b"\xff\xd9", name
        assert jpeg_size(data) == (report["width"], report["height"]) == region[2:]
        assert report["size_bytes"] == len(data)
        sizes[quality] = len(data)
        if quality is None:  # the default, 90: close to the screen
            got = decoded_jpeg(path)
            want = b"".join(rgb_rows(painted(region)))
            assert len(got) == len(want)
            assert sum(abs(a - b) for a, b in zip(got, want)) / len(want) < 3
    assert sizes[20] < sizes[None] < sizes[100]


# ---------------------------------------------------------------- the pointer

@pytest.mark.parametrize("cursor,region", [
    (True, None),
    (True, (180, 130, 60, 50)),     # relative to the region
    (False, None),
    (None, None),                   # off unless asked for
])
def test_cursor_draws_the_pointer(x, tmp_path, cursor, region):
    x.fill_root(BACKGROUND)
    x.warp(200, 150)
    left, top, cw, ch, words = x.cursor()
    rx, ry, rw, rh = region or (0, 0, WIDTH, HEIGHT)
    want = [bytearray(r) for r in flat(rw, rh, BACKGROUND)]
    if cursor:
        for cy in range(ch):
            for cx in range(cw):
                px, py = left + cx - rx, top + cy - ry
                if 0 <= px < rw and 0 <= py < rh:
                    w = words[cy * cw + cx]
                    a = w >> 24
                    for k, shift in enumerate((16, 8, 0)):
                        want[py][px * 4 + k] = ((w >> shift) & 255) + (0x80 * (255 - a) + 127) // 255
    path = tmp_path / "p.png"
    kavrix.screenshot(path, cursor=cursor, region=region)
    width, height, rows = read_png(path)
    assert (width, height) == (rw, rh)
    wrong = [(px, py) for py in range(rh) for px in range(rw)
             if any(abs(rows[py][px * 4 + k] - want[py][px * 4 + k]) > 1 for k in range(3))]
    assert wrong == []
    if cursor:  # the pointer shows at all
        assert [bytes(r) for r in want] != flat(rw, rh, BACKGROUND)


# ---------------------------------------------------------------- one window

@pytest.fixture
def scene(x):
    """A 200 x 150 window at (50, 60) with a 50 x 40 child at (20, 30),
    partly covered by another window."""
    x.fill_root(BACKGROUND)
    window = x.window(50, 60, 200, 150, WINDOW)
    x.window(20, 30, 50, 40, CHILD, parent=window)
    cover = x.window(100, 110, 300, 200, COVER)
    yield window
    x.destroy(cover)
    x.destroy(window)


@pytest.mark.parametrize("region,size,holes", [
    (None, (200, 150), [(20, 30, 50, 40, CHILD)]),
    ((10, 20, 50, 40), (50, 40), [(10, 10, 50, 40, CHILD)]),
    ((180, 140, 100, 100), (20, 10), []),      # cut at the window's edges
])
def test_window_gives_that_window_also_where_it_is_covered(scene, tmp_path, region, size, holes):
    path = tmp_path / "w.png"
    report = kavrix.screenshot(path, window=scene, region=region)
    assert (report["width"], report["height"]) == size
    assert report["window"] == scene and report["window_method"] == "composite"
    width, height, rows = read_png(path)
    assert (width, height) == size
    assert rows == flat(*size, WINDOW, holes)


# ---------------------------------------------------------------- recordings

def probe_streams(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,codec_type,width,height", "-of", "json", str(path)],
                         check=True, stdout=subprocess.PIPE).stdout
    return [{k: v for k, v in s.items() if k != "disposition"}
            for s in json.loads(out)["streams"]]


def record(path, **options):
    with kavrix.Recording(path, fps=10, **options) as rec:
        deadline = time.monotonic() + 60
        while rec.status()["elapsed_s"] < 0.5 and time.monotonic() < deadline:
            time.sleep(0.05)
    return rec.result


def test_webm_recording_of_a_monitor_holds_vp9_and_opus(x, tmp_path):
    x.paint_tiles()
    path = tmp_path / "c.webm"
    result = record(path, monitor="R")
    assert result["frames"] >= 1 and result["source"] == "x11"
    assert (result["x"], result["y"], result["width"], result["height"]) == MONITORS["R"]
    assert result["monitor"]["name"] == "R"
    with open(path, "rb") as f:
        assert b"\x42\x82\x84webm" in f.read(64)  # the EBML DocType
    assert probe_streams(path) == [
        {"codec_name": "vp9", "codec_type": "video", "width": 320, "height": 240},
        {"codec_name": "opus", "codec_type": "audio"}]


def first_frame(path, width, height):
    """RGB bytes of the first picture of a recording, decoded by ffmpeg."""
    frame = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-frames:v", "1",
                            "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                           check=True, stdout=subprocess.PIPE).stdout
    assert len(frame) == width * height * 3
    return frame


@pytest.mark.parametrize("cursor", [True, False])
def test_recording_of_a_window_has_its_size_and_the_pointer_when_asked(x, scene, tmp_path,
                                                                        cursor):
    x.warp(200, 150)  # over the window, under the cover
    left, top, cw, ch, _ = x.cursor()
    left, top = left - 50, top - 60  # in the window
    path = tmp_path / "w.mkv"
    result = record(path, window=scene, cursor=cursor)
    assert result["frames"] >= 1 and result["source"] == "x11"
    assert (result["width"], result["height"]) == (200, 150)
    assert probe_streams(path)[0]["width"] == 200
    # Pixels in the pointer's box that are far from the window's colour:
    # the pointer's own (black and white), never the cover's.
    frame = first_frame(path, 200, 150)
    want = ((WINDOW >> 16) & 255, (WINDOW >> 8) & 255, WINDOW & 255)
    far = 0
    for y in range(max(top, 0), min(top + ch, 150)):
        for px in range(max(left, 0), min(left + cw, 200)):
            i = (y * 200 + px) * 3
            far += sum(abs(frame[i + k] - want[k]) for k in range(3)) > 150
    assert (far >= 10) if cursor else (far == 0), far
