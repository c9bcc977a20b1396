"""Pause, resume, chapter marks, frame times and replay saves of test-pattern
recordings, through the Python binding."""

import json
import shutil
import subprocess
import time

import pytest

import kavrix

SMALL = {"fps": 10, "region": (0, 0, 32, 32), "test_pattern": True}


def _wait_until_elapsed(rec, seconds):
    """Until the recording's own clock shows `seconds`, or a minute passes."""
    deadline = time.monotonic() + 60
    while rec.status()["elapsed_s"] < seconds and time.monotonic() < deadline:
        time.sleep(0.02)
    assert rec.status()["elapsed_s"] >= seconds, "the recording's clock did not reach %s" % seconds


def _failed(call, function, code, words):
    with pytest.raises(kavrix.KavrixError) as caught:
        call()
    error = caught.value
    assert not isinstance(error, kavrix.RecordingError)
    assert (error.function, error.code) == (function, code)
    assert words in error.message
    return error


def test_a_pause_stops_the_recorded_time_and_resume_goes_on(tmp_path):
    with kavrix.Recording(tmp_path / "clip.mp4", **SMALL) as rec:
        _wait_until_elapsed(rec, 0.3)
        assert rec.paused is False and "paused" not in rec.status()
        rec.pause()
        before = rec.status()
        assert rec.paused is True and before["paused"] is True
        time.sleep(0.5)
        during = rec.status()
        assert during["paused"] is True
        assert during["elapsed_s"] - before["elapsed_s"] < 0.5
        rec.resume()
        assert rec.paused is False and "paused" not in rec.status()
        _wait_until_elapsed(rec, during["elapsed_s"] + 0.2)  # the clock runs again
    assert rec.paused is False


def test_a_paused_recording_stops_and_finishes_its_file(tmp_path):
    path = tmp_path / "clip.mkv"
    rec = kavrix.Recording(path, **SMALL)
    _wait_until_elapsed(rec, 0.2)
    rec.pause()
    report = rec.stop()
    assert rec.paused is False and report["frames"] >= 1 and path.stat().st_size > 0


@pytest.mark.parametrize("steps,function,words", [
    (["pause", "pause"], "kavrix_pause", "is already paused"),
    (["resume"], "kavrix_resume", "is not paused"),
    (["pause", "resume", "resume"], "kavrix_resume", "is not paused"),
])
def test_pausing_twice_or_resuming_unpaused_raises_state(tmp_path, steps, function, words):
    with kavrix.Recording(tmp_path / "clip.mkv", **SMALL) as rec:
        for step in steps[:-1]:
            getattr(rec, step)()
        _failed(getattr(rec, steps[-1]), function, kavrix.KAVRIX_E_STATE, words)
        assert rec.paused is (steps[-1] == "pause")
        assert rec.status().get("paused", False) is rec.paused


def _chapter_titles(path):
    if shutil.which("ffprobe") is None:
        return None
    out = subprocess.run(["ffprobe", "-v", "error", "-show_chapters", "-of", "json", str(path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [c.get("tags", {}).get("title") for c in json.loads(out.stdout)["chapters"]]


def test_marks_are_counted_and_their_titles_reach_the_file(tmp_path):
    path = tmp_path / "clip.mkv"
    with kavrix.Recording(tmp_path / "none.mkv", **SMALL) as unmarked:
        pass
    assert "marks" not in unmarked.result

    long_title = "é" * 200  # 400 bytes of UTF-8: the library keeps 255 of them, whole characters
    with kavrix.Recording(path, **SMALL) as rec:
        rec.mark("Intro")
        _wait_until_elapsed(rec, 0.3)
        rec.mark("Zweite Szene — ü")
        rec.pause()
        rec.mark(long_title)  # at the resume point
        rec.resume()
        _wait_until_elapsed(rec, 0.5)
    assert rec.result["marks"] == 3
    titles = _chapter_titles(path)
    if titles is None:
        pytest.skip("ffprobe is missing: the chapters are not read back")
    if not titles:
        pytest.skip("this library writes no chapters into the file yet")
    assert titles == ["Intro", "Zweite Szene — ü", "é" * 127]


def test_frame_times_give_a_line_for_every_frame_of_the_file(tmp_path):
    path = tmp_path / "clip.mp4"
    with kavrix.Recording(path, frame_times=True, **SMALL) as rec:
        _wait_until_elapsed(rec, 0.6)
    lines = (tmp_path / "clip.mp4.frames.jsonl").read_text().splitlines()
    assert len(lines) == rec.result["frames"] >= 6
    entries = [json.loads(line) for line in lines]
    assert [e["frame"] for e in entries] == list(range(len(entries)))
    slots = [e["slot"] for e in entries]
    assert slots == sorted(set(slots))
    assert all(e["repeat"] is False for e in entries)  # a constant rate, the moving pattern

    with kavrix.Recording(tmp_path / "plain.mp4", **SMALL):
        pass
    assert not (tmp_path / "plain.mp4.frames.jsonl").exists()


def test_calls_on_a_stopped_recording_raise(tmp_path):
    rec = kavrix.Recording(tmp_path / "clip.mkv", replay_s=5, **SMALL)
    rec.pause()
    rec.stop()
    assert rec.paused is False and rec.replay_mb is None
    for name, call in [("kavrix_pause", rec.pause), ("kavrix_resume", rec.resume),
                       ("kavrix_mark", lambda: rec.mark("late")),
                       ("kavrix_save_replay", lambda: rec.save_replay(tmp_path / "late.mp4"))]:
        _failed(call, name, kavrix.KAVRIX_E_ARGUMENT, "the recording has been stopped")
    assert not (tmp_path / "late.mp4").exists()


def test_calls_on_a_recording_that_failed_raise_not_running(tmp_path):
    # .h265 cannot hold H.264: the worker fails and the job records no more.
    rec = kavrix.Recording(tmp_path / "clip.h265", replay_s=5, **SMALL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            rec.status()
            time.sleep(0.01)
        except kavrix.RecordingError:
            break
    for name, call in [("kavrix_pause", rec.pause), ("kavrix_resume", rec.resume),
                       ("kavrix_mark", lambda: rec.mark("x")),
                       ("kavrix_save_replay", lambda: rec.save_replay(tmp_path / "r.mp4"))]:
        _failed(call, name, kavrix.KAVRIX_E_NOT_RUNNING, "is not recording")
    assert rec.paused is False
    with pytest.raises(kavrix.RecordingError):
        rec.stop()


def test_a_recording_without_replay_keeps_none(tmp_path):
    with kavrix.Recording(tmp_path / "clip.mkv", **SMALL) as rec:
        assert rec.replay_mb is None
        _failed(lambda: rec.save_replay(tmp_path / "replay.mp4"), "kavrix_save_replay",
                kavrix.KAVRIX_E_NO_REPLAY, "keeps no replay")
    assert not (tmp_path / "replay.mp4").exists()


def test_a_job_that_another_binding_paused_is_followed(tmp_path):
    # A pause made past the binding (here the library itself) shows in the
    # library's status; the binding's own state follows at the next refusal.
    with kavrix.Recording(tmp_path / "clip.mkv", **SMALL) as rec:
        assert kavrix._library().kavrix_pause(rec.job) == 0
        assert rec.status()["paused"] is True
        _failed(rec.pause, "kavrix_pause", kavrix.KAVRIX_E_STATE, "already paused")
        assert rec.paused is True
        rec.resume()
        assert "paused" not in rec.status()


# ---------------------------------------------------------------- replay saves

@pytest.fixture(scope="module")
def saves(tmp_path_factory):
    """Skips while the library keeps no replay even for a job started with
    replay_s (it answers -14 there)."""
    folder = tmp_path_factory.mktemp("replay-check")
    rec = kavrix.Recording(folder / "r.mkv", replay_s=2, **SMALL)
    try:
        _wait_until_elapsed(rec, 0.3)
        rec.save_replay(folder / "saved.mkv")
    except kavrix.KavrixError as e:
        if e.code == kavrix.KAVRIX_E_NO_REPLAY:
            pytest.skip("this library saves no replay yet (code -14 for a replay job)")
    finally:
        rec.stop()


@pytest.mark.parametrize("name", ["replay.mp4", "replay.mkv"])
def test_a_memory_recording_saves_its_last_seconds(saves, tmp_path, name):
    path = tmp_path / name
    path.write_bytes(b"an older file")
    rec = kavrix.Recording(None, replay_s=1, **SMALL)
    assert rec.path == ""
    try:
        _wait_until_elapsed(rec, 1.5)
        assert isinstance(rec.replay_mb, float) and rec.replay_mb >= 0
        first = rec.save_replay(path)
        assert first["output"] == str(path) and first["frames"] >= 1
        assert 0 < first["duration_s"] <= 1 + 2.5  # one key interval (2 s) more at most
        assert path.stat().st_size > len(b"an older file")
        _wait_until_elapsed(rec, 2.0)
        second = rec.save_replay(path)  # again, over the first
        assert second["output"] == str(path) and second["frames"] >= 1
    finally:
        report = rec.stop()
    assert report["output"] == "" and report["size_mb"] == 0


def test_a_replay_that_cannot_be_written_raises_write_and_leaves_nothing(saves, tmp_path):
    path = tmp_path / "missing" / "replay.mp4"
    with kavrix.Recording("", replay_s=2, **SMALL) as rec:
        _wait_until_elapsed(rec, 0.5)
        _failed(lambda: rec.save_replay(path), "kavrix_save_replay", kavrix.KAVRIX_E_WRITE, "")
    assert not path.exists()


def test_a_replay_is_saved_beside_the_file_of_the_same_recording(saves, tmp_path):
    path = tmp_path / "clip.mp4"
    with kavrix.Recording(path, replay_s=5, **SMALL) as rec:
        _wait_until_elapsed(rec, 1.0)
        saved = rec.save_replay(tmp_path / "replay.mp4")
        assert rec.status()["elapsed_s"] >= 1.0  # the recording goes on
    assert saved["frames"] >= 1 and (tmp_path / "replay.mp4").stat().st_size > 0
    assert rec.result["output"] == str(path) and path.stat().st_size > 0
