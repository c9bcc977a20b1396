"""The Python binding on a machine where no X server answers: screen 0 is the
1920x1080 test pattern."""

import array
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

import kavrix
from png_reader import read_png
from x_servers import HEADLESS_REFUSAL, x_server_that_answers


@pytest.fixture(autouse=True, scope="module")
def headless():
    found = x_server_that_answers()
    if found:
        pytest.fail(HEADLESS_REFUSAL.format(found))


def test_version_and_probe():
    assert kavrix.version() == "1.0.0"
    report = kavrix.probe()
    assert report["displays"] == [{"index": 0, "width": 1920, "height": 1080, "refresh_hz": 60}]
    assert report["capture_method"] == "x11" and report["can_audio"] is True


@pytest.mark.parametrize("region,size", [
    (None, (1920, 1080)),
    ((10, 20, 320, 200), (320, 200)),
    ({"x": 0, "y": 0, "w": 64, "h": 32}, (64, 32)),
    ((1900, 1070, 100, 100), (20, 10)),  # clipped at the right and bottom edges
])
def test_screenshot(tmp_path, region, size):
    path = tmp_path / "shot.png"  # a PathLike
    report = kavrix.screenshot(path, region=region, test_pattern=True)
    width, height, _ = read_png(path)
    assert (report["width"], report["height"]) == (width, height) == size
    assert report["ok"] is True and report["output"] == str(path)
    assert report["size_bytes"] == path.stat().st_size
    assert report["source"] == "pattern"


def test_screenshots_are_compressed_at_level_1_unless_asked(tmp_path):
    # As the kavrix program writes them; png_level=0 gives the stored file,
    # as large as the raw pixels, which is the library's own default.
    sizes = {}
    for name, kwargs in (("default", {}), ("stored", {"png_level": 0})):
        path = tmp_path / (name + ".png")
        sizes[name] = kavrix.screenshot(path, test_pattern=True, **kwargs)["size_bytes"]
        assert read_png(path)[:2] == (1920, 1080)
    assert sizes["stored"] >= 1920 * 1080 * 3
    assert sizes["default"] < sizes["stored"] / 10, sizes


@pytest.mark.parametrize("kwargs,message", [
    ({}, "nothing was read from the X server"),
    ({"region": (5000, 5000, 10, 10)}, "nothing was read from the X server"),
    ({"window": 0x2000FF}, "no window 0x2000ff"),
    ({"monitor": 0}, "nothing was read from the X server"),
])
def test_a_screenshot_of_the_pattern_unasked_raises_and_leaves_no_file(tmp_path, kwargs, message):
    path = tmp_path / "shot.png"
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.screenshot(path, **kwargs)
    assert (caught.value.function, caught.value.code) == ("kavrix_screenshot", 0)
    assert message in caught.value.message and "test_pattern=True" in caught.value.message
    assert not path.exists()
    assert kavrix.screenshot(path, test_pattern=True, **kwargs)["source"] == "pattern"


@pytest.mark.parametrize("call,function,code,message", [
    (lambda d: kavrix.screenshot(d / "s.png", monitor="NOPE"), "kavrix_screenshot", -2,
     'no monitor "NOPE" on display 0: its monitors are 0 "screen"'),
    (lambda d: kavrix.Recording(d / "r.mp4", monitor=1), "kavrix_start", -2,
     'no monitor 1 on display 0: its monitors are 0 "screen"'),
    (lambda d: kavrix.Recording(d / "r.mp4", window=0x2000FF), "kavrix_start", -2,
     "no window 0x2000ff"),
    (lambda d: kavrix.screenshot(d / "s.png", display=1), "kavrix_screenshot", -2,
     "display index 1 out of range"),
    (lambda d: kavrix.screenshot(""), "kavrix_screenshot", -1, "path cannot be empty"),
    (lambda d: kavrix.screenshot(d / "missing" / "s.png"), "kavrix_screenshot", -4,
     "failed to write PNG file"),
    (lambda d: kavrix.Recording(d / "r.mp4", display=1), "kavrix_start", -2,
     "display index 1 out of range"),
    (lambda d: kavrix.Recording(""), "kavrix_start", -1, "output path cannot be empty"),
])
def test_failures_carry_code_and_last_error(tmp_path, call, function, code, message):
    with pytest.raises(kavrix.KavrixError) as caught:
        call(tmp_path)
    err = caught.value
    assert (err.function, err.code) == (function, code)
    assert message in err.message and message in str(err)
    assert list(tmp_path.iterdir()) == []


def _pixels(width, height, stride):
    """Distinct bytes for every channel of every pixel, rows `stride` apart,
    padding filled with 0xEE."""
    rows = []
    for y in range(height):
        row = bytes((y * 31 + x * 7 + c * 3) % 256 for x in range(width) for c in range(4))
        rows.append(row + b"\xee" * (stride - width * 4))
    return b"".join(rows)


@pytest.mark.parametrize("order", ["rgba", "bgra"])
@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview,
                                  lambda b: array.array("B", b),
                                  lambda b: memoryview(bytes(b)).toreadonly()])
@pytest.mark.parametrize("stride", [0, 5 * 4 + 12])
def test_write_png_keeps_every_byte(tmp_path, order, wrap, stride):
    width, height = 5, 3
    raw = _pixels(width, height, stride or width * 4)
    path = tmp_path / "p.png"
    kavrix.write_png(path, width, height, wrap(raw), order=order, stride=stride)
    got_w, got_h, rows = read_png(path)
    assert (got_w, got_h) == (width, height)
    row_bytes = stride or width * 4
    for y in range(height):
        want = raw[y * row_bytes:y * row_bytes + width * 4]
        if order == "bgra":  # the file is RGBA: blue and red trade places
            want = bytes(want[i ^ 2] if i % 4 != 1 and i % 4 != 3 else want[i]
                         for i in range(len(want)))
        assert rows[y] == want, "row %d" % y


def test_write_png_refusals(tmp_path):
    with pytest.raises(ValueError):  # shorter than 2x2 needs
        kavrix.write_png(tmp_path / "a.png", 2, 2, bytes(15))
    with pytest.raises(ValueError):  # the last row needs only width * 4 bytes past its start
        kavrix.write_png(tmp_path / "a.png", 2, 2, bytes(8 + 12 - 1), stride=12)
    kavrix.write_png(tmp_path / "a.png", 2, 2, bytes(8 + 12), stride=12)
    with pytest.raises(ValueError):
        kavrix.write_png(tmp_path / "a.png", 1, 1, bytes(4), order="argb")
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.write_png(tmp_path / "a.png", 0, 1, bytes(4))
    assert (caught.value.function, caught.value.code) == ("write_png_rgba", -1)
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.write_png(tmp_path / "missing" / "a.png", 1, 1, bytes(4), order="bgra")
    assert (caught.value.function, caught.value.code) == ("write_png_bgra", -2)
    assert caught.value.message == "the file cannot be created: No such file or directory"


def _wait_until_elapsed(rec, seconds, limit=60):
    """Until the job's own clock shows `seconds`, or `limit` seconds of wall
    time pass (a worker that never starts shows 0 forever); the last status."""
    deadline = time.monotonic() + limit
    while True:
        status = rec.status()
        if status["elapsed_s"] >= seconds or time.monotonic() >= deadline:
            return status
        time.sleep(0.05)


def _ffprobe_streams(path):
    if shutil.which("ffprobe") is None:
        return None
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                          "-of", "json", str(path)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return [s["codec_type"] for s in json.loads(out.stdout)["streams"]]


def test_recording_reports_progress_and_stops(tmp_path):
    path = tmp_path / "clip.mp4"
    with kavrix.Recording(path, fps=10, bitrate_kbps=500, region=(0, 0, 160, 120), test_pattern=True) as rec:
        assert rec.running
        first = rec.status()
        assert list(first) == ["progress_percent", "elapsed_s", "size_mb", "dropped_frames",
                               "frames"]
        later = _wait_until_elapsed(rec, first["elapsed_s"] + 0.5)
    result = rec.result
    # The pictures encoded so far: a count that grows to the stop report's.
    assert 0 <= first["frames"] <= later["frames"] <= result["frames"]
    assert later["frames"] >= 1
    assert not rec.running
    assert result["output"] == str(path) and result["frames"] >= 1
    assert result["duration_s"] == pytest.approx(result["frames"] / 10, abs=0.01)
    assert result["source"] == "pattern" and "error" not in result
    assert rec.stop() is result  # stopping again hands back the same report
    with pytest.raises(kavrix.KavrixError):
        rec.status()
    streams = _ffprobe_streams(path)
    assert streams is None or "video" in streams


def test_an_exception_in_the_block_still_finishes_the_file(tmp_path):
    path = tmp_path / "clip.mkv"
    with pytest.raises(RuntimeError):
        with kavrix.Recording(path, fps=10, region=(0, 0, 64, 64), test_pattern=True) as rec:
            _wait_until_elapsed(rec, 0.5)
            raise RuntimeError("host failure")
    assert rec.result is not None
    streams = _ffprobe_streams(path)
    assert streams is None or "video" in streams


def test_a_recording_that_cannot_be_written_raises(tmp_path):
    # .h265 (a raw HEVC stream) cannot hold H.264: the worker fails, the library's calls do not,
    # and the binding raises from status() and stop().
    rec = kavrix.Recording(tmp_path / "clip.h265", fps=10, region=(0, 0, 32, 32), test_pattern=True)
    deadline = time.monotonic() + 30
    caught = None
    while caught is None and time.monotonic() < deadline:
        try:
            rec.status()
            time.sleep(0.01)
        except kavrix.RecordingError as e:
            caught = e
    assert caught is not None, "status() never raised"
    assert caught.function == "kavrix_status" and caught.code == 0
    assert caught.message.startswith("avformat_write_header failed: ")
    assert caught.report["error"] == caught.message
    for _ in range(2):  # the second stop raises the same
        with pytest.raises(kavrix.RecordingError) as stopped:
            rec.stop()
        assert isinstance(stopped.value, kavrix.KavrixError)
        assert stopped.value.function == "kavrix_stop"
        assert stopped.value.report is rec.result and rec.result["frames"] == 0
        assert "clip.h265" in str(stopped.value) and caught.message in str(stopped.value)
    assert not (tmp_path / "clip.h265").exists()


def test_the_block_s_own_exception_wins_over_the_recording_s(tmp_path):
    with pytest.raises(kavrix.RecordingError):
        with kavrix.Recording(tmp_path / "a.h265", fps=10, region=(0, 0, 16, 16), test_pattern=True):
            pass
    with pytest.raises(KeyError):
        with kavrix.Recording(tmp_path / "b.h265", fps=10, region=(0, 0, 16, 16), test_pattern=True) as rec:
            raise KeyError("host failure")
    assert "error" in rec.result


def test_a_recording_of_the_pattern_unasked_raises_at_stop_and_keeps_its_file(tmp_path):
    path = tmp_path / "clip.mkv"
    rec = kavrix.Recording(path, fps=10, region=(0, 0, 32, 32))
    _wait_until_elapsed(rec, 0.3)
    for _ in range(2):  # the second stop raises the same
        with pytest.raises(kavrix.RecordingError) as stopped:
            rec.stop()
        error = stopped.value
        assert isinstance(error, kavrix.KavrixError)
        assert (error.function, error.code) == ("kavrix_stop", 0)
        assert "nothing was read from the X server" in error.message
        assert "test_pattern=True" in error.message and "clip.mkv" in str(error)
        assert error.report is rec.result and not rec.running
    assert rec.result["source"] == "pattern" and "error" not in rec.result
    assert rec.result["frames"] >= 1 and path.stat().st_size > 0

    # Leaving a block raises it too; an exception of the block wins.
    with pytest.raises(kavrix.RecordingError):
        with kavrix.Recording(tmp_path / "a.mkv", fps=10, region=(0, 0, 16, 16)):
            pass
    with pytest.raises(KeyError):
        with kavrix.Recording(tmp_path / "b.mkv", fps=10, region=(0, 0, 16, 16)) as rec:
            raise KeyError("host failure")
    assert rec.result["source"] == "pattern"

    # Asked for, the pattern is no failure.
    with kavrix.Recording(tmp_path / "c.mkv", fps=10, region=(0, 0, 16, 16),
                          test_pattern=True) as rec:
        pass
    assert rec.stop()["source"] == "pattern"


def test_forgotten_recordings_give_their_slots_back(tmp_path):
    # Eleven recordings that nobody stops: the eight slots stay free only if
    # the finaliser of each dropped Recording stops it.
    for i in range(11):
        kavrix.Recording(tmp_path / ("%d.mkv" % i), fps=5, region=(0, 0, 16, 16), test_pattern=True)
    kept = [kavrix.Recording(tmp_path / ("k%d.mkv" % i), fps=5, region=(0, 0, 16, 16), test_pattern=True)
            for i in range(8)]
    for rec in kept:
        rec.stop()


def test_a_recording_left_running_at_exit_is_finished(tmp_path):
    path = tmp_path / "exit.mkv"
    code = ("import sys, time; sys.path.insert(0, %r); import kavrix\n"
            "rec = kavrix.Recording(%r, fps=10, region=(0, 0, 32, 32), test_pattern=True)\n"
            "while rec.status()['elapsed_s'] < 0.3: time.sleep(0.02)\n"
            % (os.path.dirname(os.path.dirname(os.path.abspath(__file__))), str(path)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    streams = _ffprobe_streams(path)
    assert streams is None or "video" in streams
    assert path.stat().st_size > 0


def test_a_path_that_is_not_utf8_reads_back_with_replacement_characters(tmp_path):
    path = bytes(tmp_path) + b"/caf\xc3\xa9 \xff.png"
    report = kavrix.screenshot(path, region=(0, 0, 2, 2), test_pattern=True)
    assert report["output"] == str(tmp_path) + "/caf\u00e9 \ufffd.png"
    assert read_png(path)[:2] == (2, 2)


def test_two_recordings_keep_their_own_reports(tmp_path):
    a = kavrix.Recording(tmp_path / "a.mkv", fps=5, region=(0, 0, 64, 64), test_pattern=True)
    b = kavrix.Recording(tmp_path / "b.mkv", fps=5, region=(0, 0, 32, 32), test_pattern=True)
    assert a.job != b.job
    ra, rb = a.stop(), b.stop()
    assert ra["output"].endswith("a.mkv") and rb["output"].endswith("b.mkv")


def test_calls_from_several_threads_get_their_own_reports(tmp_path):
    # The library lends one screenshot buffer; without the module's lock a
    # thread could read another thread's report.
    failures = []

    def shoot(i):
        try:
            for n in range(30):
                path = tmp_path / ("t%d_%d.png" % (i, n))
                report = kavrix.screenshot(path, region=(0, 0, 8 + i, 8 + n), test_pattern=True)
                if (report["output"], report["width"], report["height"]) != \
                        (str(path), 8 + i, 8 + n):
                    failures.append(report)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=shoot, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg program is missing")
@pytest.mark.parametrize("name,gif", [("clip.gif", True), ("clip.gif", None), ("CLIP.GIF", None)])
def test_gif_recording(tmp_path, name, gif):
    # A .gif name implies gif=True.
    path = tmp_path / name
    with kavrix.Recording(path, fps=5, gif=gif, region=(0, 0, 48, 48), test_pattern=True) as rec:
        _wait_until_elapsed(rec, 0.6)
    assert path.read_bytes()[:4] == b"GIF8"
    assert rec.result["frames"] >= 1 and "error" not in rec.result
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]
