"""Runs the kavrix program named by KAVRIX_PROGRAM and reads what it writes."""

import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..",
                                "bindings", "python", "tests"))

PROGRAM = os.environ.get("KAVRIX_PROGRAM", "kavrix")


def run(*args, env=None, timeout=120):
    return subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=env,
                          timeout=timeout, stdin=subprocess.DEVNULL)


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
