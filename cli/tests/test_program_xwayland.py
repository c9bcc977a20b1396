"""The program on XWayland, the X server of a Wayland session: a headless
Weston compositor starts its Xwayland, the probe report says
"xwayland":true, and shot, record and probe warn once, on standard error,
that only X11 windows can be captured. Skipped without weston and Xwayland
(scripts/install-deps.sh installs them), and outside the tests' private
displays: Weston takes the first free display number, which must not be one
of the machine's."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from program_support import png_size, run
from x_servers import _die_with_parent, _xlib

WARNING = ("kavrix: warning: the X server is XWayland (a Wayland session): only X11 windows "
           "can be captured, the Wayland windows come out black\n")

pytestmark = [
    pytest.mark.skipif(shutil.which("weston") is None or shutil.which("Xwayland") is None,
                       reason="weston and Xwayland are not installed (scripts/install-deps.sh)"),
    pytest.mark.skipif(os.environ.get("KAVRIX_TEST_PRIVATE_DISPLAYS") != "1",
                       reason="Weston's Xwayland needs the tests' private displays"),
]


class WestonXwayland:
    """Weston with its headless back end and Xwayland (started by Weston at
    the first X client)."""

    def __init__(self, width=800, height=600):
        self.runtime = tempfile.mkdtemp(prefix="kavrix-weston-")
        os.chmod(self.runtime, 0o700)
        log = os.path.join(self.runtime, "weston.log")
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"):
            env.pop(name, None)
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--xwayland", "--no-config",
             "--socket=kavrix-test", "--idle-time=0", "--width=%d" % width,
             "--height=%d" % height, "--log=" + log],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.name = None
        deadline = time.monotonic() + 60
        while self.name is None:
            assert self.proc.poll() is None, "weston ended: " + self._log(log)
            assert time.monotonic() < deadline, "Xwayland never listened: " + self._log(log)
            found = re.search(r"xserver listening on display (:\d+)", self._log(log))
            if found:
                self.name = found.group(1)
            else:
                time.sleep(0.02)
        # Xwayland itself starts at the first connection.
        xlib = _xlib()
        while True:
            display = xlib.XOpenDisplay(self.name.encode())
            if display:
                xlib.XCloseDisplay(display)
                break
            assert time.monotonic() < deadline, "Xwayland does not answer: " + self._log(log)
            time.sleep(0.05)

    @staticmethod
    def _log(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        # Weston takes the display's lock file in the shared /tmp and leaves
        # it there only when it is killed.
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


@pytest.fixture(scope="module")
def xwayland():
    server = WestonXwayland()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def env(xwayland):
    return dict(os.environ, DISPLAY=xwayland.name)


def test_the_probe_report_says_xwayland_last(env):
    out = run("probe", "--json", env=env)
    assert out.returncode == 0, out.stderr
    # The report says it: no warning beside it.
    assert out.stderr == ""
    report = json.loads(out.stdout)
    assert report["xwayland"] is True
    # The library's key is its last; the program adds "source" after it.
    assert list(report)[-2:] == ["xwayland", "source"]
    assert report["displays"][0]["width"] == 800


@pytest.mark.parametrize("args", [
    ["probe"],
    ["shot", "{dir}/x.png"],
    ["shot", "{dir}/x.png", "--json"],
    ["record", "{dir}/x.mkv", "-t", "0.3", "-r", "10"],
    ["record", "{dir}/x.mkv", "-t", "0.3", "-r", "10", "--json"],
])
def test_captures_and_the_probe_warn_once_on_standard_error(tmp_path, env, args):
    out = run(*[a.format(dir=tmp_path) for a in args], env=env)
    assert out.returncode == 0, out.stderr
    assert out.stderr == WARNING
    assert "XWayland" not in out.stdout
    if "--json" in args:
        assert json.loads(out.stdout)["source"] == "x11"


def test_a_shot_to_standard_output_keeps_the_warning_off_it(env, tmp_path):
    out = run("shot", "-", env=env, text=False)
    assert out.returncode == 0, out.stderr
    # Every line of the program is there then, the warning first.
    assert out.stderr.decode() == WARNING + "standard output: 800x600, %d bytes\n" % len(
        out.stdout)
    (tmp_path / "x.png").write_bytes(out.stdout)
    assert png_size(tmp_path / "x.png") == (800, 600)


def test_the_test_pattern_asks_no_server_and_warns_of_none(tmp_path, env):
    out = run("shot", str(tmp_path / "x.png"), "--test-pattern", env=env)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
