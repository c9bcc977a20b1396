"""Argument checks of the Python binding: every refusal happens before the
library is called, and the accepted values reach the options text as the
library reads it. No X server and no library call are involved."""

import json
import struct
import zlib

import pytest

import kavrix


def _chunk(tag, body):
    return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))


_ONE_PIXEL_PNG = (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
                  + _chunk(b"IDAT", zlib.compress(b"\0\x01\x02\x03\x04")) + _chunk(b"IEND", b""))


class FakeLibrary:
    """Stands in for the library: keeps each call's options text and answers
    with a report."""

    def __init__(self):
        self.calls = []

    def kavrix_screenshot(self, path, options, out):
        self.calls.append((path, json.loads(options)))
        if path.startswith(b"/proc/self/fd/"):  # grab(): a 1x1 picture to read back
            with open(path, "wb") as f:
                f.write(_ONE_PIXEL_PNG)
        out._obj.value = b'{"ok":true,"output":"x","width":1,"height":1,"size_bytes":1,"source":"x11"}'
        return 0

    def kavrix_grabber_open(self, options, grabber):
        self.calls.append((b"grabber", json.loads(options)))
        return -5  # no server: nothing is opened

    def kavrix_windows(self, options, out):
        self.calls.append((b"windows", json.loads(options)))
        out._obj.value = b'{"windows":[]}'
        return 0

    def kavrix_last_error(self):
        return b"no X server answered (tried :0)"

    def kavrix_version(self):
        return b"0.9.0"

    def kavrix_start(self, path, options, job):
        self.calls.append((path, json.loads(options)))
        job._obj.value = 7
        return 0


@pytest.fixture
def fake(monkeypatch):
    lib = FakeLibrary()
    monkeypatch.setattr(kavrix, "_library", lambda: lib)
    return lib


@pytest.fixture
def no_library(monkeypatch):
    def refuse():
        raise AssertionError("the library was called before the arguments were checked")
    monkeypatch.setattr(kavrix, "_library", refuse)


class Index:
    """An integer type of another library (numpy.int64, ...): has __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def _start(path, **kw):
    rec = kavrix.Recording(path, **kw)
    rec._finalizer.detach()  # job 7 of the fake is no job of the real library
    return rec


SHOT = lambda **kw: kavrix.screenshot("s.png", **kw)       # noqa: E731
GRAB = lambda **kw: kavrix.grab(**kw)                      # noqa: E731
RECORD = lambda **kw: _start("r.mp4", **kw)                # noqa: E731
GRABBER = lambda **kw: kavrix.Grabber(**kw)                # noqa: E731
WINDOWS = lambda **kw: kavrix.windows(**kw)                # noqa: E731


@pytest.mark.parametrize("call,kwargs,error,words", [
    # a misspelt or unknown keyword
    (SHOT, {"regoin": (0, 0, 1, 1)}, TypeError, "regoin"),
    (SHOT, {"fps": 30}, TypeError, "fps"),
    (GRAB, {"png_level": 1}, TypeError, "png_level"),
    (RECORD, {"bitrate": 6000}, TypeError, "bitrate"),
    (RECORD, {"quality": 50}, TypeError, "quality"),
    # display
    (SHOT, {"display": "0"}, TypeError, "display must be an integer, not str"),
    (SHOT, {"display": 1.0}, TypeError, "display must be an integer, not float"),
    (SHOT, {"display": True}, TypeError, "not bool"),
    (RECORD, {"display": -1}, ValueError, "display must be 0 to"),
    (SHOT, {"display": 2**31}, ValueError, "display"),
    (GRABBER, {"display": 1.0}, TypeError, "display must be an integer, not float"),
    (GRAB, {"display": True}, TypeError, "not bool"),
    # an X display's name, and the screen
    (GRABBER, {"display": ""}, ValueError, "display name must be a non-empty text"),
    (WINDOWS, {"display": ":1\0"}, ValueError, "display name"),
    (WINDOWS, {"display": b":1"}, TypeError, "display must be an integer, not bytes"),
    (GRABBER, {"display": 1, "screen": 0}, TypeError, "screen= gives one too"),
    (GRAB, {"screen": -1}, ValueError, "screen must be 0 to"),
    (WINDOWS, {"screen": "1"}, TypeError, "screen must be an integer, not str"),
    (GRABBER, {"fps": 30}, TypeError, "fps"),
    (GRABBER, {"test_pattern": 1}, TypeError, "test_pattern must be True or False"),
    (GRABBER, {"cursor": "yes"}, TypeError, "cursor must be True or False"),
    (GRABBER, {"region": (0, 0, 0, 1)}, ValueError, "region w must be 1 to"),
    (GRABBER, {"window": 0}, ValueError, "window must be 1 to"),
    # fps and bit rate
    (RECORD, {"fps": 0}, ValueError, "fps must be 1 to 120, not 0"),
    (RECORD, {"fps": 121}, ValueError, "fps must be 1 to 120, not 121"),
    (RECORD, {"fps": 29.97}, TypeError, "fps must be an integer, not float"),
    (RECORD, {"fps": "30"}, TypeError, "not str"),
    (RECORD, {"fps": False}, TypeError, "not bool"),
    (RECORD, {"bitrate_kbps": 100}, ValueError, "bitrate_kbps must be 101 to"),
    (RECORD, {"bitrate_kbps": 2**31}, ValueError, "bitrate_kbps"),
    (RECORD, {"bitrate_kbps": 6e3}, TypeError, "float"),
    # region
    (SHOT, {"region": (0, 0, 10)}, ValueError, "4 values"),
    (SHOT, {"region": (0, 0, 10, 10, 1)}, ValueError, "4 values"),
    (SHOT, {"region": "0,0,10,10"}, TypeError, "region must be"),
    (SHOT, {"region": 5}, TypeError, "region must be"),
    (SHOT, {"region": {"x": 0, "y": 0, "width": 5, "h": 5}}, ValueError, "width"),
    (SHOT, {"region": {"x": 0, "y": 0, "w": 5}}, ValueError, "exactly the keys"),
    (SHOT, {"region": (0, 0, 0, 10)}, ValueError, "region w must be 1 to"),
    (RECORD, {"region": (0, 0, 10, -1)}, ValueError, "region h"),
    (GRAB, {"region": (-1, 0, 10, 10)}, ValueError, "region x must be 0 to"),
    (SHOT, {"region": (0.5, 0, 10, 10)}, TypeError, "region x must be an integer"),
    (SHOT, {"region": (2**31 - 5, 0, 10, 10)}, ValueError, "reaches past"),
    # monitor, window, cursor
    (SHOT, {"monitor": -1}, ValueError, "monitor must be 0 to"),
    (SHOT, {"monitor": ""}, ValueError, "monitor name"),
    (SHOT, {"monitor": 1.5}, TypeError, "monitor must be an index"),
    (RECORD, {"monitor": True}, TypeError, "monitor must be an index"),
    (SHOT, {"window": 0}, ValueError, "window must be 1 to"),
    (SHOT, {"window": 0x20000000}, ValueError, "window must be 1 to 536870911"),  # 29 bits
    (GRAB, {"window": 0xDEADBEEF}, ValueError, "window must be 1 to"),
    (RECORD, {"window": -1}, ValueError, "window must be 1 to"),
    (SHOT, {"test_pattern": 1}, TypeError, "test_pattern must be True or False"),
    (RECORD, {"window": 2**32}, ValueError, "window"),
    # a window's text as the kavrix program takes it, and what it is not
    (SHOT, {"window": "4003de"}, ValueError, "is not an X window id"),
    (GRAB, {"window": "0x"}, ValueError, "is not an X window id"),
    (RECORD, {"window": "-0x5"}, ValueError, "is not an X window id"),
    (GRABBER, {"window": "0x4003de!"}, ValueError, "is not an X window id"),
    (SHOT, {"window": ""}, ValueError, "is not an X window id"),
    (SHOT, {"window": "0x20000000"}, ValueError, "window must be 1 to 536870911"),
    (RECORD, {"window": "0"}, ValueError, "window must be 1 to"),
    (SHOT, {"window": b"0x1200007"}, TypeError, "window must be an integer, not bytes"),
    (SHOT, {"window": 1.0}, TypeError, "window must be an integer, not float"),
    (SHOT, {"cursor": 1}, TypeError, "cursor must be True or False, not int"),
    (RECORD, {"cursor": "yes"}, TypeError, "cursor"),
    # screenshot formats
    (SHOT, {"png_level": 10}, ValueError, "png_level must be 0 to 9"),
    (SHOT, {"png_level": -1}, ValueError, "png_level"),
    (SHOT, {"quality": 0}, ValueError, "quality must be 1 to 100"),
    (SHOT, {"quality": 101}, ValueError, "quality"),
    # GIF and the file name
    (RECORD, {"gif": True}, ValueError, "needs a file name ending in .gif"),
    (RECORD, {"gif": 1}, TypeError, "gif must be True or False"),
    (lambda **kw: _start("clip.gif", **kw), {"gif": False}, ValueError, "always an animated GIF"),
    # the frame rate mode
    (RECORD, {"frame_rate_mode": "vfr"}, ValueError, "'constant' or 'variable', not 'vfr'"),
    (RECORD, {"frame_rate_mode": "Variable"}, ValueError, "frame_rate_mode"),
    (RECORD, {"frame_rate_mode": 1}, TypeError, "frame_rate_mode must be a str, not int"),
    (RECORD, {"vfr": 1}, TypeError, "vfr must be True or False"),
    (RECORD, {"vfr": True, "frame_rate_mode": "constant"}, ValueError, "contradicts"),
    (RECORD, {"vfr": False, "frame_rate_mode": "variable"}, ValueError, "contradicts"),
    # the replay buffer and the frame times
    (RECORD, {"replay_s": 0}, ValueError, "replay_s must be 1 to 600, not 0"),
    (RECORD, {"replay_s": 601}, ValueError, "replay_s must be 1 to 600, not 601"),
    (RECORD, {"replay_s": 2.5}, TypeError, "replay_s must be an integer, not float"),
    (RECORD, {"replay_s": "30"}, TypeError, "not str"),
    (RECORD, {"replay_s": True}, TypeError, "not bool"),
    (lambda **kw: _start("clip.gif", **kw), {"replay_s": 5}, ValueError, "not apply to a GIF"),
    (RECORD, {"frame_times": 1}, TypeError, "frame_times must be True or False"),
    # the sound track
    (RECORD, {"audio": 1}, TypeError, "audio must be a str, not int"),
    (RECORD, {"audio": ""}, ValueError, "audio must be 'silent', 'none'"),
    (RECORD, {"audio": "a" * 256}, ValueError, "1 to 255 bytes"),
    (RECORD, {"audio": "mic\0x"}, ValueError, "without a zero byte"),
    (RECORD, {"crf": 64}, ValueError, "crf must be 0 to 63"),
    (RECORD, {"crf": "23"}, TypeError, "crf"),
    (RECORD, {"preset": 3}, TypeError, "preset must be a str, not int"),
    (lambda **kw: _start(None, **kw), {"replay_s": 5, "frame_times": True}, ValueError,
     "frame_times=True needs a file name"),
    (lambda **kw: _start("", **kw), {"replay_s": 5, "frame_times": True}, ValueError,
     "frame_times=True needs a file name"),
    (lambda **kw: _start(None, **kw), {"replay_s": 0}, ValueError, "replay_s must be 1 to 600"),
    (lambda **kw: _start(None, **kw), {}, TypeError, "path must be str, bytes or os.PathLike"),
])
def test_refusals_come_before_the_library(no_library, call, kwargs, error, words):
    with pytest.raises(error) as caught:
        call(**kwargs)
    assert words in str(caught.value)


@pytest.mark.parametrize("path,error", [
    (None, TypeError),
    (42, TypeError),
    (["a.png"], TypeError),
    ("a\0b.png", ValueError),
    (b"a\0b.png", ValueError),
])
def test_paths_are_checked(no_library, path, error):
    for call in (lambda: kavrix.screenshot(path), lambda: kavrix.Recording(path),
                 lambda: kavrix.write_png(path, 1, 1, bytes(4))):
        with pytest.raises(error):
            call()


@pytest.mark.parametrize("kwargs,options", [
    # level 1 unless asked otherwise, as the kavrix program writes; 0 is stored
    ({}, {"display": 0, "png_level": 1}),
    ({"display": 1, "region": [1, 2, 3, 4]}, {"display": 1, "region": {"x": 1, "y": 2, "w": 3, "h": 4}}),
    ({"region": {"h": 4, "w": 3, "y": 2, "x": 1}}, {"display": 0, "region": {"x": 1, "y": 2, "w": 3, "h": 4}}),
    ({"monitor": 2}, {"display": 0, "monitor": 2}),
    ({"monitor": "DP-1", "cursor": True}, {"display": 0, "monitor": "DP-1", "cursor": True}),
    ({"window": 0x1200007, "cursor": False}, {"display": 0, "window": 0x1200007, "cursor": False}),
    # a window's text: 0x hex (any case) or decimal, as xdotool and xwininfo print it
    ({"window": "0x4003de"}, {"display": 0, "window": 0x4003DE}),
    ({"window": "0X1FFFFFFF"}, {"display": 0, "window": 0x1FFFFFFF}),
    ({"window": "4195294"}, {"display": 0, "window": 4195294}),
    ({"png_level": 0}, {"display": 0, "png_level": 0}),
    ({"png_level": 9, "quality": 1}, {"display": 0, "png_level": 9, "quality": 1}),
    ({"monitor": None, "window": None, "png_level": None}, {"display": 0, "png_level": 1}),
    ({"test_pattern": True}, {"display": 0, "test_pattern": True}),
    ({"test_pattern": False}, {"display": 0}),
    ({"display": Index(3), "region": (Index(0), 0, 5, Index(6))},  # numpy integers and the like
     {"display": 3, "region": {"x": 0, "y": 0, "w": 5, "h": 6}}),
])
def test_screenshot_options_text(fake, kwargs, options):
    kavrix.screenshot("s.png", **kwargs)
    options.setdefault("png_level", 1)
    assert fake.calls == [(b"s.png", options)]


@pytest.mark.parametrize("path,kwargs,options", [
    ("r.mp4", {}, {"display": 0}),
    ("r.mp4", {"fps": 120, "bitrate_kbps": 101}, {"display": 0, "fps": 120, "bitrate_kbps": 101}),
    ("r.mkv", {"fps": 1, "monitor": "HDMI-2", "cursor": True},
     {"display": 0, "fps": 1, "monitor": "HDMI-2", "cursor": True}),
    ("r.mkv", {"window": 0x1FFFFFFF, "test_pattern": True},
     {"display": 0, "test_pattern": True, "window": 0x1FFFFFFF}),
    # a .gif name implies the GIF, whatever its case; gif=True agrees with it
    ("r.gif", {}, {"display": 0, "gif": True}),
    ("R.GIF", {}, {"display": 0, "gif": True}),
    ("r.gif", {"gif": True}, {"display": 0, "gif": True}),
    ("r.mp4", {"gif": False}, {"display": 0}),
    # the frame rate mode, by name or by flag; a GIF takes it too
    ("r.mp4", {"frame_rate_mode": "variable"}, {"display": 0, "frame_rate_mode": "variable"}),
    ("r.mp4", {"frame_rate_mode": "constant"}, {"display": 0, "frame_rate_mode": "constant"}),
    ("r.webm", {"vfr": True}, {"display": 0, "frame_rate_mode": "variable"}),
    ("r.mp4", {"vfr": False}, {"display": 0, "frame_rate_mode": "constant"}),
    ("r.gif", {"vfr": True, "frame_rate_mode": "variable"},
     {"display": 0, "gif": True, "frame_rate_mode": "variable"}),
    ("r.mp4", {"vfr": None, "frame_rate_mode": None}, {"display": 0}),
    # the replay buffer beside a file, and the frame times
    ("r.mp4", {"replay_s": 1}, {"display": 0, "replay_s": 1}),
    ("r.mkv", {"replay_s": Index(600), "frame_times": True},
     {"display": 0, "replay_s": 600, "frame_times": True}),
    ("r.mp4", {"frame_times": False, "replay_s": None}, {"display": 0}),
    ("r.gif", {"frame_times": True}, {"display": 0, "gif": True, "frame_times": True}),
    ("r.mp4", {"audio": "both"}, {"display": 0, "audio": "both"}),
    ("r.mkv", {"audio": "sink.monitor"}, {"display": 0, "audio": "sink.monitor"}),
    ("r.mp4", {"audio": None}, {"display": 0}),
    ("r.webm", {"crf": 40, "preset": "slow"}, {"display": 0, "crf": 40, "preset": "slow"}),
    ("r.mp4", {"crf": None, "preset": None}, {"display": 0}),
])
def test_recording_options_text(fake, path, kwargs, options):
    rec = _start(path, **kwargs)
    assert fake.calls == [(path.encode(), options)]
    assert rec.job == 7 and rec.path == path and rec.running


@pytest.mark.parametrize("path", [None, "", b""])
def test_a_replay_recording_without_a_path_records_into_memory(fake, path):
    rec = _start(path, replay_s=30, fps=5)
    assert fake.calls == [(b"", {"display": 0, "fps": 5, "replay_s": 30})]
    assert rec.path == "" and rec.paused is False


@pytest.fixture
def started(fake, monkeypatch):
    rec = _start("r.mp4", replay_s=5)
    monkeypatch.setattr(kavrix, "_library", lambda: pytest.fail("the library was called "
                                                                "before the arguments were checked"))
    return rec


@pytest.mark.parametrize("method,argument,error,words", [
    ("mark", None, TypeError, "title must be a str, not NoneType"),
    ("mark", b"intro", TypeError, "title must be a str, not bytes"),
    ("mark", 3, TypeError, "title must be a str"),
    ("mark", "", ValueError, "title must not be empty"),
    ("mark", "a\0b", ValueError, "NUL"),
    ("mark", "\ud800", UnicodeEncodeError, "surrogate"),  # no UTF-8 for it
    ("save_replay", None, TypeError, "path must be str, bytes or os.PathLike"),
    ("save_replay", 5, TypeError, "path must be"),
    ("save_replay", "", ValueError, "path must not be empty"),
    ("save_replay", b"", ValueError, "path must not be empty"),
    ("save_replay", "a\0b.mp4", ValueError, "NUL"),
])
def test_control_arguments_are_checked_before_the_library(started, method, argument, error, words):
    with pytest.raises(error) as caught:
        getattr(started, method)(argument)
    assert words in str(caught.value)


def test_a_library_without_the_controls_raises_from_them(fake):
    rec = _start("r.mp4")
    for name, call in [("kavrix_pause", rec.pause), ("kavrix_resume", rec.resume),
                       ("kavrix_mark", lambda: rec.mark("a")),
                       ("kavrix_save_replay", lambda: rec.save_replay("s.mp4"))]:
        with pytest.raises(kavrix.KavrixError) as caught:
            call()
        assert (caught.value.function, caught.value.code) == (name, -1)
        assert "version 0.9.0" in caught.value.message
        assert "no recording controls" in caught.value.message
    assert rec.paused is False


@pytest.mark.parametrize("kwargs,options", [
    ({}, {}),                                      # the library's own default display
    ({"display": ":3"}, {"x_display": ":3"}),
    ({"display": ":3.1", "screen": 0}, {"x_display": ":3.1", "display": 0}),
    ({"display": 2}, {"display": 2}),              # a number is the screen, as for screenshot()
    ({"screen": Index(1), "region": [1, 2, 3, 4], "cursor": True},
     {"display": 1, "region": {"x": 1, "y": 2, "w": 3, "h": 4}, "cursor": True}),
    ({"cursor": False, "test_pattern": False, "monitor": None}, {}),
    ({"monitor": "DP-1", "window": 7, "test_pattern": True},
     {"test_pattern": True, "monitor": "DP-1", "window": 7}),
])
def test_grabber_options_text(fake, kwargs, options):
    # The fake refuses every grabber, so grab() keeps none and opens afresh.
    for call in (GRABBER, GRAB):
        with pytest.raises(kavrix.KavrixError) as caught:
            call(**kwargs)
        assert (caught.value.function, caught.value.code) == ("kavrix_grabber_open", -5)
        assert caught.value.message == "no X server answered (tried :0)"
    assert fake.calls == [(b"grabber", options)] * 2


@pytest.mark.parametrize("kwargs,options", [
    ({}, {}),
    ({"display": ":2"}, {"x_display": ":2"}),
    ({"display": 1}, {"display": 1}),
    ({"display": ":2", "screen": 1}, {"x_display": ":2", "display": 1}),
])
def test_windows_options_text(fake, kwargs, options):
    assert kavrix.windows(**kwargs) == []
    assert fake.calls == [(b"windows", options)]


def test_the_module_describes_itself():
    assert kavrix.__version__ == "1.0.0"
    for name in kavrix.__all__:
        obj = getattr(kavrix, name)
        assert obj.__doc__ and len(obj.__doc__.strip()) > 20, name
    for method in ("status", "stop", "pause", "resume", "mark", "save_replay", "paused",
                   "replay_mb"):
        assert getattr(kavrix.Recording, method).__doc__
    text = kavrix.__doc__
    assert "KAVRIX_LIBRARY" in text and "build/libkavrix.so.1" in text
