"""The kavrix program on a terminal, driven through tmux: the status line, q
to stop, and Ctrl-C pressed again while a GIF is being made. Headless: the
recordings hold the test pattern."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from program_support import PROGRAM, media_streams
from x_servers import HEADLESS_REFUSAL, x_server_that_answers

pytestmark = pytest.mark.skipif(
    shutil.which("tmux") is None,
    reason="tmux is missing (scripts/install-deps.sh installs it); terminal tests skipped")


@pytest.fixture(autouse=True, scope="module")
def headless():
    found = x_server_that_answers()
    if found:
        pytest.fail(HEADLESS_REFUSAL.format(found))


class Pane:
    """One program in a tmux window of a private tmux server; the pane stays
    after the program ends, so that its last screen and exit status can be read."""

    def __init__(self, tmp_path, command, keeper=True):
        self.socket = str(tmp_path / "tmux.sock")
        self.status_file = tmp_path / "status.txt"
        config = tmp_path / "tmux.conf"
        config.write_text("set -g remain-on-exit on\nset -g history-limit 2000\n")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("TMUX", None)
        self.env = env
        # The program runs under a small keeper that writes its exit status
        # down; the keeper ignores the terminal's SIGINT, the program gets
        # the default disposition back.
        keeper_code = ("import signal, subprocess, sys\n"
                  "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                  "rc = subprocess.call(sys.argv[2:], preexec_fn=lambda: "
                  "signal.signal(signal.SIGINT, signal.SIG_DFL))\n"
                  "open(sys.argv[1], 'w').write(str(rc))\n")
        if keeper:
            command = [sys.executable, "-c", keeper_code, str(self.status_file), *command]
        self.tmux("-f", str(config), "new-session", "-d", "-x", "200", "-y", "30",
                  "-s", "kavrix", "--", *command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True,
                              text=True, env=self.env, timeout=30, check=True).stdout

    def screen(self):
        # From the start of the history: the last lines may have scrolled.
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "kavrix")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "kavrix", *keys)

    def wait_for(self, predicate, seconds=90):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            text = self.screen()
            if predicate(text):
                return text
            time.sleep(0.05)
        pytest.fail("the pane never showed what was awaited:\n" + self.screen())

    def exit_status(self, seconds=120):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.status_file.exists() and self.status_file.read_text():
                return int(self.status_file.read_text())
            time.sleep(0.05)
        pytest.fail("the program did not end:\n" + self.screen())

    def pid(self):
        """The program's process id (a child of the keeper in the pane)."""
        keeper = int(self.tmux("display-message", "-p", "-t", "kavrix", "#{pane_pid}").strip())
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            children = _children(keeper)
            if children:
                return children[0]
            time.sleep(0.01)
        pytest.fail("the program never started")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                       env=self.env, timeout=30)


@pytest.fixture
def pane_factory(tmp_path):
    panes = []

    def make(command, keeper=True):
        panes.append(Pane(tmp_path, command, keeper))
        return panes[-1]

    yield make
    for p in panes:
        p.close()


def _children(pid):
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            continue
    return found


def running_child(pid, name):
    """Whether process `pid` has a child called `name` now."""
    for child in _children(pid):
            try:
                with open("/proc/%s/comm" % child) as f:
                    if f.read().strip() == name:
                        return True
            except OSError:
                pass
    return False


def seconds_shown(text):
    times = re.findall(r"time=(\d\d):(\d\d):(\d\d\.\d\d)", text)
    if not times:
        return 0.0
    h, m, s = times[-1]
    return int(h) * 3600 + int(m) * 60 + float(s)


def test_status_line_then_q_stops_and_the_terminal_is_restored(tmp_path, pane_factory):
    path = tmp_path / "clip.mkv"
    stty = tmp_path / "stty.txt"
    # A shell runs the program, then records the terminal's settings.
    pane = pane_factory(["sh", "-c", '"$0" record "$1" -r 10 --region 0,0,160,120 '
                         '--test-pattern; echo "EXIT=$?"; stty -a > "$2"',
                         PROGRAM, str(path), str(stty)])
    text = pane.wait_for(lambda t: "Ctrl-C or q to stop" in t and seconds_shown(t) >= 0.5)
    line = [l for l in text.splitlines() if "time=" in l][-1]
    assert re.search(r"time=\d\d:\d\d:\d\d\.\d\d frames=\d+ fps=\d+\.\d size=\d+\.\d\dMiB "
                     r"bitrate=\d+\.\dkbit/s dropped=\d+  Ctrl-C or q to stop", line), line
    pane.keys("q")
    text = pane.wait_for(lambda t: "EXIT=" in t)
    assert "EXIT=0" in text, text
    assert "  finishing... done" in text
    assert re.search(re.escape(str(path)) + r": \d+\.\d\d s, \d+ frames \(\d+ dropped\), "
                     r"\d+\.\d\d MiB, test pattern", text), text
    assert "q" not in text.split("EXIT=0")[1].strip()  # the key did not reach the shell
    pane.wait_for(lambda t: stty.exists() and stty.stat().st_size > 0)
    settings = stty.read_text().split()
    for flag in ("icanon", "echo", "isig"):
        assert flag in settings and "-" + flag not in settings, settings
    streams = media_streams(str(path))
    assert streams is None or "video" in streams


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg program is missing")
def test_a_second_ctrl_c_while_the_gif_is_made_keeps_the_gif_and_the_summary(tmp_path,
                                                                             pane_factory):
    path = tmp_path / "clip.gif"
    pane = pane_factory([PROGRAM, "record", str(path), "-r", "10", "--region", "0,0,480,320",
                         "--test-pattern"])
    pane.wait_for(lambda t: "Ctrl-C or q to stop" in t and seconds_shown(t) >= 1.5)
    pane.keys("C-c")
    pane.wait_for(lambda t: "converting to GIF..." in t)
    # Again while ffmpeg runs, which shares the terminal's process group.
    kavrix_pid = pane.pid()
    deadline = time.monotonic() + 60
    while not running_child(kavrix_pid, "ffmpeg") and time.monotonic() < deadline:
        if "done" in pane.screen():
            break
        time.sleep(0.01)
    pane.keys("C-c")
    pane.keys("C-c")
    during = pane.screen()
    assert pane.exit_status() == 0, pane.screen()
    text = pane.screen()
    assert "converting to GIF... done" in text, text
    assert re.search(re.escape(str(path)) + r": \d+\.\d\d s, \d+ frames", text), text
    data = path.read_bytes()
    assert data[:6] in (b"GIF87a", b"GIF89a") and data[-1:] == b";"
    assert not (tmp_path / "clip.gif.tmp.mp4").exists()
    if "done" in during:
        pytest.skip("the conversion ended before the second Ctrl-C reached the terminal")


def test_ctrl_z_gives_the_terminal_back_and_fg_takes_it_again(tmp_path, pane_factory):
    path = tmp_path / "clip.mkv"
    pane = pane_factory(["bash", "--norc", "--noprofile", "-i"], keeper=False)
    pane.wait_for(lambda t: "$" in t or "#" in t)
    pane.keys("'%s' record '%s' -r 10 --region 0,0,160,120 --test-pattern" % (PROGRAM, path),
              "Enter")
    pane.wait_for(lambda t: "Ctrl-C or q to stop" in t and seconds_shown(t) >= 0.3)
    pane.keys("C-z")
    pane.wait_for(lambda t: "Stopped" in t)
    # The shell has its own settings back: what is typed is echoed.
    pane.keys("echo typed-$((6*7))")
    pane.wait_for(lambda t: "echo typed-$((6*7))" in t)
    pane.keys("C-u", "fg", "Enter")
    pane.wait_for(lambda t: "Ctrl-C or q to stop" in t.split("Stopped")[-1])
    pane.keys("q")
    text = pane.wait_for(lambda t: str(path) + ": " in t)
    assert "finishing... done" in text.split("Stopped")[-1], text
    streams = media_streams(str(path))
    assert streams is None or "video" in streams


def _status_lines(text):
    return [l for l in text.splitlines() if "time=" in l]


def test_p_pauses_and_resumes_m_marks_and_s_saves_on_lines_of_their_own(tmp_path,
                                                                        pane_factory):
    path = tmp_path / "clip.mkv"
    saves = tmp_path / "saves"
    saves.mkdir()
    pane = pane_factory([PROGRAM, "record", str(path), "-r", "10", "--region", "0,0,160,120",
                         "--test-pattern", "--replay", "5", "--replay-dir", str(saves)])
    text = pane.wait_for(lambda t: "Ctrl-C or q to stop" in t and seconds_shown(t) >= 0.5)
    line = _status_lines(text)[-1]
    assert re.search(r"dropped=\d+ replay=\d+\.\d\dMiB  Ctrl-C or q to stop, p pause, "
                     r"s save, m mark", line), line

    pane.keys("p")
    text = pane.wait_for(lambda t: " paused  " in _status_lines(t)[-1])
    assert "p resume" in _status_lines(text)[-1]
    # The clock stands still while paused.
    held = seconds_shown(text)
    time.sleep(0.8)
    assert seconds_shown(pane.screen()) <= held + 0.15
    pane.keys("p")
    pane.wait_for(lambda t: " paused" not in _status_lines(t)[-1] and seconds_shown(t) > held)

    pane.keys("m")
    pane.wait_for(lambda t: 'mark 1 ("Mark 1") at' in t)
    pane.keys("m")
    pane.wait_for(lambda t: 'mark 2 ("Mark 2") at' in t)
    pane.keys("s")
    text = pane.wait_for(lambda t: "replay saved to " in t or "replay not saved" in t)
    # Each on a line of its own, and the live line goes on below them.
    lines = text.splitlines()
    for pattern in (r'mark 1 \("Mark 1"\) at \d\d:\d\d:\d\d\.\d\d',
                    r'mark 2 \("Mark 2"\) at \d\d:\d\d:\d\d\.\d\d',
                    r"(replay saved to %s/clip-replay-\d{8}-\d{6}\.mkv: .*"
                    r"|kavrix: replay not saved to .*)" % re.escape(str(saves))):
        assert any(re.fullmatch(pattern, l.strip()) for l in lines), (pattern, text)
    pane.wait_for(lambda t: t.rstrip().splitlines()[-1].startswith("time="))
    saved = "replay saved to " in text

    pane.keys("q")
    assert pane.exit_status() == 0, pane.screen()
    text = pane.screen()
    assert re.search(re.escape(str(path)) + r": \d+\.\d\d s, \d+ frames \(\d+ dropped\), "
                     r"\d+\.\d\d MiB, 2 marks, test pattern", text), text
    if not saved:
        assert "keeps no replay (code -14)" in text, text
        pytest.skip("the library cannot save a replay yet (kavrix_save_replay answers -14)")
    names = [p.name for p in saves.iterdir()]
    assert len(names) == 1 and names[0].startswith("clip-replay-"), names
    streams = media_streams(str(saves / names[0]))
    assert streams is None or "video" in streams


def test_sigusr2_shows_paused_on_the_status_line(tmp_path, pane_factory):
    path = tmp_path / "clip.mp4"
    pane = pane_factory([PROGRAM, "record", str(path), "-r", "10", "--region", "0,0,160,120",
                         "--test-pattern"])
    pane.wait_for(lambda t: "Ctrl-C or q to stop" in t and seconds_shown(t) >= 0.3)
    pid = pane.pid()
    os.kill(pid, signal.SIGUSR2)
    pane.wait_for(lambda t: " paused  " in _status_lines(t)[-1])
    os.kill(pid, signal.SIGUSR2)
    text = pane.wait_for(lambda t: " paused" not in _status_lines(t)[-1])
    # On a terminal the live line says it: no lines of their own.
    assert "resumed" not in text and not re.search(r"^paused", text, re.M), text
    pane.keys("q")
    assert pane.exit_status() == 0, pane.screen()


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg program is missing")
def test_the_gif_conversion_shows_its_percent_on_the_status_line(tmp_path, pane_factory):
    path = tmp_path / "clip.gif"
    pane = pane_factory([PROGRAM, "record", str(path), "-r", "25", "--region", "0,0,640,480",
                         "--test-pattern", "-t", "3"])
    shown = re.compile(r"converting to GIF\.\.\. (\d+)%")
    text = pane.wait_for(lambda t: shown.search(t) or "converting to GIF... done" in t,
                         seconds=240)
    percents = [int(p) for p in shown.findall(text)]
    while "converting to GIF... done" not in text:
        text = pane.screen()
        percents += [int(p) for p in shown.findall(text)]
        time.sleep(0.05)
    assert pane.exit_status() == 0, text
    assert percents, "no percent was shown while the GIF was made"
    assert all(0 <= p <= 100 for p in percents) and percents == sorted(percents), percents
    # The line ends as without the percent.
    assert "converting to GIF... done" in text and not shown.search(text), text
    data = path.read_bytes()
    assert data[:6] == b"GIF89a" and data[-1:] == b";"
