"""--select (a rectangle drawn with the mouse, or a window clicked) and
--focused, on a private Xvfb server with windows that the test makes;
xdotool moves the pointer and presses the buttons and keys, as a user
would. The test's connection stays open for the whole module (the server
would reset when its last client leaves)."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from program_support import PROGRAM, png_pixels, run, unused_display
from test_program_windows import BLUE, GREEN, GREY, RED, XClient
from x_servers import Xvfb

_p, _ul, _i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
_GRAB_SUCCESS, _CURRENT_TIME, _POINTER_ROOT = 0, 0, 1
_BUTTON_MASKS = (1 << 2) | (1 << 3)  # ButtonPress, ButtonRelease

pytestmark = pytest.mark.skipif(shutil.which("xdotool") is None,
                                reason="xdotool is not installed (scripts/install-deps.sh)")


class Desk(XClient):
    """The test's own client: windows, the input focus, and a pointer grab
    of its own to see whether another client holds one."""

    def __init__(self, name):
        super().__init__(name)
        for fn, restype, argtypes in [
            ("XGrabPointer", _i, [_p, _ul, _i, ctypes.c_uint, _i, _i, _ul, _ul, _ul]),
            ("XUngrabPointer", _i, [_p, _ul]),
            ("XGrabKeyboard", _i, [_p, _ul, _i, _i, _i, _ul]),
            ("XUngrabKeyboard", _i, [_p, _ul]),
            ("XSetInputFocus", _i, [_p, _ul, _i, _ul]),
            ("XDeleteProperty", _i, [_p, _ul, _ul]),
            ("XCreateSimpleWindow", _ul, [_p, _ul, _i, _i, ctypes.c_uint, ctypes.c_uint,
                                          ctypes.c_uint, _ul, _ul]),
        ]:
            getattr(self.x, fn).restype = restype
            getattr(self.x, fn).argtypes = argtypes

    def root(self):
        return self.x.XRootWindow(self.d, 0)

    def try_grab(self):
        """Whether the pointer could be grabbed now (it is released at once)."""
        status = self.x.XGrabPointer(self.d, self.root(), 0, _BUTTON_MASKS, 1, 1, 0, 0,
                                     _CURRENT_TIME)
        if status == _GRAB_SUCCESS:
            self.x.XUngrabPointer(self.d, _CURRENT_TIME)
        self.x.XSync(self.d, 0)
        return status == _GRAB_SUCCESS

    def hold_grab(self, device):
        if device == "pointer":
            status = self.x.XGrabPointer(self.d, self.root(), 0, _BUTTON_MASKS, 1, 1, 0, 0,
                                         _CURRENT_TIME)
        else:
            status = self.x.XGrabKeyboard(self.d, self.root(), 0, 1, 1, _CURRENT_TIME)
        assert status == _GRAB_SUCCESS
        self.x.XSync(self.d, 0)

    def release_grab(self, device):
        if device == "pointer":
            self.x.XUngrabPointer(self.d, _CURRENT_TIME)
        else:
            self.x.XUngrabKeyboard(self.d, _CURRENT_TIME)
        self.x.XSync(self.d, 0)

    def child(self, parent, x, y, w, h, colour):
        wid = self.x.XCreateSimpleWindow(self.d, parent, x, y, w, h, 0, 0, colour)
        self.x.XMapWindow(self.d, wid)
        self.x.XSync(self.d, 0)
        return wid

    def mark_client(self, wid):
        """WM_STATE Normal, as a window manager marks the windows it manages."""
        self._set(wid, "WM_STATE", "WM_STATE", [1, 0], fmt=32)
        self.x.XSync(self.d, 0)

    def set_active(self, wid):
        self._set(self.root(), "_NET_ACTIVE_WINDOW", "WINDOW", [wid], fmt=32)
        self.x.XSync(self.d, 0)

    def clear_active(self):
        self.x.XDeleteProperty(self.d, self.root(), self._atom("_NET_ACTIVE_WINDOW"))
        self.x.XSync(self.d, 0)

    def focus(self, wid):
        self.x.XSetInputFocus(self.d, wid, _POINTER_ROOT, _CURRENT_TIME)
        self.x.XSync(self.d, 0)


def rgba(colour):
    return ((colour >> 16) & 255, (colour >> 8) & 255, colour & 255, 255)


@pytest.fixture(scope="module")
def server():
    with Xvfb(screens=[(640, 480)]) as xvfb:
        desk = Desk(xvfb.name)
        try:
            yield xvfb, desk
        finally:
            desk.close()


@pytest.fixture(scope="module")
def scene(server):
    """A red window with a green one at its right and a blue one below it, so
    that a rectangle one pixel off shows; and a window in a frame, as a
    reparenting window manager keeps it."""
    _, desk = server
    w = {
        "red": desk.window(100, 50, 160, 120, RED, "red"),
        "green": desk.window(260, 50, 100, 120, GREEN, "green"),
        "blue": desk.window(100, 170, 260, 60, BLUE, "blue"),
        "framed": desk.framed(400, 300, 120, 80, GREEN, "framed", ("app", "App"), 5001),
    }
    desk.mark_client(w["framed"])
    yield w
    for wid in w.values():
        desk.destroy(wid)


@pytest.fixture
def x_env(server):
    return dict(os.environ, DISPLAY=server[0].name)


def xdotool(env, *args):
    subprocess.run(["xdotool", *args], env=env, check=True, timeout=30)


class Selecting:
    """The program started with --select, waited for until it holds the
    pointer."""

    def __init__(self, desk, env, *args):
        self.proc = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                     env=env)
        deadline = time.monotonic() + 30
        while desk.try_grab():
            assert self.proc.poll() is None, self.proc.communicate()
            assert time.monotonic() < deadline, "the program never grabbed the pointer"
            time.sleep(0.01)

    def finish(self):
        out, err = self.proc.communicate(timeout=120)
        return self.proc.returncode, out, err


def drag(env, start, end):
    xdotool(env, "mousemove", str(start[0]), str(start[1]), "mousedown", "1")
    # On the way, as a hand goes: the outline follows.
    mid = ((start[0] + end[0]) // 2, (start[1] + end[1]) // 2)
    xdotool(env, "mousemove", str(mid[0]), str(mid[1]))
    xdotool(env, "mousemove", str(end[0]), str(end[1]), "mouseup", "1")


@pytest.mark.parametrize("start,end", [
    ((100, 50), (260, 170)),  # down and right
    ((260, 170), (100, 50)),  # up and left
    ((100, 170), (260, 50)),  # up and right
    ((260, 50), (100, 170)),  # down and left
])
def test_a_drag_shoots_the_rectangle_dragged_over_in_any_direction(tmp_path, server, scene,
                                                                   x_env, start, end):
    _, desk = server
    path = tmp_path / "area.png"
    selecting = Selecting(desk, x_env, "shot", str(path), "--select", "--json")
    drag(x_env, start, end)
    code, out, err = selecting.finish()
    assert code == 0, err
    report = json.loads(out)
    assert report["source"] == "x11" and "window" not in report
    width, height, rows = png_pixels(path.read_bytes())
    # Exactly the red window: a pixel off would take green, blue or the
    # outline's colour in.
    assert (width, height) == (160, 120)
    assert {px for row in rows for px in row} == {rgba(RED)}
    assert desk.try_grab(), "the pointer is still grabbed"


OUTLINE = (0x3c, 0x9c, 0xff, 255)


def test_the_outline_follows_the_pointer_just_outside_the_rectangle(tmp_path, server, scene,
                                                                    x_env):
    _, desk = server
    selecting = Selecting(desk, x_env, "shot", str(tmp_path / "x.png"), "--select")
    try:
        xdotool(x_env, "mousemove", "100", "50", "mousedown", "1")
        for end in [(200, 150), (150, 110)]:
            xdotool(x_env, "mousemove", str(end[0]), str(end[1]))
            # What the screen shows meanwhile, through a capture of its own.
            deadline = time.monotonic() + 30
            while True:
                view = tmp_path / "view.png"
                out = run("shot", str(view), env=x_env)
                assert out.returncode == 0, out.stderr
                _, _, rows = png_pixels(view.read_bytes())
                left, right, top, bottom = (rows[80][98], rows[80][end[0] + 1],
                                            rows[48][120], rows[end[1] + 1][120])
                if {left, right, top, bottom} == {OUTLINE} or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            assert {left, right, top, bottom} == {OUTLINE}, end
            # Inside, the screen as it is.
            assert rows[50][100] == rows[end[1] - 1][end[0] - 1] == rgba(RED)
    finally:
        xdotool(x_env, "key", "Escape", "mouseup", "1")
    code, _, err = selecting.finish()
    assert code == 1 and err == "kavrix: selection cancelled\n"


def test_a_drag_records_the_rectangle_dragged_over(tmp_path, server, scene, x_env):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is not installed")
    _, desk = server
    path = tmp_path / "area.mkv"
    selecting = Selecting(desk, x_env, "record", str(path), "-s", "-t", "0.5", "-r", "10")
    drag(x_env, (260, 170), (100, 50))
    code, _, err = selecting.finish()
    assert code == 0, err
    frame = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-frames:v", "1", "-f",
                            "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True,
                           timeout=60, check=True).stdout
    assert len(frame) == 160 * 120 * 3
    # The middle of the frame, and its corners, are red (within the
    # encoder's rounding); the neighbours are green and blue.
    for x, y in [(80, 60), (2, 2), (157, 2), (2, 117), (157, 117)]:
        r, g, b = frame[3 * (y * 160 + x):3 * (y * 160 + x) + 3]
        assert r > 150 and g < 90 and b < 90, ((x, y), (r, g, b))


@pytest.mark.parametrize("where,window,size,colour", [
    ((150, 100), "red", (160, 120), RED),
    # In a frame: the client window inside it, as --window takes it.
    ((402, 302), "framed", (120, 80), GREEN),
])
def test_a_click_shoots_the_window_under_the_pointer(tmp_path, server, scene, x_env, where,
                                                     window, size, colour):
    _, desk = server
    path = tmp_path / "window.png"
    selecting = Selecting(desk, x_env, "shot", str(path), "-s", "--json")
    # A hand that shakes a little still clicks.
    xdotool(x_env, "mousemove", str(where[0]), str(where[1]), "mousedown", "1")
    xdotool(x_env, "mousemove", str(where[0] + 2), str(where[1] + 1), "mouseup", "1")
    code, out, err = selecting.finish()
    assert code == 0, err
    assert json.loads(out)["window"] == scene[window]
    width, height, rows = png_pixels(path.read_bytes())
    assert (width, height) == size
    assert {px for row in rows for px in row} == {rgba(colour)}


def test_a_click_on_the_desktop_shoots_the_whole_screen(tmp_path, server, scene, x_env):
    _, desk = server
    path = tmp_path / "screen.png"
    selecting = Selecting(desk, x_env, "shot", str(path), "-s")
    xdotool(x_env, "mousemove", "20", "400", "click", "1")
    code, _, err = selecting.finish()
    assert code == 0, err
    assert png_pixels(path.read_bytes())[:2] == (640, 480)


@pytest.mark.parametrize("command", ["shot", "record"])
@pytest.mark.parametrize("cancel", [
    ["key", "Escape"],
    ["mousemove", "150", "100", "click", "3"],
    # In the middle of a drag as well.
    ["mousemove", "150", "100", "mousedown", "1", "mousemove", "200", "150", "key", "Escape",
     "mouseup", "1"],
    ["mousemove", "150", "100", "mousedown", "1", "mousemove", "200", "150", "click", "3",
     "mouseup", "1"],
])
@pytest.mark.parametrize("json_flag", [False, True])
def test_escape_or_the_right_button_cancels(tmp_path, server, scene, x_env, command, cancel,
                                            json_flag):
    _, desk = server
    path = tmp_path / ("x.png" if command == "shot" else "x.mkv")
    selecting = Selecting(desk, x_env, command, str(path), "--select",
                          *(["--json"] if json_flag else []))
    xdotool(x_env, *cancel)
    code, out, err = selecting.finish()
    assert code == 1
    assert err == "kavrix: selection cancelled\n"
    assert (json.loads(out) if json_flag else out) == (
        {"error": "selection cancelled"} if json_flag else "")
    assert not path.exists()
    assert desk.try_grab(), "the pointer is still grabbed"


@pytest.mark.parametrize("device", ["pointer", "keyboard"])
def test_a_grab_held_elsewhere_fails_instead_of_waiting(tmp_path, server, scene, x_env, device):
    _, desk = server
    desk.hold_grab(device)
    try:
        out = run("shot", str(tmp_path / "x.png"), "--select", env=x_env, timeout=60)
        # The pointer, grabbed before the keyboard was refused, is let go.
        if device == "keyboard":
            assert desk.try_grab(), "the pointer is still grabbed"
    finally:
        desk.release_grab(device)
    assert out.returncode == 1
    assert out.stderr == ("kavrix: cannot grab the %s to select: another program holds it\n"
                          % device)
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
def test_a_program_stopped_while_selecting_leaves_no_grab(tmp_path, server, scene, x_env, sig):
    _, desk = server
    selecting = Selecting(desk, x_env, "shot", str(tmp_path / "x.png"), "--select")
    xdotool(x_env, "mousemove", "150", "100", "mousedown", "1", "mousemove", "200", "150")
    selecting.proc.send_signal(sig)
    code, _, _ = selecting.finish()
    xdotool(x_env, "mouseup", "1")
    assert code == -sig
    # The server lets go of a dead client's grab once it sees the connection
    # closed, which may come a moment after the process has ended.
    deadline = time.monotonic() + 30
    while not desk.try_grab():
        assert time.monotonic() < deadline, "the pointer is still grabbed"
        time.sleep(0.01)
    assert not (tmp_path / "x.png").exists()


def test_focused_takes_the_active_window(tmp_path, server, scene, x_env):
    _, desk = server
    desk.set_active(scene["blue"])
    try:
        path = tmp_path / "focused.png"
        out = run("shot", str(path), "-u", "--json", env=x_env)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout)["window"] == scene["blue"]
        width, height, rows = png_pixels(path.read_bytes())
        assert (width, height) == (260, 60)
        assert {px for row in rows for px in row} == {rgba(BLUE)}
        # A recording of it, too.
        out = run("record", str(tmp_path / "focused.mkv"), "--focused", "-t", "0.3", "-r", "10",
                  "--json", env=x_env)
        assert out.returncode == 0, out.stderr
        report = json.loads(out.stdout)
        assert (report["window"], report["width"], report["height"]) == (scene["blue"], 260, 60)
    finally:
        desk.clear_active()


@pytest.mark.parametrize("window,size", [
    ("red", (160, 120)),
    # A client window in a frame, marked by WM_STATE: the client, not the
    # frame.
    ("framed", (120, 80)),
])
def test_focused_without_an_active_window_walks_up_from_the_focus(tmp_path, server, scene,
                                                                  x_env, window, size):
    _, desk = server
    # The focus on a toolkit's window inside the top-level one.
    inner = desk.child(scene[window], 10, 10, 20, 20, GREY)
    desk.focus(inner)
    try:
        path = tmp_path / "focused.png"
        out = run("shot", str(path), "--focused", "--json", env=x_env)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout)["window"] == scene[window]
        assert png_pixels(path.read_bytes())[:2] == size
    finally:
        desk.focus(_POINTER_ROOT)
        desk.destroy(inner)


@pytest.mark.parametrize("focus,says", [
    (_POINTER_ROOT, "no window has the input focus (it is PointerRoot"),
    (0, "no window has the input focus (it is None"),
    ("root", "the input focus is on the root window"),
])
def test_focused_with_no_window_focused_fails(tmp_path, server, scene, x_env, focus, says):
    _, desk = server
    desk.focus(desk.root() if focus == "root" else focus)
    try:
        out = run("shot", str(tmp_path / "x.png"), "-u", env=x_env)
    finally:
        desk.focus(_POINTER_ROOT)
    assert out.returncode == 1
    assert out.stderr.startswith("kavrix: " + says), out.stderr
    assert not (tmp_path / "x.png").exists()


def test_focused_names_an_active_window_that_is_gone(tmp_path, server, scene, x_env):
    _, desk = server
    gone = desk.window(0, 0, 10, 10, GREY)
    desk.destroy(gone)
    desk.set_active(gone)
    try:
        out = run("shot", str(tmp_path / "x.png"), "-u", env=x_env)
    finally:
        desk.clear_active()
    assert out.returncode == 1
    assert out.stderr == "kavrix: the active window 0x%x (_NET_ACTIVE_WINDOW) is gone\n" % gone


@pytest.mark.parametrize("command", ["shot", "record"])
@pytest.mark.parametrize("args,says", [
    (["--select", "--region", "0,0,10,10"], "--select and --region cannot go together"),
    (["-s", "--monitor", "0"], "--select and --monitor cannot go together"),
    (["-s", "--window", "0x400001"], "--select and --window cannot go together"),
    (["-s", "--window-name", "x"], "--select and --window-name cannot go together"),
    (["-s", "-u"], "--select and --focused cannot go together"),
    (["-s", "--test-pattern"], "--select needs an X server; it cannot go with --test-pattern"),
    (["-u", "--window", "0x400001"], "--focused and --window cannot go together"),
    (["--focused", "--window-name", "x"], "--focused and --window-name cannot go together"),
    (["-u", "--test-pattern"], "--focused needs an X server; it cannot go with --test-pattern"),
])
def test_select_and_focused_with_another_target_are_usage_errors(tmp_path, command, args, says):
    path = tmp_path / ("x.png" if command == "shot" else "x.mkv")
    env = dict(os.environ, DISPLAY=":%d" % unused_display())
    out = run(command, str(path), *args, env=env)
    assert out.returncode == 2
    assert out.stderr == "kavrix: %s\nTry 'kavrix %s --help' for more information.\n" % (
        says, command)
    assert not path.exists()


@pytest.mark.parametrize("flag", ["--select", "--focused"])
def test_select_and_focused_without_an_x_server_fail(tmp_path, flag):
    env = dict(os.environ, DISPLAY=":%d" % unused_display())
    out = run("shot", str(tmp_path / "x.png"), flag, env=env)
    assert out.returncode == 1
    assert out.stderr.startswith("kavrix: no X server answered"), out.stderr


@pytest.mark.parametrize("flag", ["--select", "--focused"])
def test_select_and_focused_on_a_server_that_never_answers_give_up(tmp_path, flag):
    # Something takes the connection on the display's socket and never
    # answers the set-up: the program gives up instead of waiting for ever.
    import socket
    number = unused_display()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind("/tmp/.X11-unix/X%d" % number)
    listener.listen(8)
    try:
        env = dict(os.environ, DISPLAY=":%d" % number)
        out = run("shot", str(tmp_path / "x.png"), flag, env=env, timeout=60)
        assert out.returncode == 1
        assert "no X server answered" in out.stderr, out.stderr
        assert not (tmp_path / "x.png").exists()
    finally:
        listener.close()
        os.unlink("/tmp/.X11-unix/X%d" % number)
