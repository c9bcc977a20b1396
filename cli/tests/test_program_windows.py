"""`kavrix windows` and --window-name against a private Xvfb server with two
screens, on windows that the test makes and names itself (Xlib through
ctypes). The test's connection stays open for the whole module: the server
would reset when its last client leaves."""

import ctypes
import ctypes.util
import json
import os

import pytest

from program_support import png_pixels, run, unused_display
from x_servers import Xvfb

_p, _ul, _i, _u = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint


def _xlib():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    for fn, restype, argtypes in [
        ("XOpenDisplay", _p, [ctypes.c_char_p]),
        ("XCloseDisplay", _i, [_p]),
        ("XRootWindow", _ul, [_p, _i]),
        ("XSync", _i, [_p, _i]),
        ("XInternAtom", _ul, [_p, ctypes.c_char_p, _i]),
        ("XChangeProperty", _i, [_p, _ul, _ul, _ul, _i, _i, ctypes.c_void_p, _i]),
        ("XCreateSimpleWindow", _ul, [_p, _ul, _i, _i, _u, _u, _u, _ul, _ul]),
        ("XMapRaised", _i, [_p, _ul]),
        ("XMapWindow", _i, [_p, _ul]),
        ("XReparentWindow", _i, [_p, _ul, _ul, _i, _i]),
        ("XDestroyWindow", _i, [_p, _ul]),
    ]:
        getattr(lib, fn).restype = restype
        getattr(lib, fn).argtypes = argtypes
    return lib


class XClient:
    """Makes top-level windows with a title, a class and a pid, as a
    toolkit's would have them; every call is synchronised before it
    returns."""

    def __init__(self, name):
        self.x = _xlib()
        self.d = self.x.XOpenDisplay(name.encode())
        assert self.d, "cannot connect to " + name

    def close(self):
        self.x.XCloseDisplay(self.d)

    def _atom(self, name):
        return self.x.XInternAtom(self.d, name.encode(), 0)

    def _set(self, wid, prop, kind, data, fmt=8):
        if fmt == 32:  # Xlib takes format-32 data as longs
            buf = (ctypes.c_long * len(data))(*data)
            count = len(data)
        else:
            buf = ctypes.create_string_buffer(data, len(data))
            count = len(data)
        self.x.XChangeProperty(self.d, wid, self._atom(prop), self._atom(kind), fmt, 0, buf,
                               count)

    def window(self, x, y, w, h, colour, title=None, wm_class=None, pid=None, screen=0,
               mapped=True):
        """A top-level window painted by the server from its background;
        `title` (a text, as _NET_WM_NAME and WM_NAME), `wm_class` (instance,
        class)."""
        root = self.x.XRootWindow(self.d, screen)
        wid = self.x.XCreateSimpleWindow(self.d, root, x, y, w, h, 0, 0, colour)
        if title is not None:
            self._set(wid, "_NET_WM_NAME", "UTF8_STRING", title.encode())
            self._set(wid, "WM_NAME", "STRING", title.encode("latin-1", "replace"))
        if wm_class is not None:
            self._set(wid, "WM_CLASS", "STRING",
                      wm_class[0].encode() + b"\0" + wm_class[1].encode() + b"\0")
        if pid is not None:
            self._set(wid, "_NET_WM_PID", "CARDINAL", [pid], fmt=32)
        if mapped:
            self.x.XMapRaised(self.d, wid)
        self.x.XSync(self.d, 0)
        return wid

    def framed(self, x, y, w, h, colour, title, wm_class, pid):
        """A window as a reparenting window manager keeps it: inside a frame
        at (x, y), 5 pixels in from the left and 20 down. Returns the
        client window."""
        frame = self.window(x, y, w + 10, h + 25, GREY)
        client = self.window(0, 0, w, h, colour, title, wm_class, pid, mapped=False)
        self.x.XReparentWindow(self.d, client, frame, 5, 20)
        self.x.XMapWindow(self.d, client)
        self.x.XSync(self.d, 0)
        return client

    def act_as_window_manager(self, clients):
        """The EWMH properties of a window manager that manages `clients`,
        listed from the bottom of the stack up."""
        root = self.x.XRootWindow(self.d, 0)
        check = self.window(-10, -10, 1, 1, 0, mapped=False)
        self._set(check, "_NET_SUPPORTING_WM_CHECK", "WINDOW", [check], fmt=32)
        self._set(check, "_NET_WM_NAME", "UTF8_STRING", b"testwm")
        self._set(root, "_NET_SUPPORTING_WM_CHECK", "WINDOW", [check], fmt=32)
        for prop in ("_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"):
            self._set(root, prop, "WINDOW", clients, fmt=32)
        self.x.XSync(self.d, 0)

    def destroy(self, wid):
        self.x.XDestroyWindow(self.d, wid)
        self.x.XSync(self.d, 0)


RED, GREEN, BLUE, GREY = 0xD02020, 0x20C040, 0x2040D0, 0x808080
ODD_TITLE = "evil\x1b]0;owned\x07\x1b[2J\tend"


@pytest.fixture(scope="module")
def server():
    with Xvfb(screens=[(640, 480), (320, 240)]) as xvfb:
        client = XClient(xvfb.name)
        try:
            yield xvfb, client
        finally:
            client.close()


@pytest.fixture(scope="module")
def scene(server):
    """Windows from the bottom up: two terminals, an editor with a title in
    UTF-8, one with control characters in its title, one not mapped; and one
    on the second screen."""
    xvfb, client = server
    w = {
        "term1": client.window(10, 20, 120, 90, RED, "shell one", ("xterm", "XTerm"), 4001),
        "term2": client.window(200, 40, 100, 60, GREEN, "shell two", ("xterm", "XTerm"), 4002),
        "editor": client.window(50, 300, 160, 100, BLUE, "caf\u00e9 \u2615 notes",
                                ("gedit", "Gedit"), 4003),
        "odd": client.window(400, 300, 30, 20, GREY, ODD_TITLE, ("odd", "Odd")),
        "hidden": client.window(0, 0, 40, 40, GREY, "hidden helper", ("helper", "Helper"),
                                mapped=False),
        "second": client.window(5, 6, 70, 50, RED, "on screen one", ("second", "Second"), 4005,
                                screen=1),
    }
    yield w
    for wid in w.values():
        client.destroy(wid)


@pytest.fixture
def x_env(server):
    return dict(os.environ, DISPLAY=server[0].name)


def our_lines(stdout, scene):
    """The program's lines of the scene's windows, by name, in their order."""
    names = {"0x%x" % wid: name for name, wid in scene.items()}
    return [(names[line.split()[0]], line) for line in stdout.splitlines()
            if line.split() and line.split()[0] in names]


def test_windows_lists_id_pid_geometry_class_and_title_bottom_to_top(x_env, scene):
    out = run("windows", env=x_env)
    assert out.returncode == 0, out.stderr
    lines = our_lines(out.stdout, scene)
    assert [name for name, _ in lines] == ["term1", "term2", "editor", "odd", "hidden"]
    fields = {name: line.split(None, 4) for name, line in lines}
    assert fields["term1"] == ["0x%x" % scene["term1"], "4001", "120x90+10+20", "XTerm",
                               "shell one"]
    assert fields["editor"][1:] == ["4003", "160x100+50+300", "Gedit", "caf\u00e9 \u2615 notes"]
    assert fields["odd"][1:4] == ["-", "30x20+400+300", "Odd"]  # no pid
    # The title's escapes reach the terminal as '?', nothing of them acts.
    assert fields["odd"][4] == "evil?]0;owned??[2J?end"
    assert "\x1b" not in out.stdout and "\x07" not in out.stdout and "\t" not in out.stdout
    # The columns line up.
    for column in (1, 2, 3):
        starts = set()
        for name, line in lines:
            at = 0
            for k in range(column):
                at = line.index(fields[name][k], at) + len(fields[name][k])
            starts.add(line.index(fields[name][column], at))
        assert len(starts) == 1, out.stdout


def test_windows_json_is_the_library_report(x_env, scene):
    out = run("windows", "--json", env=x_env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("\n") == 1
    report = json.loads(out.stdout)
    by_id = {w["id"]: w for w in report["windows"]}
    editor = by_id[scene["editor"]]
    assert (editor["title"], editor["class"], editor["instance"], editor["pid"]) == (
        "caf\u00e9 \u2615 notes", "Gedit", "gedit", 4003)
    assert (editor["x"], editor["y"], editor["width"], editor["height"]) == (50, 300, 160, 100)
    assert by_id[scene["odd"]]["title"] == ODD_TITLE
    assert by_id[scene["hidden"]]["mapped"] is False and editor["mapped"] is True
    assert scene["second"] not in by_id


@pytest.mark.parametrize("args,display", [
    (["--screen", "1"], "{name}"),
    ([], "{name}.1"),
    (["--display", "{name}.1"], ":{unused}"),
    (["--display", "{name}", "--screen", "1"], None),
])
def test_windows_of_the_chosen_display_and_screen(server, scene, args, display):
    names = dict(name=server[0].name, unused=unused_display())
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display.format(**names)
    out = run("windows", *[a.format(**names) for a in args], env=env)
    assert out.returncode == 0, out.stderr
    assert [name for name, _ in our_lines(out.stdout, scene)] == ["second"]
    assert "70x50+5+6" in out.stdout


@pytest.mark.parametrize("json_flag", [False, True])
def test_windows_without_an_x_server_fails_clearly(json_flag):
    number = unused_display()
    env = dict(os.environ, DISPLAY=":%d" % number)
    out = run("windows", *(["--json"] if json_flag else []), env=env)
    assert out.returncode == 1
    assert out.stderr.startswith("kavrix: no X server answered (DISPLAY=:%d)" % number)
    if json_flag:
        assert "no X server answered" in json.loads(out.stdout)["error"]
    else:
        assert out.stdout == ""


def test_windows_past_the_last_screen_fails(x_env, scene):
    out = run("windows", "--screen", "2", env=x_env)
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr.startswith("kavrix: cannot list the windows: "), out.stderr


@pytest.mark.parametrize("pattern,window,colour", [
    ("shell one", "term1", RED),
    ("^gedit$", "editor", BLUE),      # the instance, whole
    ("caf\u00e9 \u2615", "editor", BLUE),  # UTF-8 in the expression and the title
    ("notes$", "editor", BLUE),
    ("two", "term2", GREEN),
])
def test_shot_window_name_captures_the_one_window_that_matches(tmp_path, x_env, scene, pattern,
                                                               window, colour):
    path = tmp_path / "w.png"
    out = run("shot", str(path), "--window-name", pattern, "--json", env=x_env)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["window"] == scene[window] and report["source"] == "x11"
    width, height, rows = png_pixels(path.read_bytes())
    want = {"term1": (120, 90), "term2": (100, 60), "editor": (160, 100)}[window]
    assert (width, height) == want
    rgba = ((colour >> 16) & 255, (colour >> 8) & 255, colour & 255, 255)
    assert {px for row in rows for px in row} == {rgba}


def test_record_window_name_records_that_window(tmp_path, x_env, scene):
    path = tmp_path / "w.mkv"
    out = run("record", str(path), "--window-name", "shell one", "-t", "0.5", "-r", "10",
              "--json", env=x_env)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert (report["width"], report["height"]) == (120, 90)
    assert report["window"] == scene["term1"]


@pytest.mark.parametrize("command", ["shot", "record"])
def test_window_name_matching_several_lists_them_and_captures_nothing(tmp_path, x_env, scene,
                                                                      command):
    path = tmp_path / ("w.png" if command == "shot" else "w.mkv")
    extra = ["-t", "3"] if command == "record" else []
    out = run(command, str(path), "--window-name", "xterm", *extra, env=x_env)
    assert out.returncode == 1
    first, *listed = out.stderr.splitlines()
    assert first == ("kavrix: 2 windows match 'xterm'; pick one with --window ID or a narrower "
                     "--window-name:")
    assert [line.split()[0] for line in listed] == ["0x%x" % scene["term1"],
                                                    "0x%x" % scene["term2"]]
    assert listed[0].endswith("shell one") and listed[1].endswith("shell two")
    assert not path.exists()
    # With --json the error object holds the windows that match.
    out = run(command, str(path), "--window-name", "xterm", "--json", *extra, env=x_env)
    failure = json.loads(out.stdout)
    assert [w["id"] for w in failure["report"]["windows"]] == [scene["term1"], scene["term2"]]


@pytest.mark.parametrize("pattern,says", [
    ("chromium", "kavrix: no mapped window's title or class matches 'chromium'"),
    # The unmapped one is named, but not taken.
    ("helper", "these match but are not mapped"),
    ("on screen one", "kavrix: no mapped window's title or class matches"),  # screen 1's
])
def test_window_name_matching_none_fails_before_any_file(tmp_path, x_env, scene, pattern, says):
    path = tmp_path / "w.png"
    out = run("shot", str(path), "--window-name", pattern, env=x_env)
    assert out.returncode == 1
    assert says in out.stderr, out.stderr
    assert not path.exists()


def test_window_name_on_the_second_screen(tmp_path, x_env, scene):
    path = tmp_path / "w.png"
    out = run("shot", str(path), "--screen", "1", "--window-name", "screen one", "--json",
              env=x_env)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["window"] == scene["second"]
    assert png_pixels(path.read_bytes())[:2] == (70, 50)


@pytest.mark.parametrize("args,says", [
    (["--window-name", "(unclosed"], "window name '(unclosed' is not a regular expression"),
    (["--window-name", "x", "--window", "0x400001"], "cannot go together"),
    (["--window-name", "x", "--test-pattern"], "cannot go with --test-pattern"),
])
def test_window_name_usage_errors(tmp_path, x_env, scene, args, says):
    path = tmp_path / "w.png"
    out = run("shot", str(path), *args, env=x_env)
    assert out.returncode == 2, out.stderr
    assert says in out.stderr and "Try 'kavrix shot --help'" in out.stderr
    assert not path.exists()


def test_window_name_without_an_x_server_fails(tmp_path):
    env = dict(os.environ, DISPLAY=":%d" % unused_display())
    out = run("shot", str(tmp_path / "w.png"), "--window-name", "x", env=env)
    assert out.returncode == 1
    assert out.stderr.startswith("kavrix: no X server answered")


def test_windows_under_a_window_manager_are_its_clients_in_the_screen(tmp_path):
    # A server of its own: the window manager's properties change what the
    # list is.
    with Xvfb(screens=[(640, 480)]) as xvfb:
        client = XClient(xvfb.name)
        try:
            one = client.framed(100, 100, 190, 125, RED, "framed one", ("app", "App"), 11)
            two = client.framed(300, 50, 90, 75, GREEN, "framed two", ("app", "App"), 12)
            client.act_as_window_manager([two, one])
            env = dict(os.environ, DISPLAY=xvfb.name)
            out = run("windows", env=env)
            assert out.returncode == 0, out.stderr
            assert [line.split(None, 4) for line in out.stdout.splitlines()] == [
                ["0x%x" % two, "12", "90x75+305+70", "App", "framed two"],
                ["0x%x" % one, "11", "190x125+105+120", "App", "framed one"],
            ]
            path = tmp_path / "w.png"
            out = run("shot", str(path), "--window-name", "one$", "--json", env=env)
            assert out.returncode == 0, out.stderr
            assert json.loads(out.stdout)["window"] == one
            width, height, rows = png_pixels(path.read_bytes())
            assert (width, height) == (190, 125)
            assert {px for row in rows for px in row} == {(0xD0, 0x20, 0x20, 255)}
        finally:
            client.close()
