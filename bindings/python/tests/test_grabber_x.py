"""Grabbers, the window list and the one-shot grab() on a private Xvfb
server, whose pictures a client of the test's own paints (Xlib through
ctypes). The painter's connection stays open for the whole module: the
server would reset when its last client leaves."""

import ctypes
import ctypes.util
import os

import pytest

import kavrix
from x_servers import Xvfb

numpy = pytest.importorskip("numpy")

WIDTH, HEIGHT = 640, 480
BACKGROUND = (0x10, 0x20, 0x30)
# (x, y, w, h, (r, g, b)) painted over the background
BARS = [(0, 0, 160, 480, (0xF0, 0x40, 0x08)), (160, 0, 160, 480, (0x18, 0xC8, 0x60)),
        (320, 0, 160, 480, (0x70, 0x08, 0xE4)), (100, 200, 300, 50, (0xFF, 0xFF, 0x01))]


def picture(bars=BARS):
    """The screen's RGB pixels once `bars` are painted: (HEIGHT, WIDTH, 3)."""
    rgb = numpy.empty((HEIGHT, WIDTH, 3), numpy.uint8)
    rgb[:, :] = BACKGROUND
    for x, y, w, h, colour in bars:
        rgb[y:y + h, x:x + w] = colour
    return rgb


class Painter:
    """A connection that paints the root and makes windows; every call is
    synchronised before it returns."""

    def __init__(self, name):
        p, ul, i, u, s = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_char_p
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        for fn, restype, argtypes in [
                ("XOpenDisplay", p, [s]), ("XCloseDisplay", i, [p]),
                ("XDefaultRootWindow", ul, [p]), ("XSync", i, [p, i]),
                ("XCreateGC", p, [p, ul, ul, p]), ("XFreeGC", i, [p, p]),
                ("XSetForeground", i, [p, p, ul]),
                ("XFillRectangle", i, [p, ul, p, i, i, u, u]),
                ("XCreateSimpleWindow", ul, [p, ul, i, i, u, u, u, ul, ul]),
                ("XStoreName", i, [p, ul, s]), ("XMapRaised", i, [p, ul]),
                ("XDestroyWindow", i, [p, ul]), ("XResizeWindow", i, [p, ul, u, u])]:
            getattr(self.x, fn).restype = restype
            getattr(self.x, fn).argtypes = argtypes
        self.d = self.x.XOpenDisplay(name.encode())
        assert self.d, "cannot connect to " + name
        self.root = self.x.XDefaultRootWindow(self.d)

    def close(self):
        self.x.XCloseDisplay(self.d)

    def fill(self, bars):
        gc = self.x.XCreateGC(self.d, self.root, 0, None)
        for x, y, w, h, (r, g, b) in bars:
            self.x.XSetForeground(self.d, gc, r << 16 | g << 8 | b)
            self.x.XFillRectangle(self.d, self.root, gc, x, y, w, h)
        self.x.XFreeGC(self.d, gc)
        self.x.XSync(self.d, 0)

    def paint(self, bars=BARS):
        """The background, then `bars` over it."""
        self.fill([(0, 0, WIDTH, HEIGHT, BACKGROUND)] + list(bars))

    def window(self, x, y, w, h, title):
        wid = self.x.XCreateSimpleWindow(self.d, self.root, x, y, w, h, 0, 0, 0x00FF00)
        self.x.XStoreName(self.d, wid, title.encode())
        self.x.XMapRaised(self.d, wid)
        self.x.XSync(self.d, 0)
        return wid

    def resize(self, wid, w, h):
        self.x.XResizeWindow(self.d, wid, w, h)
        self.x.XSync(self.d, 0)

    def destroy(self, wid):
        self.x.XDestroyWindow(self.d, wid)
        self.x.XSync(self.d, 0)


def _set_display(name):
    old = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = name
    return old


def _restore_display(old):
    if old is None:
        os.environ.pop("DISPLAY", None)
    else:
        os.environ["DISPLAY"] = old


@pytest.fixture(scope="module")
def server():
    with Xvfb(screens=[(WIDTH, HEIGHT), (320, 240)]) as xvfb:
        painter = Painter(xvfb.name)
        old = _set_display(xvfb.name)
        try:
            yield xvfb, painter
        finally:
            _restore_display(old)
            painter.close()


@pytest.fixture
def painter(server):
    server[1].paint()
    return server[1]


def as_rgb(image, lent=False):
    """The image's pixels as RGB, whatever its order, and a check of its
    alpha: 255, but for a lent BGRA frame, which holds the fourth byte as
    the server gave it."""
    array = image.array
    assert array.shape == (image.height, image.width, 3 if image.order == "rgb" else 4)
    if image.order == "rgba" or (image.order == "bgra" and not lent):
        assert (array[:, :, 3] == 255).all()
    return {"bgra": array[:, :, 2::-1], "rgba": array[:, :, :3], "rgb": array}[image.order]


REGION = (90, 190, 250, 80)  # across three bars and the yellow one


@pytest.mark.parametrize("order", ["bgra", "rgba", "rgb"])
@pytest.mark.parametrize("copy", [False, True])
def test_grab_gives_the_painted_pixels(painter, order, copy):
    x, y, w, h = REGION
    want = picture()[y:y + h, x:x + w]
    with kavrix.Grabber(region=REGION) as grabber:
        for _ in range(2):  # the first grab, and one of an unchanged source
            image = grabber.grab(order=order, copy=copy)
            assert (image.width, image.height, image.x, image.y) == (w, h, x, y)
            assert (image.order, image.source) == (order, "x11")
            assert numpy.array_equal(as_rgb(image, lent=not copy), want)
            assert image.array.flags.writeable == copy
            # pixels: the same bytes, rows `stride` apart
            channels = 3 if order == "rgb" else 4
            rows = numpy.frombuffer(image.pixels, numpy.uint8)
            assert len(rows) >= image.stride * (h - 1) + w * channels
            last = rows[image.stride * (h - 1):image.stride * (h - 1) + w * channels]
            assert numpy.array_equal(last.reshape(w, channels), image.array[h - 1])


def test_a_screen_and_a_display_name(server):
    xvfb, painter = server
    painter.paint()
    for kwargs in ({"screen": 1}, {"display": 1}, {"display": xvfb.name + ".1"},
                   {"display": xvfb.name, "screen": 1}):
        with kavrix.Grabber(**kwargs) as grabber:
            assert grabber.info()["width"] == 320, kwargs
    with kavrix.Grabber(display=xvfb.name) as grabber:
        assert numpy.array_equal(as_rgb(grabber.grab(order="rgba")), picture())


def test_a_view_shows_the_latest_grab_and_a_copy_keeps_its_own(painter):
    moved = [(0, 0, 640, 480, (0x01, 0x02, 0x03))]
    with kavrix.Grabber(region=(0, 0, 64, 64)) as grabber:
        view = grabber.grab().array
        kept = grabber.grab(copy=True).array
        painter.paint(moved)
        assert grabber.wait_for_change(30)
        grabber.grab()
        # the earlier view is of the grabber's memory: it shows the new grab
        assert (view[:, :, 2::-1] == (0x01, 0x02, 0x03)).all()
        assert (kept[:, :, 2::-1] == (0xF0, 0x40, 0x08)).all()
        kept[0, 0] = 0  # the copy is the caller's own


def test_changes_after_a_paint_and_a_time_out_without_one(painter):
    with kavrix.Grabber() as grabber:
        assert grabber.info()["damage"] is True
        first = grabber.grab()
        assert (first.changed, first.sequence, first.rects) == (True, 1, [(0, 0, WIDTH, HEIGHT)])
        assert grabber.changed() is False
        assert grabber.wait_for_change(0.05) is False
        assert grabber.wait_for_change(0) is False
        same = grabber.grab()
        assert (same.changed, same.sequence, same.rects) == (False, 2, [])
        reads = grabber.info()["reads"]
        assert grabber.grab(always=True).sequence == 3
        assert grabber.info()["reads"] == reads + 1  # always=True reads an unchanged source

        bars = [(200, 100, 30, 20, (0x99, 0x88, 0x77))]
        painter.paint([])  # the background alone, then a small rectangle on it
        grabber.grab()
        painter.fill(bars)
        assert grabber.wait_for_change(30) is True
        assert grabber.changed() is True
        image = grabber.grab()
        assert image.changed is True and image.rects == grabber.changes()
        # the rectangles cover the painted one, and no more than its rows
        covered = numpy.zeros((HEIGHT, WIDTH), bool)
        for x, y, w, h in image.rects:
            covered[y:y + h, x:x + w] = True
        assert covered[100:120, 200:230].all() and not covered[:100].any()
        assert numpy.array_equal(as_rgb(image, lent=True), picture(bars))


def test_a_window_and_a_window_that_goes(server):
    _, painter = server
    wid = painter.window(30, 40, 120, 90, "kavrix grabber test")
    try:
        listed = [w for w in kavrix.windows() if w["id"] == wid]
        assert len(listed) == 1
        window = listed[0]
        assert window["title"] == "kavrix grabber test"
        assert (window["x"], window["y"], window["width"], window["height"]) == (30, 40, 120, 90)
        assert window["pid"] == 0 and window["class"] == ""  # none set
        assert window["mapped"] is True
        assert any(w["id"] == wid for w in kavrix.windows(display=server[0].name, screen=0))
        assert all(w["id"] != wid for w in kavrix.windows(screen=1))
        grabber = kavrix.Grabber(window=wid)
        image = grabber.grab(order="rgb")
        assert (image.width, image.height, image.resized) == (120, 90, False)
        assert (image.array == (0, 0xFF, 0)).all()
        painter.resize(wid, 200, 150)  # larger: the copy's first buffer is too small
        image = grabber.grab(order="rgb", copy=True)  # the next grab follows the new size
        assert (image.width, image.height, image.resized) == (200, 150, True)
        assert image.rects == [(0, 0, 200, 150)] and (image.array == (0, 0xFF, 0)).all()
        assert grabber.grab(copy=True).array.shape == (150, 200, 4)
    finally:
        painter.destroy(wid)
    with grabber, pytest.raises(kavrix.KavrixError) as caught:
        grabber.grab()
    assert caught.value.code == -2
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.Grabber(window=wid)
    assert caught.value.code == -2


def test_a_child_after_fork_leaves_the_parents_grabber_alone(painter):
    grabber = kavrix.Grabber(region=(0, 0, 16, 16))
    grabber.grab()
    kavrix.grab(region=(0, 0, 4, 4))  # and one that grab() keeps
    kept = dict(kavrix._shot_cache())
    pid = os.fork()
    if pid == 0:
        code = 1  # the parent's grabber served the child
        try:
            try:
                grabber.grab()
            except kavrix.KavrixError as caught:
                code = 0 if caught.code == -10 else 2
            grabber.close()  # in the child the library only forgets the handle
            if kavrix.grab(region=(0, 0, 4, 4)).width != 4:
                code = 3
            if not set(kavrix._shot_cache().values()).isdisjoint(kept.values()):
                code = 5  # the child's grab() did not open a grabber of its own
        except BaseException:  # any failure is the child's answer
            code = 4
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    image = grabber.grab(always=True, copy=True)
    assert image.source == "x11" and numpy.array_equal(as_rgb(image), picture()[:16, :16])
    grabber.close()
    assert kavrix.grab(region=(0, 0, 4, 4)).width == 4
    assert kavrix._shot_cache() == kept


def test_one_shot_grab_keeps_a_grabber_for_its_arguments(painter):
    region = (150, 190, 20, 20)
    x, y, w, h = region
    want = numpy.dstack([picture()[y:y + h, x:x + w], numpy.full((h, w), 255, numpy.uint8)])
    first = kavrix.grab(region=region)
    assert isinstance(first.pixels, bytes) and first.stride == w * 4 and first.order == "rgba"
    assert first.pixels == want.tobytes()
    kept = dict(kavrix._shot_cache())
    assert kavrix.grab(region=region).pixels == want.tobytes()
    assert kavrix._shot_cache() == kept  # the same grabber again
    # another DISPLAY is another server: the grabber of the old one is not used
    old = _set_display(":0.0")
    try:
        with pytest.raises(kavrix.KavrixError) as caught:
            kavrix.grab(region=region)
        assert caught.value.code == -5
    finally:
        _restore_display(old)


def test_a_lost_server_fails_grabs_and_one_shot_grab_opens_anew():
    xvfb = Xvfb()
    name = xvfb.name
    painter = Painter(name)
    try:
        painter.paint()
        grabber = kavrix.Grabber(display=name)
        assert kavrix.grab(display=name).source == "x11"
    finally:
        painter.close()
        xvfb.stop()
    with pytest.raises(kavrix.KavrixError) as caught:
        grabber.grab(always=True)
    assert caught.value.code == -6
    grabber.close()
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.grab(display=name)
    assert caught.value.code in (-5, -6)
    with Xvfb() as again:
        if again.name != name:
            pytest.skip("the new server took another display number")
        painter = Painter(name)
        try:
            painter.paint()
            image = kavrix.grab(display=name)
            assert image.source == "x11" and image.width == WIDTH
        finally:
            painter.close()
