"""kavrix.grab(): the screen into memory, and the reader of stored PNG files.
Headless: the pixels are the test pattern, the same in a file screenshot and
in a grab."""

import os
import struct
import zlib

import pytest

import kavrix
from png_reader import read_png
from x_servers import HEADLESS_REFUSAL, x_server_that_answers


@pytest.fixture(autouse=True, scope="module")
def headless():
    found = x_server_that_answers()
    if found:
        pytest.fail(HEADLESS_REFUSAL.format(found))


def _open_fds():
    return set(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("region,size", [
    (None, (1920, 1080)),
    ((10, 20, 33, 17), (33, 17)),          # an odd width: rows are not 4-byte aligned in the file
    ((1900, 1070, 100, 100), (20, 10)),    # clipped
    ((0, 0, 1, 1), (1, 1)),
])
def test_grab_gives_the_pixels_of_a_file_screenshot(tmp_path, region, size):
    kavrix.grab(region=region, test_pattern=True)  # the library's first call allocates for good
    before = _open_fds()
    image = kavrix.grab(region=region, test_pattern=True)
    assert _open_fds() == before, "grab left a descriptor open"
    assert (image.width, image.height) == size
    assert image.stride == image.width * 4
    assert isinstance(image.pixels, bytes) and len(image.pixels) == image.stride * image.height
    assert image.source == "pattern"
    path = tmp_path / "s.png"
    kavrix.screenshot(path, region=region, test_pattern=True)
    width, height, rows = read_png(path)
    assert (width, height) == size
    assert image.pixels == b"".join(rows)


def test_grab_as_numpy_array():
    numpy = pytest.importorskip("numpy")
    image = kavrix.grab(region=(5, 6, 7, 3), test_pattern=True)
    array = image.array
    assert array.shape == (3, 7, 4) and array.dtype == numpy.uint8
    assert not array.flags.writeable
    assert array.tobytes() == image.pixels
    assert numpy.array_equal(numpy.asarray(image), array)
    # the pattern of a screenshot, in RGBA order: green = y, blue = x, opaque
    ys, xs = numpy.mgrid[0:3, 0:7]
    assert numpy.array_equal(array[:, :, 1], ys) and numpy.array_equal(array[:, :, 2], xs)
    assert (array[:, :, 3] == 255).all()


def test_a_refused_grab_raises():
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.grab(display=3, test_pattern=True)
    assert caught.value.code == -2
    assert kavrix.grab(region=(0, 0, 2, 1), test_pattern=True).width == 2


# ---------------------------------------------------------------- the reader

def _chunk(tag, body):
    return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))


def _png(width, height, stream, idat_size=None):
    """A PNG of the zlib stream `stream`, its IDAT cut into pieces of
    `idat_size` bytes (one piece when None)."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    size = idat_size or len(stream)
    idats = b"".join(_chunk(b"IDAT", stream[i:i + size]) for i in range(0, len(stream), size))
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + idats + _chunk(b"IEND", b"")


def _stored(raw, block):
    """A zlib stream of stored blocks of at most `block` bytes."""
    out = bytearray(b"\x78\x01")
    for i in range(0, len(raw), block):
        piece = raw[i:i + block]
        out += bytes([1 if i + block >= len(raw) else 0]) + struct.pack("<HH", len(piece), len(piece) ^ 0xFFFF)
        out += piece
    return bytes(out + struct.pack(">I", zlib.adler32(raw)))


WIDTH, HEIGHT = 13, 11
PIXELS = bytes((i * 7 + i // 52) % 256 for i in range(WIDTH * HEIGHT * 4))
SCANLINES = b"".join(b"\0" + PIXELS[y * WIDTH * 4:(y + 1) * WIDTH * 4] for y in range(HEIGHT))


@pytest.mark.parametrize("stream,idat_size", [
    (_stored(SCANLINES, 65535), None),
    (_stored(SCANLINES, 100), None),        # blocks end inside rows
    (_stored(SCANLINES, 53), 7),            # block headers and rows cross IDAT chunks
    (_stored(SCANLINES, 1), 3),             # one byte per block
    (zlib.compress(SCANLINES, 6), None),    # compressed: read through zlib
    (zlib.compress(SCANLINES, 1), 5),
])
def test_reader_takes_any_layout_of_the_stream(stream, idat_size):
    data = _png(WIDTH, HEIGHT, stream, idat_size)
    assert kavrix._decode_png(memoryview(data)) == (WIDTH, HEIGHT, PIXELS)


@pytest.mark.parametrize("data,words", [
    (b"GIF89a" + bytes(40), "not a PNG"),
    (_png(WIDTH, HEIGHT, _stored(SCANLINES[:-1], 999)), "rows"),          # a byte short
    (_png(WIDTH, HEIGHT, _stored(b"\x01" + SCANLINES[1:], 999)), "filters"),
    (_png(WIDTH, HEIGHT, zlib.compress(b"\x02" + SCANLINES[1:])), "filters"),
    (_png(WIDTH, HEIGHT, _stored(SCANLINES, 999)[:50]), "ends early"),
])
def test_reader_refuses_what_it_cannot_read(data, words):
    with pytest.raises(ValueError, match=words):
        kavrix._decode_png(memoryview(data))
