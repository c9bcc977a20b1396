"""The kavrix program against a private Xvfb server with two screens."""

import json
import os

import pytest

from program_support import png_size, run
from x_servers import Xvfb


@pytest.fixture(scope="module")
def x_env():
    with Xvfb(screens=[(640, 480), (320, 240)]) as server:
        env = dict(os.environ, DISPLAY=server.name)
        yield env


def test_probe_reports_the_server_screen(x_env):
    report = json.loads(run("probe", "--json", env=x_env).stdout)
    assert (report["displays"][0]["width"], report["displays"][0]["height"]) == (640, 480)


@pytest.mark.parametrize("args,size", [
    ([], (640, 480)),
    (["--display", "1"], (320, 240)),
    (["--display", "1", "--region", "100x50+300+200"], (20, 40)),  # clipped to 320x240
])
def test_shot_captures_the_chosen_screen(tmp_path, x_env, args, size):
    path = tmp_path / "shot.png"
    out = run("shot", str(path), "--json", *args, env=x_env)
    assert out.returncode == 0, out.stderr
    assert png_size(path) == size


def test_display_past_the_last_screen_is_refused(tmp_path, x_env):
    out = run("shot", str(tmp_path / "s.png"), "--display", "2", env=x_env)
    assert out.returncode == 1 and "display index 2 out of range" in out.stderr


def test_record_captures_the_second_screen(tmp_path, x_env):
    path = tmp_path / "clip.mp4"
    out = run("record", str(path), "--display", "1", "--duration", "1", "--fps", "10",
              "--json", env=x_env)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["frames"] >= 1 and path.stat().st_size > 0
