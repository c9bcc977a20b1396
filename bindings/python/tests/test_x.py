"""The Python binding against a private Xvfb server with two screens."""

import json
import os
import subprocess
import sys
import time

import pytest

import kavrix
from png_reader import read_png
from x_servers import Xvfb


@pytest.fixture(scope="module", autouse=True)
def x_server():
    with Xvfb(screens=[(640, 480), (320, 240)]) as server:
        old = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = server.name
        yield server
        if old is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = old


def test_probe_reports_the_first_screen():
    d = kavrix.probe()["displays"][0]
    assert (d["width"], d["height"]) == (640, 480)


@pytest.mark.parametrize("display,region,size", [
    (0, None, (640, 480)),
    (1, None, (320, 240)),
    (1, (300, 200, 100, 100), (20, 40)),
])
def test_screenshot_of_each_screen(tmp_path, display, region, size):
    path = tmp_path / "s.png"
    report = kavrix.screenshot(path, display=display, region=region)
    assert (report["width"], report["height"]) == size == read_png(path)[:2]
    assert report["source"] == "x11"


def test_a_screen_past_the_last_is_refused(tmp_path):
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.screenshot(tmp_path / "s.png", display=2)
    assert caught.value.code == -2


def test_recording_of_the_second_screen(tmp_path):
    with kavrix.Recording(tmp_path / "c.mkv", display=1, fps=10) as rec:
        deadline = time.monotonic() + 60
        while rec.status()["elapsed_s"] < 0.5 and time.monotonic() < deadline:
            time.sleep(0.05)
    assert rec.result["frames"] >= 1 and rec.result["source"] == "x11"


def test_grab_reads_the_screen(tmp_path):
    image = kavrix.grab(display=1, region=(300, 200, 100, 100))
    assert (image.width, image.height, image.stride, image.source) == (20, 40, 80, "x11")
    path = tmp_path / "s.png"
    kavrix.screenshot(path, display=1, region=(300, 200, 100, 100))
    assert image.pixels == b"".join(read_png(path)[2])


# A host that forks while it records: the child ends as the case says, with
# the library wrapped so that each call it makes is written to a pipe; the
# parent then records on and stops. Prints the parent's stop report and the
# child's calls.
_FORK_HOST = r"""
import gc, json, os, sys, time
sys.path.insert(0, sys.argv[1])
import kavrix

ending = sys.argv[3]
rec = kavrix.Recording(sys.argv[2], fps=30, region=(0, 0, 64, 48))
deadline = time.monotonic() + 60
while rec.status()["elapsed_s"] < 0.3 and time.monotonic() < deadline:
    time.sleep(0.02)
read_fd, write_fd = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_fd)
    real = kavrix._lib

    class Calls:
        def __getattr__(self, name):
            os.write(write_fd, name.encode() + b"\n")
            return getattr(real, name)

    kavrix._lib = Calls()
    if ending == "exit":
        sys.exit(0)  # the finaliser runs at the interpreter's exit
    del rec
    gc.collect()
    os._exit(0)
os.close(write_fd)
os.waitpid(pid, 0)
calls = b""
while True:
    chunk = os.read(read_fd, 4096)
    if not chunk:
        break
    calls += chunk
time.sleep(0.3)
print(json.dumps({"stop": rec.stop(), "child_calls": calls.decode().split()}))
"""


@pytest.mark.parametrize("ending", ["exit", "collected"])
def test_a_forked_child_leaves_the_recording_to_its_parent(tmp_path, ending):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = tmp_path / "parent.mkv"
    done = subprocess.run([sys.executable, "-c", _FORK_HOST, here, str(path), ending],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["child_calls"] == []  # the finaliser asked the library nothing
    stop = result["stop"]
    assert stop["source"] == "x11" and "error" not in stop and stop["frames"] >= 1


@pytest.mark.parametrize("kwargs,message", [
    ({"region": (5000, 5000, 10, 10)}, "the region lies outside the screen"),
    ({"window": 0x2000FF}, "no window 0x2000ff"),
])
def test_the_pattern_in_place_of_the_screen_raises(tmp_path, kwargs, message):
    # A server answers, but nothing of it is read: the pattern is no
    # picture of what was asked for. A screenshot refuses it after the
    # library gave it (code 0); a grabber never gives it (no such target).
    path = tmp_path / "p.png"
    for call, code in ((lambda: kavrix.screenshot(path, **kwargs), 0),
                       (lambda: kavrix.grab(**kwargs), -2)):
        with pytest.raises(kavrix.KavrixError) as caught:
            call()
        assert caught.value.code == code and message in caught.value.message
    assert not path.exists()
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.Recording(tmp_path / "w.mkv", window=0x2000FF)
    assert (caught.value.code, caught.value.message) == (-2, "no window 0x2000ff")
    assert list(tmp_path.iterdir()) == []
