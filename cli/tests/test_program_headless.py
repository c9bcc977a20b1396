"""The kavrix program as a user runs it, on a machine where no X server answers:
captures then fail unless --test-pattern asks for the 1920x1080 test pattern."""

import json
import os
import re
import pty
import resource
import select
import shutil
import signal
import subprocess
import time

import pytest

from program_support import (PROGRAM, media_streams, png_pixels, png_size, pattern_pixel,
                             run, run_with_stderr_on_a_terminal, wait_for_file, unused_display)
from x_servers import HEADLESS_REFUSAL, x_server_that_answers


@pytest.fixture(autouse=True, scope="module")
def headless():
    found = x_server_that_answers()
    if found:
        pytest.fail(HEADLESS_REFUSAL.format(found))


def test_version_and_help():
    for flag in ("--version", "-V"):
        out = run(flag)
        assert (out.returncode, out.stdout.strip()) == (0, "kavrix 1.0.0")
    out = run("--help")
    assert out.returncode == 0
    for word in ("probe", "shot", "record", "Exit status", "--test-pattern"):
        assert word in out.stdout


@pytest.mark.parametrize("args,says", [
    ([], "a command is needed"),
    (["frobnicate"], "unknown command 'frobnicate'"),
    (["shot", "{out}", "--bogus"], "--bogus"),
    (["shot", "{out}", "--display", "1"], "use --screen 1"),
    (["shot", "{out}", "--screen", "-1"], "from 0 to 2147483647"),
    (["record", "{out}", "--fps", "121"], "from 1 to 120"),
    (["record", "{out}", "--duration", "nan"], "duration 'nan'"),
    (["record", "{out}", "--duration", "inf"], "duration 'inf'"),
    (["record", "{out}", "--gif"], "--gif needs a FILE ending in .gif"),
    (["record", "-"], "recording to standard output is not supported"),
    (["record", "{out}", "--replay", "0"], "from 1 to 600"),
    (["record", "{out}", "--replay", "601"], "from 1 to 600"),
    (["record", "{out}", "--replay", "1.5"], "replay '1.5'"),
    (["record", "{out}", "--replay-dir", "/tmp"], "--replay-dir needs --replay"),
])
def test_wrong_arguments_give_one_line_and_a_hint(tmp_path, args, says):
    out_file = tmp_path / "out.mp4"
    words = [a.format(out=out_file) for a in args]
    out = run(*words, timeout=30)
    assert out.returncode == 2, out.stderr
    lines = out.stderr.splitlines()
    assert len(lines) == 2, out.stderr
    assert lines[0].startswith("kavrix: ") and says in lines[0]
    command = words[0] if words and words[0] in ("shot", "record") else None
    hint = "kavrix %s --help" % command if command else "kavrix --help"
    assert lines[1] == "Try '%s' for more information." % hint
    assert out.stdout == "" and "Usage:" not in out.stderr
    assert not out_file.exists()
    # With --json the same failure is also an object on standard output.
    out = run(*words, "--json", timeout=30)
    assert out.returncode == 2
    assert says in json.loads(out.stdout)["error"]


def test_probe_says_the_pattern_would_be_captured():
    report = json.loads(run("probe", "--json").stdout)
    assert (report["displays"][0]["width"], report["displays"][0]["height"]) == (1920, 1080)
    assert report["source"] == "pattern"
    text = run("probe")
    assert text.returncode == 0 and "display 0: 1920x1080, 60 Hz" in text.stdout
    assert "source: test pattern" in text.stdout and "--test-pattern" in text.stdout
    # Nothing in it claims the X server or sound.
    assert "capture method: none (a capture would be the test pattern)" in text.stdout
    assert "x11" not in text.stdout
    assert "audio: no sound server answered (recordings carry a silent track)" in text.stdout


def test_probe_loads_no_sound_library_where_no_sound_server_can_be(tmp_path):
    # No server address in the environment, no client configuration, no
    # server socket: the probe does without libpulse and its libraries.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH",
                        "XDG_CONFIG_HOME")}
    env.update(HOME=str(tmp_path), XDG_RUNTIME_DIR=str(tmp_path), LD_DEBUG="files")
    if os.path.exists("/run/pulse/native") or os.path.exists(
            "/run/user/%d/pulse/native" % os.getuid()):
        pytest.skip("this machine runs a sound server")
    quiet = run("probe", "--json", env=env)
    assert quiet.returncode == 0
    assert "audio_sources" not in json.loads(quiet.stdout)
    assert "libpulse" not in quiet.stderr
    # With an address to try, it is loaded, and the unanswered address
    # leaves the report without sources.
    env["PULSE_SERVER"] = "unix:" + str(tmp_path / "no-server")
    tried = run("probe", "--json", env=env)
    assert tried.returncode == 0 and "libpulse" in tried.stderr
    assert "audio_sources" not in json.loads(tried.stdout)


@pytest.mark.parametrize("args,display,says", [
    (["shot", "{dir}/s.png"], None, "(DISPLAY is not set; :99 and :0 were tried)"),
    (["record", "{dir}/r.mkv", "-t", "0.5"], None, "(DISPLAY is not set; :99 and :0 were tried)"),
    (["shot", "{dir}/s.png"], ":{n}", "(DISPLAY=:{n})"),
    (["shot", "{dir}/s.png", "--display", ":{n}.0"], None, "(DISPLAY=:{n}.0)"),
    (["record", "{dir}/r.mkv", "--display", ":{n}"], ":0", "(DISPLAY=:{n})"),
])
def test_captures_without_an_x_server_fail_and_say_so(tmp_path, args, display, says):
    n = unused_display()
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display.format(n=n)
    says = says.format(n=n)
    out = run(*[a.format(dir=tmp_path, n=n) for a in args], "--json", env=env)
    assert out.returncode == 1, out.stderr
    assert out.stderr.startswith("kavrix: no X server answered " + says), out.stderr
    assert "--test-pattern" in out.stderr
    assert json.loads(out.stdout)["error"].startswith("no X server answered")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("region,size", [
    (None, (1920, 1080)),
    ("10,20,320,200", (320, 200)),
    ("320x200+10+20", (320, 200)),
    ("1900,1000,64,64", (20, 64)),  # clipped at the right edge
])
def test_shot_writes_the_pattern_region_and_reports_it(tmp_path, region, size):
    path = tmp_path / "shot.png"
    args = ["shot", str(path), "--json", "--test-pattern"] + (["--region", region] if region else [])
    out = run(*args)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert (report["width"], report["height"]) == size == png_size(path)
    assert report["size_bytes"] == path.stat().st_size
    assert report["source"] == "pattern"


def test_shot_prints_a_summary_without_json(tmp_path):
    path = tmp_path / "s.png"
    out = run("shot", str(path), "--region", "64x48+0+0", "--test-pattern", "--delay", "0.2")
    assert out.returncode == 0
    assert out.stdout.strip() == "%s: 64x48, %d bytes, test pattern" % (path, path.stat().st_size)


@pytest.mark.parametrize("path", ["-", "/dev/stdout"])
def test_shot_to_standard_output_is_a_png_that_decodes(path):
    out = run("shot", path, "--test-pattern", "--region", "40x30+5+7", "--json", text=False)
    assert out.returncode == 0, out.stderr
    width, height, rows = png_pixels(out.stdout)
    assert (width, height) == (40, 30)
    for x, y in ((0, 0), (39, 29), (17, 3)):
        assert rows[y][x] == pattern_pixel(x, y)  # drawn from the region's corner
    # The report goes to standard error, naming the path given.
    report = json.loads(out.stderr.decode())
    assert report["output"] == path and report["size_bytes"] == len(out.stdout)


def test_shot_to_standard_output_refuses_a_terminal_and_reports_a_closed_pipe():
    master, slave = pty.openpty()
    try:
        out = subprocess.run([PROGRAM, "shot", "-", "--test-pattern"], stdout=slave,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                             timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    assert out.returncode == 2  # a usage error
    assert out.stderr.startswith("kavrix: refusing to write a PNG to the terminal")

    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        out = subprocess.run([PROGRAM, "shot", "-", "--test-pattern", "--region", "8x8+0+0"],
                             stdout=write_end, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True, timeout=60)
    finally:
        os.close(write_end)
    assert out.returncode == 1
    assert out.stderr.strip() == "kavrix: cannot write to standard output: Broken pipe"


def test_write_problems_are_named(tmp_path):
    (tmp_path / "plain").write_text("x")
    cases = [
        (["shot", "{dir}/missing/s.png"], "cannot write '{dir}/missing/s.png': "
                                          "No such file or directory"),
        (["shot", "{dir}/plain/s.png"], "cannot write '{dir}/plain/s.png': Not a directory"),
        (["shot", "{dir}"], "cannot write '{dir}': Is a directory"),
        (["record", "{dir}/missing/r.mp4"], "cannot write '{dir}/missing/r.mp4': "
                                            "No such file or directory"),
        (["record", "{dir}"], "cannot record into '{dir}': Is a directory"),
        (["record", "/dev/null"], "cannot record into '/dev/null': not a regular file "
                                  "(recordings go to files only)"),
    ]
    if os.geteuid() != 0:  # root may write anywhere
        locked = tmp_path / "locked"
        locked.mkdir(mode=0o500)
        cases.append((["shot", "{dir}/locked/s.png"],
                      "cannot write '{dir}/locked/s.png': Permission denied"))
    for args, message in cases:
        out = run(*[a.format(dir=tmp_path) for a in args], "--test-pattern")
        assert out.returncode == 1, (args, out.stderr)
        assert out.stderr.strip() == "kavrix: " + message.format(dir=tmp_path), out.stderr
        assert out.stdout == ""


@pytest.mark.parametrize("args,message", [
    (["shot", "{dir}/s.png", "--screen", "1"], "display index 1 out of range (code -2)"),
    (["record", "{dir}/r.mp4", "--screen", "1"], "display index 1 out of range (code -2)"),
    (["record", "{dir}/r.unknownext", "--duration", "0.3", "--region", "0,0,64,64"],
     "avformat_alloc_output_context2 failed: -22 (Invalid argument); no file was written"),
    (["record", "{dir}/r.h265", "--duration", "0.3", "--region", "0,0,64,64"],
     "avformat_write_header failed: -22 (Invalid argument); no file was written"),
])
def test_library_failures_exit_1_with_the_reason(tmp_path, args, message):
    out = run(*[a.format(dir=tmp_path) for a in args], "--test-pattern")
    assert out.returncode == 1, out.stdout + out.stderr
    assert message in out.stderr and out.stderr.startswith("kavrix: ")
    assert out.stdout == ""
    out = run(*[a.format(dir=tmp_path) for a in args], "--test-pattern", "--json")
    assert out.returncode == 1
    error = json.loads(out.stdout)
    assert message.split(" (code")[0] in error["error"]
    if "code" in message:
        assert error["code"] == -2
    else:
        assert "error" in error["report"] and error["report"]["frames"] == 0


def test_a_recording_the_disk_refuses_exits_1_and_keeps_the_file(tmp_path):
    # A file size limit makes the writes fail part way (EFBIG, -27).
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

    path = tmp_path / "r.mkv"
    out = subprocess.run([PROGRAM, "record", str(path), "-t", "0.5", "--test-pattern"],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL,
                         preexec_fn=limit_file_size, timeout=120)
    assert out.returncode == 1, out.stdout + out.stderr
    assert out.stderr.startswith("kavrix: recording failed: "), out.stderr
    assert "failed: -27 (File too large); '%s' holds only what was written before" % path \
        in out.stderr
    assert 0 < path.stat().st_size <= 20000


def test_a_recording_exits_1_exactly_when_it_holds_no_frame(tmp_path):
    # A stop that comes before the first picture (the encoders still being
    # set up) leaves a file without frames; whichever happens, the exit
    # status must say it.
    for n in range(3):
        path = tmp_path / ("r%d.mkv" % n)
        out = run("record", str(path), "-t", "0.001", "--test-pattern", "--json")
        report = json.loads(out.stdout)
        frames = report.get("report", report)["frames"]
        if frames == 0:
            assert out.returncode == 1
            assert "no frame was recorded" in out.stderr
        else:
            assert out.returncode == 0, out.stderr


def test_record_for_a_duration_prints_only_the_report_off_a_terminal(tmp_path):
    path = tmp_path / "clip.mp4"
    out = run("record", str(path), "-t", "1", "-r", "10", "--bitrate", "0.5M",
              "--region", "0,0,160,120", "--json", "--test-pattern")
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""  # no progress in pipes
    report = json.loads(out.stdout)
    assert report["output"] == str(path)
    assert report["frames"] >= 1 and report["source"] == "pattern"
    assert report["duration_s"] == pytest.approx(report["frames"] / 10, abs=0.01)
    streams = media_streams(str(path))
    assert streams is None or "video" in streams


def _wait_for_intermediate(folder, proc, seconds=60):
    """Waits for a GIF job's intermediate file (clip.gif.<letters>.tmp.mp4)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        if any(p.name.endswith(".tmp.mp4") and p.stat().st_size > 0 for p in folder.iterdir()):
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_record_stops_cleanly_on_a_signal(tmp_path, sig):
    # An MP4 is readable only once its trailer is written: a process that died
    # on the signal would leave a file ffprobe refuses.
    path = tmp_path / "clip.mp4"
    proc = subprocess.Popen([PROGRAM, "record", str(path), "--fps", "10", "--json",
                             "--region", "0,0,160,120", "--test-pattern"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL)
    try:
        assert wait_for_file(path, proc), "the recording never started writing"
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


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg program is missing")
def test_signals_while_a_gif_is_made_are_ignored(tmp_path):
    path = tmp_path / "clip.gif"
    proc = subprocess.Popen([PROGRAM, "record", str(path), "-r", "10", "--json",
                             "--region", "0,0,320,240", "--test-pattern"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL)
    try:
        assert _wait_for_intermediate(tmp_path, proc)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        # More of every kind while the file is finished and converted.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) * 3:
            time.sleep(0.02)
            if proc.poll() is not None:
                break
            proc.send_signal(sig)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, stderr
    assert json.loads(stdout)["frames"] >= 1
    assert path.read_bytes()[:4] == b"GIF8"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.gif"]


def test_record_keeps_a_live_status_line_on_a_terminal(tmp_path):
    path = tmp_path / "clip.mkv"
    returncode, stdout, text = run_with_stderr_on_a_terminal(
        ["record", str(path), "--duration", "1.5", "--fps", "10", "--region", "0,0,160,120",
         "--test-pattern"])
    assert returncode == 0
    # Several refreshes of one line: each starts with a carriage return.
    assert text.count("\rtime=") >= 3, text
    for word in (" frames=", " fps=", " size=", "MiB bitrate=", "kbit/s dropped=",
                 "  Ctrl-C to stop"):
        assert word in text, text
    assert text.endswith("  finishing...\x1b[K done\r\n"), text
    assert "\n" not in text.rstrip("\r\n")  # one line, overwritten in place
    assert stdout.startswith(str(path) + ": ") and " frames (" in stdout


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg program is missing")
def test_record_to_a_gif_file_implies_gif(tmp_path):
    path = tmp_path / "clip.gif"
    out = run("record", str(path), "--duration", "1", "--fps", "5", "--region", "64x64+0+0",
              "--test-pattern")
    assert out.returncode == 0, out.stderr
    assert path.read_bytes()[:4] == b"GIF8"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.gif"]


def test_a_file_system_that_takes_no_new_file_is_named_for_what_it_is():
    # /proc has no free blocks, and makes no files: the reason is the latter.
    out = run("shot", "/proc/kavrix-shot.png", "--test-pattern")
    assert out.returncode == 1
    assert "No such file or directory" in out.stderr, out.stderr
    assert "No space left" not in out.stderr


def _record_in_background(args, cwd=None):
    return subprocess.Popen([PROGRAM, "record", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, cwd=cwd)


def _stderr_lines(proc, count, seconds=60):
    """What the running program wrote on standard error, once it holds
    `count` lines (or it ended, or the time is up)."""
    seen = b""
    deadline = time.monotonic() + seconds
    fd = proc.stderr.fileno()
    while seen.count(b"\n") < count and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            seen += chunk
    return seen.decode()


def _finish(proc, sig=signal.SIGINT):
    try:
        if sig is not None:
            proc.send_signal(sig)
        return proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_sigusr2_pauses_and_resumes_and_the_duration_counts_recorded_time(tmp_path):
    path = tmp_path / "clip.mkv"
    began = time.monotonic()
    proc = _record_in_background([str(path), "-r", "10", "-t", "2", "--json",
                                  "--region", "0,0,160,120", "--test-pattern"])
    try:
        assert wait_for_file(path, proc), "the recording never started writing"
        time.sleep(0.3)
        proc.send_signal(signal.SIGUSR2)
        paused_at = time.monotonic()
        time.sleep(1.5)
        proc.send_signal(signal.SIGUSR2)
        pause = time.monotonic() - paused_at
    except BaseException:
        _finish(proc, signal.SIGKILL)
        raise
    stdout, stderr = _finish(proc, None)  # -t ends it
    wall = time.monotonic() - began
    assert proc.returncode == 0, stderr
    assert stderr.splitlines() == ["paused", "resumed"]
    report = json.loads(stdout)
    # Two seconds recorded: the pause moved the end on, and left no time in the file.
    assert report["duration_s"] == pytest.approx(2.0, abs=0.4), report
    assert report["duration_s"] < wall - pause / 2, (report, wall, pause)
    assert "marks" not in report


def test_sigusr1_without_a_replay_says_so_and_the_recording_goes_on(tmp_path):
    path = tmp_path / "clip.mp4"
    proc = _record_in_background([str(path), "-r", "10", "--json", "--region", "0,0,160,120",
                                  "--test-pattern"])
    try:
        assert wait_for_file(path, proc)
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
    except BaseException:
        _finish(proc, signal.SIGKILL)
        raise
    stdout, stderr = _finish(proc)
    assert proc.returncode == 0, stderr
    assert stderr == ("kavrix: no replay to save: the recording was started without "
                      "--replay SECONDS\n")
    assert json.loads(stdout)["frames"] >= 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.mp4"]


def _skip_while_the_library_keeps_no_replay(stderr):
    if "keeps no replay (code -14)" in stderr:
        pytest.skip("the library cannot save a replay yet (kavrix_save_replay answers -14)")


@pytest.mark.parametrize("output", ["clip.mkv", None])
def test_sigusr1_saves_the_replay_into_a_name_of_its_own(tmp_path, output):
    saves = tmp_path / "saves"
    saves.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    args = ["-r", "10", "--json", "--region", "0,0,160,120", "--test-pattern", "--replay", "5"]
    if output:
        args = [str(work / output), *args, "--replay-dir", str(saves)]
    proc = _record_in_background(args, cwd=str(work))
    where = saves if output else work
    try:
        time.sleep(1.5)
        # Twice, most likely within one second: the second save may not
        # replace the first. (Two signals sent at once would be one.)
        proc.send_signal(signal.SIGUSR1)
        said = _stderr_lines(proc, 1)
        proc.send_signal(signal.SIGUSR1)
        said += _stderr_lines(proc, 1)
    except BaseException:
        _finish(proc, signal.SIGKILL)
        raise
    stdout, rest = _finish(proc)
    stderr = said + rest
    _skip_while_the_library_keeps_no_replay(stderr)
    if not output and proc.returncode != 0 and json.loads(stdout).get("report", {}).get(
            "output") == "":
        pytest.skip("the library cannot record into memory only yet: " + stderr.strip())
    assert proc.returncode == 0, stderr
    lines = stderr.splitlines()
    assert len(lines) == 2 and all(l.startswith("replay saved to ") for l in lines), stderr
    stem, ext = ("clip", ".mkv") if output else ("kavrix", ".mp4")
    saved = sorted(p for p in where.iterdir() if "-replay-" in p.name)
    assert len(saved) == 2, saved
    for p in saved:
        assert re.fullmatch(re.escape(stem) + r"-replay-\d{8}-\d{6}(-\d+)?" + re.escape(ext),
                            p.name), p.name
        assert p.stat().st_size > 0
        shown = str(p) if output else p.name
        assert any(l.startswith("replay saved to %s: " % shown) for l in lines), (shown, lines)
        streams = media_streams(str(p))
        assert streams is None or "video" in streams
    report = json.loads(stdout)
    if output:
        assert report["output"] == str(work / output)
    else:
        assert report["output"] == "" and report["frames"] >= 1
        assert sorted(p.name for p in work.iterdir()) == [p.name for p in saved]


def test_a_replay_folder_that_cannot_take_files_is_refused_before_recording(tmp_path):
    (tmp_path / "plain").write_text("x")
    for folder, reason in (("missing", "No such file or directory"), ("plain", "Not a directory")):
        out = run("record", str(tmp_path / "c.mp4"), "--replay", "5", "--replay-dir",
                  str(tmp_path / folder), "--test-pattern", "-t", "1")
        assert out.returncode == 1, out.stderr
        assert out.stderr.strip() == "kavrix: cannot save replays into '%s': %s" % (
            tmp_path / folder, reason)
        assert not (tmp_path / "c.mp4").exists()


@pytest.mark.parametrize("existing", [False, True])
def test_frame_times_hold_a_line_for_each_frame_beside_the_file(tmp_path, existing):
    path = tmp_path / "clip.mkv"
    if existing:  # recorded under a fresh name first, which the times follow
        path.write_bytes(b"old")
        (tmp_path / "clip.mkv.frames.jsonl").write_text("old\n")
    out = run("record", str(path), "-t", "1", "-r", "10", "--frame-times", "--json",
              "--region", "0,0,160,120", "--test-pattern")
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    lines = (tmp_path / "clip.mkv.frames.jsonl").read_text().splitlines()
    assert len(lines) == report["frames"] >= 1
    times = [json.loads(l) for l in lines]
    assert [t["frame"] for t in times] == list(range(len(times)))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.mkv", "clip.mkv.frames.jsonl"]


def test_frame_times_of_a_recording_that_failed_over_an_existing_file_go_away(tmp_path):
    # .h265 has no container: the old file stays, and no times of the new one are left.
    path = tmp_path / "clip.h265"
    path.write_bytes(b"old")
    out = run("record", str(path), "-t", "0.5", "--frame-times", "--region", "0,0,64,64",
              "--test-pattern")
    assert out.returncode == 1
    assert path.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.h265"]


def test_audio_none_leaves_the_track_out_and_silent_keeps_it(tmp_path):
    for mode, streams in (("none", ["video"]), ("silent", ["video", "audio"])):
        path = tmp_path / ("%s.mp4" % mode)
        out = run("record", str(path), "-t", "0.5", "--audio", mode, "--json",
                  "--region", "0,0,160,120", "--test-pattern")
        assert out.returncode == 0, out.stderr
        assert "audio" not in json.loads(out.stdout)
        assert out.stderr == ""
        found = media_streams(str(path))
        if found is not None:
            assert found == streams


def test_audio_without_a_sound_server_warns_and_keeps_a_silent_track(tmp_path):
    env = dict(os.environ, PULSE_SERVER="unix:%s" % (tmp_path / "nobody"))
    path = tmp_path / "clip.mkv"
    out = run("record", str(path), "-t", "0.5", "--audio", "system", "--json",
              "--region", "0,0,160,120", "--test-pattern", env=env)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["audio"] == "silent"
    assert report["audio_error"].startswith("no sound server answered")
    assert out.stderr == ("kavrix: warning: no sound was recorded (%s); the sound track is "
                          "silent\n" % report["audio_error"])
    found = media_streams(str(path))
    if found is not None:
        assert found == ["video", "audio"]


def test_audio_refuses_an_empty_name(tmp_path):
    out = run("record", str(tmp_path / "a.mp4"), "--audio", "", "--test-pattern", "-t", "1")
    assert out.returncode == 2
    assert "--audio" in out.stderr
    assert not (tmp_path / "a.mp4").exists()


@pytest.mark.parametrize("args, words", [
    (["--crf", "52"], "--crf 52 is out of range for H.264: 0 to 51"),
    (["--crf", "64", "--preset", "fast"], "crf"),
    (["--crf", "-1"], "crf"),
    (["--crf", "20", "--bitrate", "6M"], "--crf and --bitrate cannot go together"),
    (["--preset", "warp"], "--preset takes ultrafast, superfast"),
])
def test_crf_and_preset_are_checked_before_recording(tmp_path, args, words):
    path = tmp_path / "a.mp4"
    out = run("record", str(path), "--test-pattern", "-t", "1", *args)
    assert out.returncode == 2, out.stderr
    assert words in out.stderr, out.stderr
    assert not path.exists()


def test_crf_and_preset_reach_the_encoder(tmp_path):
    # VP9 goes up to 63; the x264 settings in the H.264 stream name crf and preset.
    webm = tmp_path / "a.webm"
    out = run("record", str(webm), "--test-pattern", "-t", "0.5", "--region", "0,0,160,120",
              "--crf", "63", "--preset", "faster")
    assert out.returncode == 0, out.stderr
    mp4 = tmp_path / "a.mp4"
    out = run("record", str(mp4), "--test-pattern", "-t", "0.5", "--region", "0,0,160,120",
              "--crf", "30", "--preset", "medium", "--json")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["frames"] > 0
    data = mp4.read_bytes()
    settings = data[data.index(b"x264 - core"):].split(b"\0")[0].decode()
    assert " rc=crf " in settings and " crf=30.0 " in settings, settings
    assert " cabac=1 " in settings and " ref=" in settings, settings
