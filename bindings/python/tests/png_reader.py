"""An independent reader for the PNG files the library writes: 8-bit RGBA or
RGB (opaque, given back with alpha 255), any zlib stream, each row with
filter type 0 (none) or 2 (up), which are the ones the library uses."""

import struct
import zlib


def _unfilter_up(rows, bpp):
    """Rows of filter 2 hold the difference to the row above."""
    try:
        import numpy
    except ImportError:
        numpy = None
    out = []
    previous = bytes(len(rows[0][1])) if rows else b""
    for kind, row in rows:
        if kind == 2:
            if numpy is not None:
                row = (numpy.frombuffer(row, numpy.uint8) +
                       numpy.frombuffer(previous, numpy.uint8)).tobytes()
            else:
                row = bytes((a + b) & 0xFF for a, b in zip(row, previous))
        out.append(row)
        previous = row
    return out


def read_png(path):
    """Returns (width, height, rows) with rows a list of bytes, 4 per pixel."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    pos, idat, width, height, colour = 8, b"", None, None, None
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(tag + body), "bad CRC in %r" % tag
        if tag == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) in ((8, 6), (8, 2)), "not 8-bit RGBA or RGB"
        elif tag == b"IDAT":
            idat += body
        elif tag == b"IEND":
            break
        pos += 12 + length
    raw = zlib.decompress(idat)
    bpp = 4 if colour == 6 else 3
    stride = width * bpp + 1
    assert len(raw) == stride * height
    filtered = []
    for y in range(height):
        kind = raw[y * stride]
        assert kind in (0, 2), "row %d uses filter %d" % (y, kind)
        filtered.append((kind, raw[y * stride + 1:(y + 1) * stride]))
    rows = _unfilter_up(filtered, bpp)
    if bpp == 3:
        rows = [_with_alpha(row) for row in rows]
    return width, height, rows


def _with_alpha(row):
    out = bytearray(len(row) // 3 * 4)
    out[0::4], out[1::4], out[2::4] = row[0::3], row[1::3], row[2::3]
    out[3::4] = b"\xff" * (len(row) // 3)
    return bytes(out)
