"""Runs the kavrix program named by KAVRIX_PROGRAM and reads what it writes."""

import json
import os
import pty
import select
import shutil
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..",
                                "bindings", "python", "tests"))

PROGRAM = os.environ.get("KAVRIX_PROGRAM", "kavrix")


def run(*args, env=None, timeout=120, text=True, stdout=subprocess.PIPE):
    return subprocess.run([PROGRAM, *args], stdout=stdout, stderr=subprocess.PIPE, text=text,
                          env=env, timeout=timeout, stdin=subprocess.DEVNULL)


def run_with_stderr_on_a_terminal(args, cwd=None):
    """(exit status, stdout, what the terminal showed)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([PROGRAM, *args], cwd=cwd, stdout=subprocess.PIPE, stderr=slave,
                            stdin=subprocess.DEVNULL, text=True)
    os.close(slave)
    seen = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program closed its end
                break
            if not chunk:
                break
            seen += chunk
        stdout, _ = proc.communicate(timeout=60)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, stdout, seen.decode()


def wait_for_file(path, proc, seconds=60):
    """Whether `path` holds bytes before `proc` ends or `seconds` pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        if path.exists() and path.stat().st_size > 0:
            return True
        time.sleep(0.05)
    return False

def png_pixels(data):
    """(width, height, rows) of a PNG held in `data` with 8-bit RGBA or RGB
    pixels (as the library writes them: stored, or compressed and filtered);
    rows are lists of (r, g, b, a)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:16]
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        assert zlib.crc32(kind + body) == crc, "bad CRC in %r" % kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (2, 6), header
    channels = 4 if colour == 6 else 3
    stride = channels * width
    raw = zlib.decompress(idat)
    assert len(raw) == height * (1 + stride)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (1 + stride)]
        line = bytearray(raw[y * (1 + stride) + 1:(y + 1) * (1 + stride)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
            else:
                assert kind == 0, "filter type %d" % kind
        previous = line
        rows.append([tuple(line[channels * x:channels * x + channels]) + ((255,) if channels == 3 else ())
                     for x in range(width)])
    return width, height, rows


def pattern_pixel(x, y, frame=0):
    """The test pattern's pixel as RGBA."""
    return ((7 * frame) % 256, (3 * frame + y) % 256, (5 * frame + x) % 256, 255)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def media_streams(path):
    """The stream types ffprobe finds in a finished file, e.g. ["video", "audio"]."""
    if shutil.which("ffprobe") is None:
        return None
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                          "-of", "json", path], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, "ffprobe cannot read %s: %s" % (path, out.stderr)
    return [s["codec_type"] for s in json.loads(out.stdout).get("streams", [])]


def unused_display(start=600):
    """A display number on which no server runs (no socket, no lock file)."""
    for number in range(start, start + 300):
        if not (os.path.exists("/tmp/.X11-unix/X%d" % number)
                or os.path.exists("/tmp/.X%d-lock" % number)):
            return number
    raise RuntimeError("no unused display number")
