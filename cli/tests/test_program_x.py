"""The kavrix program against a private Xvfb server with two screens."""

import json
import os

import pytest

from program_support import png_size, run, unused_display
from x_servers import Xvfb


@pytest.fixture(scope="module")
def server():
    with Xvfb(screens=[(640, 480), (320, 240)]) as xvfb:
        yield xvfb


@pytest.fixture
def x_env(server):
    return dict(os.environ, DISPLAY=server.name)


def test_probe_reports_the_server_screen(x_env, server):
    report = json.loads(run("probe", "--json", env=x_env).stdout)
    assert (report["displays"][0]["width"], report["displays"][0]["height"]) == (640, 480)
    assert report["source"] == "x11"
    out = run("probe", env=x_env)
    assert "source: X server (DISPLAY=%s)" % server.name in out.stdout
    assert "capture method: x11\n" in out.stdout


@pytest.mark.parametrize("args,display,size", [
    ([], "{name}", (640, 480)),
    (["--screen", "1"], "{name}", (320, 240)),
    (["--screen", "1", "--region", "100x50+300+200"], "{name}", (20, 40)),  # clipped
    ([], "{name}.1", (320, 240)),  # the screen DISPLAY names
    (["--screen", "0"], "{name}.1", (640, 480)),
    (["--display", "{name}.1"], None, (320, 240)),
    (["--display", "{name}", "--screen", "1"], ":{unused}", (320, 240)),
])
def test_shot_captures_the_chosen_display_and_screen(tmp_path, server, args, display, size):
    names = dict(name=server.name, unused=unused_display())
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display.format(**names)
    path = tmp_path / "shot.png"
    out = run("shot", str(path), "--json", *[a.format(**names) for a in args], env=env)
    assert out.returncode == 0, out.stderr
    assert png_size(path) == size
    assert json.loads(out.stdout)["source"] == "x11"


def test_a_named_display_that_does_not_answer_is_not_replaced(tmp_path, x_env):
    # DISPLAY's server answers, but the display asked for does not.
    number = unused_display()
    out = run("shot", str(tmp_path / "s.png"), "--display", ":%d" % number, env=x_env)
    assert out.returncode == 1
    assert out.stderr.startswith("kavrix: no X server answered (DISPLAY=:%d)" % number)
    assert not (tmp_path / "s.png").exists()


def test_the_test_pattern_is_used_when_asked_for_with_a_server_answering(tmp_path, x_env):
    path = tmp_path / "p.png"
    out = run("shot", str(path), "--json", "--test-pattern", env=x_env)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["source"] == "pattern"
    assert png_size(path) == (1920, 1080)


def test_a_region_off_the_screen_fails_instead_of_giving_the_pattern(tmp_path, x_env):
    path = tmp_path / "off.png"
    out = run("shot", str(path), "--region", "10x10+5000+5000", "--json", env=x_env)
    assert out.returncode == 1
    assert out.stderr.startswith("kavrix: nothing was read from the X server")
    assert json.loads(out.stdout)["report"]["source"] == "pattern"
    assert not path.exists()


OLD_BYTES = b"a file of the user's, not to be lost\n"


@pytest.mark.parametrize("command,name,args,says", [
    ("shot", "keep.png", ["--window", "0x2000ff"], "kavrix: no window 0x2000ff"),
    ("shot", "keep.png", ["--region", "10x10+5000+5000"], "kavrix: nothing was read"),
    ("shot", "keep.jpg", ["--region", "10x10+5000+5000"], "kavrix: nothing was read"),
    ("record", "keep.mp4", ["--region", "16x16+5000+5000", "-t", "0.5", "-r", "10"],
     "kavrix: nothing was read"),
])
def test_a_failed_capture_leaves_the_existing_file_as_it_was(tmp_path, x_env, command, name,
                                                             args, says):
    # The capture is judged before it replaces anything: the old file keeps
    # its bytes, and no other file is left in the folder.
    path = tmp_path / name
    path.write_bytes(OLD_BYTES)
    out = run(command, str(path), "--json", *args, env=x_env)
    assert out.returncode == 1, out.stderr
    assert out.stderr.startswith(says), out.stderr
    report = json.loads(out.stdout)["report"]
    assert report["source"] == "pattern" and report["output"] == str(path)
    assert path.read_bytes() == OLD_BYTES
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


@pytest.mark.parametrize("command,name,args", [
    ("shot", "keep.png", []),
    ("record", "keep.mp4", ["-t", "0.5", "-r", "10"]),
])
def test_a_capture_that_succeeds_replaces_the_file_through_its_link(tmp_path, x_env, command,
                                                                    name, args):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / name
    target.write_bytes(OLD_BYTES)
    target.chmod(0o640)
    link = tmp_path / name
    link.symlink_to(target)
    out = run(command, str(link), "--json", "--region", "0,0,64,48", *args, env=x_env)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["output"] == str(link)
    assert link.is_symlink()
    assert target.read_bytes() != OLD_BYTES and target.stat().st_size > 0
    assert target.stat().st_mode & 0o7777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == [name, "real"]
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == [name]


def test_screen_past_the_last_is_refused(tmp_path, x_env):
    out = run("shot", str(tmp_path / "s.png"), "--screen", "2", env=x_env)
    assert out.returncode == 1 and "display index 2 out of range" in out.stderr


def test_record_captures_the_second_screen(tmp_path, x_env):
    path = tmp_path / "clip.mp4"
    out = run("record", str(path), "--screen", "1", "-t", "1", "-r", "10", "--json",
              env=x_env)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["frames"] >= 1 and report["source"] == "x11" and path.stat().st_size > 0


def test_a_server_that_goes_away_mid_recording_fails_and_keeps_the_file(tmp_path):
    # A server of its own, killed once the recording has its first pictures.
    import subprocess
    import time
    from program_support import PROGRAM
    lost = Xvfb(screens=[(160, 120)])
    path = tmp_path / "lost.mkv"
    proc = subprocess.Popen([PROGRAM, "record", str(path), "-t", "30", "-r", "20", "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=lost.name))
    try:
        # The header first, then pictures from the screen (each packet is
        # written as it comes).
        deadline = time.monotonic() + 60
        while (not path.exists() or path.stat().st_size == 0) and time.monotonic() < deadline:
            time.sleep(0.02)
        header = path.stat().st_size
        while path.stat().st_size <= header and time.monotonic() < deadline:
            time.sleep(0.02)
        lost.proc.kill()
        lost.proc.wait()
        lost.proc = None
        time.sleep(0.5)  # pictures of the pattern after the server
        proc.terminate()
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        lost.stop()
    assert proc.returncode == 1, err
    failure = json.loads(out)
    assert "frames are the test pattern" in failure["error"]
    report = failure["report"]
    assert report["source"] == "x11" and report["pattern_frames"] >= 1
    assert report["pattern_frames"] < report["frames"]
    assert "frames are the test pattern" in err and "keeps them" in err
    assert path.stat().st_size > 0


@pytest.mark.parametrize("region,says", [
    ("641x10+0+0", "the region 641x10 is larger than screen 0 (640x480)"),
    ("10x481+0+0", "the region 10x481 is larger than screen 0 (640x480)"),
    ("99999x99999+0+0", "the region 99999x99999 is larger than screen 0 (640x480)"),
])
def test_a_recording_region_larger_than_the_screen_is_refused(tmp_path, x_env, region, says):
    path = tmp_path / "big.mp4"
    out = run("record", str(path), "--region", region, "-t", "0.3", env=x_env)
    assert out.returncode == 1
    assert says in out.stderr
    assert "[" not in out.stderr, "FFmpeg printed: " + out.stderr
    assert not path.exists()
    # A region the screen holds records.
    ok = run("record", str(path), "--region", "640x480+0+0", "-t", "0.3", env=x_env)
    assert ok.returncode == 0, ok.stderr


@pytest.mark.parametrize("window", ["0xdeadbeef", "0x20000000", "536870912", "0", "-5"])
@pytest.mark.parametrize("command", ["shot", "record"])
def test_a_window_value_that_is_no_x_id_is_a_usage_error(tmp_path, x_env, command, window):
    # X ids have 29 bits: a larger value is never taken as no window at all.
    path = tmp_path / ("w.png" if command == "shot" else "w.mp4")
    out = run(command, str(path), "--window", window, env=x_env)
    assert out.returncode == 2, out.stderr
    assert "is not an X window id (0x1 to 0x1fffffff)" in out.stderr
    assert "Try 'kavrix %s --help'" % command in out.stderr
    assert not path.exists()


@pytest.mark.parametrize("command", ["shot", "record"])
def test_a_window_the_server_does_not_have_fails_before_any_file(tmp_path, x_env, command):
    path = tmp_path / ("w.png" if command == "shot" else "w.mp4")
    extra = ["-t", "3"] if command == "record" else []
    out = run(command, str(path), "--window", "0x2000ff", *extra, env=x_env)
    assert out.returncode == 1, out.stderr
    assert "no window 0x2000ff" in out.stderr
    assert "nothing was read" not in out.stderr
    assert not path.exists()


@pytest.mark.parametrize("monitor,named", [("NOPE", 'no monitor "NOPE"'), ("5", "no monitor 5")])
@pytest.mark.parametrize("command", ["shot", "record"])
def test_an_unknown_monitor_fails_with_the_monitors_there_are(tmp_path, x_env, command, monitor,
                                                             named):
    path = tmp_path / ("m.png" if command == "shot" else "m.mp4")
    extra = ["-t", "3"] if command == "record" else []
    out = run(command, str(path), "--monitor", monitor, *extra, env=x_env)
    assert out.returncode == 1, out.stderr
    assert named + ' on display 0: its monitors are 0 "screen"' in out.stderr
    assert not path.exists()
