"""Grabbers with no X server: the refusal without the test pattern, and on
the pattern the orders, the arguments, the pacing of frames(), the closed
grabber, the lent memory's lifetime and fork()."""

import ctypes
import gc
import os
import threading
import time

import pytest

import kavrix
from x_servers import HEADLESS_REFUSAL, x_server_that_answers


@pytest.fixture(autouse=True, scope="module")
def headless():
    found = x_server_that_answers()
    if found:
        pytest.fail(HEADLESS_REFUSAL.format(found))


@pytest.fixture
def grabber():
    with kavrix.Grabber(test_pattern=True, region=(10, 20, 33, 17)) as opened:
        yield opened


def library_state(handle):
    """kavrix_grabber_info's code for a grabber number: 0 while it is open
    in the library, KAVRIX_E_CLOSED (-8) once closed."""
    out = ctypes.c_char_p()
    return kavrix._library().kavrix_grabber_info(handle, ctypes.byref(out))


def test_without_the_pattern_no_server_is_an_error():
    for call in (kavrix.Grabber, lambda: kavrix.Grabber(region=(0, 0, 8, 8)), kavrix.grab,
                 lambda: kavrix.grab(window=0x2000FF)):
        with pytest.raises(kavrix.KavrixError) as caught:
            call()
        assert (caught.value.function, caught.value.code) == ("kavrix_grabber_open", -5)
        assert "no X server answered" in caught.value.message
    with pytest.raises(kavrix.KavrixError) as caught:
        kavrix.windows()
    assert (caught.value.function, caught.value.code) == ("kavrix_windows", -5)


def pattern_rgb(image):
    """The test pattern's RGB pixels of an image: frame n = sequence - 1 has
    red 7n, green 3n + y, blue 5n + x (mod 256), x and y in the region."""
    numpy = pytest.importorskip("numpy")
    n = image.sequence - 1
    ys, xs = numpy.mgrid[0:image.height, 0:image.width]
    return numpy.dstack([numpy.full(ys.shape, 7 * n), 3 * n + ys, 5 * n + xs]).astype(numpy.uint8)


@pytest.mark.parametrize("copy", [False, True])
def test_the_pattern_in_each_order(grabber, copy):
    numpy = pytest.importorskip("numpy")
    for sequence, (order, channels) in enumerate([("bgra", 4), ("rgba", 4), ("rgb", 3)], 1):
        image = grabber.grab(order=order, copy=copy)
        assert (image.width, image.height, image.order, image.source) == (33, 17, order, "pattern")
        assert (image.sequence, image.changed, image.rects) == (sequence, True, [(0, 0, 33, 17)])
        assert image.stride >= 33 * channels
        array = image.array
        assert array.shape == (17, 33, channels) and array.flags.writeable == copy
        rgb = {"bgra": array[:, :, 2::-1], "rgba": array[:, :, :3], "rgb": array}[order]
        assert numpy.array_equal(rgb, pattern_rgb(image))
        if channels == 4:
            assert (array[:, :, 3] == 255).all()
        # pixels: the same bytes, rows `stride` apart
        row = bytes(image.pixels[image.stride * 16:image.stride * 16 + 33 * channels])
        assert row == array[16].tobytes()


def test_the_image_without_numpy_and_through_pillow(grabber, monkeypatch):
    numpy = pytest.importorskip("numpy")
    try:
        import PIL  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match="python3-pil"):
            grabber.grab().to_pil()
    else:
        for order in ("bgra", "rgba", "rgb"):
            image = grabber.grab(order=order)
            picture = image.to_pil()
            assert (picture.mode, picture.size) == ("RGB" if order == "rgb" else "RGBA", (33, 17))
            got = numpy.asarray(picture)
            assert numpy.array_equal(got[:, :, :3], pattern_rgb(image))
            assert order == "rgb" or (got[:, :, 3] == 255).all()
    monkeypatch.setattr(kavrix, "_numpy_module", False)  # as if numpy were not installed
    with kavrix.Grabber(test_pattern=True, region=(10, 20, 33, 17)) as bare_grabber:
        for copy in (False, True):
            bare = bare_grabber.grab(copy=copy, order="rgb")
            assert len(bare.pixels) >= bare.stride * 16 + 33 * 3 and bare.pixels.readonly
            rows = b"".join(bytes(bare.pixels[y * bare.stride:y * bare.stride + 99])
                            for y in range(17))
            assert rows == pattern_rgb(bare).tobytes()
            with pytest.raises(ImportError, match="needs numpy"):
                bare.array


@pytest.mark.parametrize("call,error,words", [
    (lambda g: g.grab(order="argb"), ValueError, "order must be 'bgra', 'rgba' or 'rgb'"),
    (lambda g: g.grab(order=1), TypeError, "order must be"),
    (lambda g: g.grab(order="RGBA"), ValueError, "order"),
    (lambda g: g.grab(copy=1), TypeError, "copy must be True or False"),
    (lambda g: g.grab(always="yes"), TypeError, "always must be True or False"),
    (lambda g: g.grab(False), TypeError, "positional"),
    (lambda g: g.frames(0), ValueError, "fps must be above 0"),
    (lambda g: g.frames(float("nan")), ValueError, "fps"),
    (lambda g: g.frames("30"), TypeError, "fps must be a number"),
    (lambda g: g.frames(30, order="yuv"), ValueError, "order"),
    (lambda g: g.frames(30, copy=None), TypeError, "copy"),
    (lambda g: g.wait_for_change(-1), ValueError, "timeout must be 0 or more"),
    (lambda g: g.wait_for_change(float("nan")), ValueError, "timeout"),
    (lambda g: g.wait_for_change("1"), TypeError, "timeout must be a number"),
])
def test_bad_arguments(grabber, call, error, words):
    with pytest.raises(error, match=words):
        call(grabber)
    assert grabber.grab().width == 33  # still usable


def test_a_closed_grabber(grabber):
    frames = grabber.frames(100)
    next(frames)
    grabber.close()
    grabber.close()  # again: nothing
    assert grabber.closed
    for call in (grabber.grab, lambda: grabber.grab(copy=True), grabber.changed,
                 grabber.wait_for_change, grabber.changes, grabber.info):
        with pytest.raises(ValueError, match="grabber is closed"):
            call()
    assert list(frames) == []  # the iterator ends with the grabber
    with kavrix.Grabber(test_pattern=True) as moving:  # the pattern moves at every grab
        assert moving.changed() is True and moving.wait_for_change() is True


def test_lent_memory_lives_as_long_as_a_view_of_it():
    grabber = kavrix.Grabber(test_pattern=True, region=(0, 0, 64, 32))
    handle = grabber.handle
    image = grabber.grab()
    array, pixels = image.array, image.pixels
    expected = array.copy()
    del image
    grabber.close()
    # closed for the caller, but the memory under the views is still there
    assert library_state(handle) == 0
    assert (array == expected).all() and bytes(pixels[:256]) == expected[0].tobytes()
    del array
    gc.collect()
    assert library_state(handle) == 0  # the memoryview still holds it
    del pixels
    gc.collect()
    assert library_state(handle) == -8
    # with no view left, close() closes at once; so does dropping the grabber
    for ending in ("close", "drop"):
        grabber = kavrix.Grabber(test_pattern=True)
        handle = grabber.handle
        grabber.grab(copy=True)
        if ending == "close":
            grabber.close()
        else:
            del grabber
            gc.collect()
        assert library_state(handle) == -8, ending


def test_frames_are_paced_and_a_slow_consumer_misses_slots(grabber):
    fps = 50.0
    frames = grabber.frames(fps)
    started = time.monotonic()
    got = [next(frames) for _ in range(6)]
    # five slots after the first frame: at least five periods went by
    assert time.monotonic() - started >= 5 / fps - 0.002
    assert [image.sequence for image in got] == list(range(1, 7))
    missed = frames.missed
    time.sleep(10 / fps)  # the consumer is away for ten slots
    image = next(frames)
    assert image.sequence == 7  # the frame comes at once, the slots passed are skipped
    assert frames.missed >= missed + 8
    # back in step: the next frame waits for its slot again
    before = time.monotonic()
    next(frames)
    next(frames)
    assert time.monotonic() - before >= 1 / fps - 0.002


def _in_child(job):
    """Runs job() in a forked child; its return value (a short text)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        answer = "?"
        try:
            answer = job()
        except BaseException as caught:  # everything is the answer
            answer = "raised %r" % (caught,)
        finally:
            os.write(write_end, answer.encode())
            os._exit(0)
    os.close(write_end)
    answer = os.read(read_end, 4096).decode()
    os.close(read_end)
    os.waitpid(pid, 0)
    return answer


def test_after_fork_a_child_is_refused_the_parents_grabber():
    parent_grabber = kavrix.Grabber(test_pattern=True)

    def child():
        image = kavrix.grab(region=(0, 0, 3, 3), test_pattern=True)
        try:
            parent_grabber.grab()
        except kavrix.KavrixError as caught:
            return "%d %d" % (image.width, caught.code)
        return "the parent's grabber served"

    assert _in_child(child) == "3 -10"
    assert parent_grabber.grab().width == 1920
    parent_grabber.close()


def test_threads_share_a_grabber_one_call_at_a_time_and_own_theirs():
    shared = kavrix.Grabber(test_pattern=True, region=(0, 0, 64, 64))
    sequences, own_ok, failures = [], [], []

    def work():
        try:
            with kavrix.Grabber(test_pattern=True, region=(0, 0, 8, 8)) as own:
                own_ok.append([own.grab().sequence for _ in range(30)] == list(range(1, 31)))
            for _ in range(30):
                sequences.append(shared.grab(copy=True).sequence)
        except Exception as caught:  # reported below, from the test's thread
            failures.append(caught)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and own_ok == [True] * 4
    assert sorted(sequences) == list(range(1, 121))  # each grab of the shared one counted once
    shared.close()


def test_info_and_changes(grabber):
    info = grabber.info()
    assert (info["width"], info["height"], info["method"]) == (33, 17, "pattern")
    assert info["damage"] is False and info["grabs"] == 0
    grabber.grab()
    assert grabber.changes() == [(0, 0, 33, 17)]
    assert grabber.info()["grabs"] == 1
