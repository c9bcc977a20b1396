#!/usr/bin/python3
"""What kavrix.grab() costs beside a file screenshot, on a private Xvfb.

    flock /tmp/kavrix-bench.lock taskset -c 10-14 /usr/bin/python3 \\
        bindings/python/bench_grab.py [--runs N] [--screen 1920x1080] [--headless]

KAVRIX_LIBRARY, or the build tree, gives the library. Prints the median
milliseconds of each way of getting the pixels of the screen and of a
640x480 region (with --headless, of the 1920x1080 test pattern with no X
server, which leaves the encoder's and the files' share):
  grab            kavrix.grab(): PNG into a memfd, rows copied once into bytes
  grab+numpy      the same, then image.array (no copy)
  shot tmp        kavrix.screenshot() into a file in the temporary directory
  shot shm        kavrix.screenshot() into a file in /dev/shm
  shot+read       shot tmp, then the file read and inflated with zlib into rows
  decode          only the reading of an existing in-memory PNG (grab's share)
"""

import argparse
import mmap
import os
import statistics
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "tests"))

import kavrix  # noqa: E402
from x_servers import Xvfb  # noqa: E402


def median_ms(fn, runs):
    fn()  # warm: the library, the connection, the page cache
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def read_with_zlib(path):
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, [], 0, 0
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        tag = data[pos + 4:pos + 8]
        if tag == b"IHDR":
            width = int.from_bytes(data[pos + 8:pos + 12], "big")
            height = int.from_bytes(data[pos + 12:pos + 16], "big")
        elif tag == b"IDAT":
            idat.append(data[pos + 8:pos + 8 + length])
        pos += 12 + length
    raw = memoryview(zlib.decompress(b"".join(idat)))
    row = width * 4 + 1
    return b"".join(raw[y * row + 1:(y + 1) * row] for y in range(height))


def measure(args, what, source, tmp, shm):
    print("library %s, %s, %d runs, cpus %s" % (
        kavrix.load()._name, what, args.runs, sorted(os.sched_getaffinity(0))))
    for label, region in (("screen", None), ("640x480", (0, 0, 640, 480))):
        a = kavrix.grab(region=region)
        shot = os.path.join(tmp, "s.png")
        kavrix.screenshot(shot, region=region)
        assert read_with_zlib(shot) == a.pixels and a.source == source
        fd = os.memfd_create("bench")
        kavrix.screenshot("/proc/self/fd/%d" % fd, region=region)
        mapped = mmap.mmap(fd, os.fstat(fd).st_size, prot=mmap.PROT_READ)

        def decode():
            view = memoryview(mapped)
            kavrix._decode_png(view)
            view.release()

        results = {
            "grab": median_ms(lambda: kavrix.grab(region=region), args.runs),
            "grab+numpy": median_ms(lambda: kavrix.grab(region=region).array, args.runs),
            "shot tmp": median_ms(lambda: kavrix.screenshot(shot, region=region), args.runs),
            "shot shm": median_ms(lambda: kavrix.screenshot(os.path.join(shm, "s.png"),
                                                            region=region), args.runs),
            "shot+read": median_ms(lambda: (kavrix.screenshot(shot, region=region),
                                            read_with_zlib(shot)), args.runs),
            "decode": median_ms(decode, args.runs),
        }
        mapped.close()
        os.close(fd)
        print("%-8s %s" % (label, "  ".join("%s %.2f ms" % kv for kv in results.items())))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--screen", default="1920x1080")
    parser.add_argument("--headless", action="store_true")
    args = parser.parse_args()
    width, height = map(int, args.screen.split("x"))
    tmp = tempfile.mkdtemp(prefix="kavrix-bench-grab-")
    shm = tempfile.mkdtemp(prefix="kavrix-bench-grab-", dir="/dev/shm")
    if args.headless:
        os.environ.pop("DISPLAY", None)
        measure(args, "no X server", "pattern", tmp, shm)
    else:
        with Xvfb(screens=[(width, height)]) as server:
            os.environ["DISPLAY"] = server.name
            measure(args, "Xvfb %s %dx%d" % (server.name, width, height), "x11", tmp, shm)
    for d in (tmp, shm):
        for name in os.listdir(d):
            os.unlink(os.path.join(d, name))
        os.rmdir(d)


if __name__ == "__main__":
    main()
