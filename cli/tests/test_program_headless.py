"""The kavrix program as a user runs it, on a machine where no X server answers:
screen 0 is then the 1920x1080 test pattern."""

import json
import os
import pty
import select
import shutil
import signal
import subprocess
import time

import pytest

from program_support import PROGRAM, media_streams, png_size, run
from x_servers import HEADLESS_REFUSAL, x_server_that_answers


@pytest.fixture(autouse=True, scope="module")
def headless():
    found = x_server_that_answers()
    if found:
        pytest.fail(HEADLESS_REFUSAL.format(found))


def test_version_and_help():
    out = run("--version")
    assert (out.returncode, out.stdout.strip()) == (0, "kavrix 1.0.0")
    out = run("--help")
    assert out.returncode == 0
    for word in ("probe", "shot", "record", "Exit status"):
        assert word in out.stdout
    out = run("record", "--help")
    assert out.returncode == 0
    for word in ("--fps", "--bitrate", "--display", "--region", "--gif", "--duration", "--json"):
        assert word in out.stdout


@pytest.mark.parametrize("args", [
    [],
    ["frobnicate"],
    ["probe", "extra"],
    ["shot"],
    ["shot", "{out}", "--bogus"],
    ["shot", "{out}", "--region", "1,2,3"],
    ["shot", "{out}", "--region", "-1,0,64,64"],
    ["shot", "{out}", "--region", "0x64+0+0"],
    ["shot", "{out}", "--display", "-1"],
    ["shot", "{out}", "--display", "one"],
    ["record", "{out}", "--fps", "0"],
    ["record", "{out}", "--fps", "121"],
    ["record", "{out}", "--bitrate", "100"],
    ["record", "{out}", "--duration", "0"],
    ["record", "{out}", "--duration", "soon"],
    ["record", "{out}", "--duration", "0,5"],  # the point is the separator in every locale
])
def test_wrong_arguments_are_refused_with_usage(tmp_path, args):
    out_file = tmp_path / "out.png"
    out = run(*[a.format(out=out_file) for a in args], timeout=30)
    assert out.returncode == 2, out.stderr
    assert "Usage:" in out.stderr and out.stdout == ""
    assert not out_file.exists()


def test_probe_reports_the_test_pattern_screen():
    report = json.loads(run("probe", "--json").stdout)
    assert report["displays"][0]["width"] == 1920
    assert report["displays"][0]["height"] == 1080
    text = run("probe")
    assert text.returncode == 0 and "display 0: 1920x1080, 60 Hz" in text.stdout


@pytest.mark.parametrize("region,size", [
    (None, (1920, 1080)),
    ("10,20,320,200", (320, 200)),
    ("320x200+10+20", (320, 200)),
    ("1900,1000,64,64", (20, 64)),  # clipped at the right edge
])
def test_shot_writes_the_region_and_reports_it(tmp_path, region, size):
    path = tmp_path / "shot.png"
    args = ["shot", str(path), "--json"] + (["--region", region] if region else [])
    out = run(*args)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert (report["width"], report["height"]) == size == png_size(path)
    assert report["size_bytes"] == path.stat().st_size


def test_shot_prints_a_summary_without_json(tmp_path):
    path = tmp_path / "s.png"
    out = run("shot", str(path), "--region", "64x48+0+0")
    assert out.returncode == 0
    assert out.stdout.strip() == "%s: 64x48, %d bytes, test pattern" % (path, path.stat().st_size)


@pytest.mark.parametrize("args,message", [
    (["shot", "{dir}/s.png", "--display", "1"], "display index 1 out of range"),
    (["shot", ""], "output PNG path cannot be empty"),
    (["shot", "{dir}/missing/s.png"], "failed to write PNG file"),
    (["record", "{dir}/r.mp4", "--display", "1"], "display index 1 out of range"),
    (["record", "", "--duration", "0.2"], "output path cannot be empty"),
    (["record", "{dir}/missing/r.mp4", "--duration", "0.2"], "does not exist"),
    (["record", "{dir}/r.unknownext", "--duration", "0.3", "--region", "0,0,64,64"],
     "avformat_alloc_output_context2 failed: -22; no file was written"),
    (["record", "{dir}/r.h265", "--duration", "0.3", "--region", "0,0,64,64"],
     "avformat_write_header failed: -22; no file was written"),
])
def test_library_failures_exit_1_with_the_reason(tmp_path, args, message):
    out = run(*[a.format(dir=tmp_path) for a in args])
    assert out.returncode == 1, out.stdout + out.stderr
    assert message in out.stderr and out.stderr.startswith("kavrix: ")
    assert out.stdout == ""


def test_a_recording_the_disk_refuses_exits_1_and_keeps_the_file(tmp_path):
    path = tmp_path / "r.mkv"
    path.symlink_to("/dev/full")
    out = run("record", str(path), "--duration", "0.3", "--region", "0,0,64,64")
    assert out.returncode == 1, out.stdout + out.stderr
    # The header already meets the full device.
    assert out.stderr.startswith("kavrix: recording failed: avformat_write_header failed: -28; ")
    assert "holds only what was written before" in out.stderr
    assert path.is_symlink()


def test_record_for_a_duration_prints_only_the_report_off_a_terminal(tmp_path):
    path = tmp_path / "clip.mp4"
    out = run("record", str(path), "--duration", "1", "--fps", "10", "--bitrate", "500",
              "--region", "0,0,160,120", "--json")
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""  # no progress in pipes
    report = json.loads(out.stdout)
    assert report["output"] == str(path)
    assert report["frames"] >= 1
    assert report["duration_s"] == pytest.approx(report["frames"] / 10, abs=0.01)
    streams = media_streams(str(path))
    assert streams is None or "video" in streams


def _wait_for_file(path, proc, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        if path.exists() and path.stat().st_size > 0:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_record_stops_cleanly_on_a_signal(tmp_path, sig):
    # An MP4 is readable only once its trailer is written: a process that died
    # on the signal would leave a file ffprobe refuses.
    path = tmp_path / "clip.mp4"
    proc = subprocess.Popen([PROGRAM, "record", str(path), "--fps", "10", "--json",
                             "--region", "0,0,160,120"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        assert _wait_for_file(path, proc), "the recording never started writing"
        time.sleep(0.3)
        proc.send_signal(sig)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, stderr
    report = json.loads(stdout)
    assert report["frames"] >= 1
    streams = media_streams(str(path))
    assert streams is None or "video" in streams


def test_record_keeps_a_live_status_line_on_a_terminal(tmp_path):
    path = tmp_path / "clip.mkv"
    master, slave = pty.openpty()
    proc = subprocess.Popen([PROGRAM, "record", str(path), "--duration", "1.5", "--fps", "10",
                             "--region", "0,0,160,120"], stdout=subprocess.PIPE,
                            stderr=slave, stdin=subprocess.DEVNULL, text=True)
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
    assert proc.returncode == 0
    text = seen.decode()
    # Several refreshes of one line: each starts with a carriage return.
    assert text.count("\rtime=") >= 3, text
    assert "size=" in text and "dropped=" in text
    assert "\n" not in text.rstrip("\r\n")  # one line, overwritten in place
    assert stdout.startswith(str(path) + ": ") and " frames (" in stdout


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg program is missing")
def test_record_to_a_gif_file_implies_gif(tmp_path):
    path = tmp_path / "clip.gif"
    out = run("record", str(path), "--duration", "1", "--fps", "5", "--region", "64x64+0+0")
    assert out.returncode == 0, out.stderr
    assert path.read_bytes()[:4] == b"GIF8"
    assert not (tmp_path / "clip.gif.tmp.mp4").exists()
