"""The habits that users of scrot, maim and ffmpeg bring to the kavrix program:
time-stamped names and name fields, -n, -q, q as a line on a pipe, ffmpeg's
forms of -t, suggestions for a mistyped option, shell completion. The
captures are of the test pattern."""

import datetime
import json
import os
import pty
import re
import shutil
import subprocess
import time

import pytest

from program_support import (PROGRAM, png_size, run, run_with_stderr_on_a_terminal,
                             wait_for_file)

COMPLETION_DIR = os.environ.get(
    "KAVRIX_COMPLETION_DIR", os.path.join(os.path.dirname(__file__), "..", "completion"))
STAMP = r"kavrix-(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"
SMALL = ["--test-pattern", "--region", "10x6+0+0"]


@pytest.mark.parametrize("command", [["shot"], ["record", "-t", "0.3", "-r", "10"]])
def test_no_clobber_keeps_a_file_made_during_the_delay(tmp_path, command):
    # The name is free when the program looks, and another program takes it
    # while --delay runs: it stays that program's.
    extension = ".png" if command[0] == "shot" else ".mp4"
    name = "late" + extension
    proc = subprocess.Popen([PROGRAM, *command, name, *SMALL, "-n", "--delay", "1.5"],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)
    time.sleep(0.5)
    (tmp_path / name).write_text("keep me")
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 1, stderr
    assert "exists already" in stderr
    assert (tmp_path / name).read_text() == "keep me"
    assert os.listdir(tmp_path) == [name]


def run_in(folder, *args, stdin=subprocess.DEVNULL, timeout=120):
    return subprocess.run([PROGRAM, *args], cwd=folder, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=stdin, text=True, timeout=timeout)


def stamp_time(name):
    found = re.fullmatch(STAMP + r"\.\w+", name)
    assert found, name
    return datetime.datetime.strptime(found.group(1), "%Y-%m-%d_%H-%M-%S")


@pytest.mark.parametrize("args,extension,delay", [
    (["shot"], ".png", 0),
    (["record", "-t", "0.3", "-r", "10"], ".mp4", 0),
    # The time is the capture's, after the delay.
    (["shot", "--delay", "1.2"], ".png", 1),
    (["record", "-t", "0.3", "-r", "10", "--delay", "1.2"], ".mp4", 1),
])
def test_no_file_gives_a_time_stamped_name_in_the_current_folder(tmp_path, args, extension,
                                                                 delay):
    before = datetime.datetime.now().replace(microsecond=0)
    out = run_in(tmp_path, *args, *SMALL)
    after = datetime.datetime.now()
    assert out.returncode == 0, out.stderr
    [made] = os.listdir(tmp_path)
    assert made.endswith(extension)
    assert before + datetime.timedelta(seconds=delay) <= stamp_time(made) <= after
    # The summary names it; so does the --json report, in its output key.
    assert out.stdout.startswith(made + ": ")
    (tmp_path / made).unlink()
    out = run_in(tmp_path, *args, *SMALL, "--json")
    assert out.returncode == 0, out.stderr
    [made] = os.listdir(tmp_path)
    assert json.loads(out.stdout)["output"] == made


@pytest.mark.parametrize("template,expected", [
    ("s_$wx$h.png", "s_10x6.png"),
    ("%Y%m%d-$h.png", "{day}-6.png"),
    # Escapes, and $ or % that start no field.
    ("cost$$w_100%%.png", "cost$w_100%.png"),
    ("a$x%q$.png", "a$x%q$.png"),
    # A field never makes a folder, and nothing of the name runs or matches.
    ("%D.png", "{slashless}.png"),
    ("$(touch ran)*;$w`id`.png", "$(touch ran)*;10`id`.png"),
])
def test_fields_of_the_name_are_filled_in_at_the_capture(tmp_path, template, expected):
    for command in (["shot"], ["record", "-t", "0.3", "-r", "10"]):
        name = template if command[0] == "shot" else template[:-4] + ".mkv"
        now = datetime.datetime.now()
        out = run_in(tmp_path, *command, name, *SMALL, "--json")
        assert out.returncode == 0, out.stderr
        made = os.listdir(tmp_path)
        # The day may turn during the capture.
        wanted = {expected.format(day=day.strftime("%Y%m%d"),
                                  slashless=day.strftime("%m-%d-%y"))
                  for day in (now, datetime.datetime.now())}
        if command[0] == "record":
            wanted = {w[:-4] + ".mkv" for w in wanted}
        assert len(made) == 1 and made[0] in wanted, made
        assert json.loads(out.stdout)["output"] == made[0]
        if command[0] == "shot":
            assert png_size(tmp_path / made[0]) == (10, 6)
        (tmp_path / made[0]).unlink()


def test_standard_output_stays_standard_output(tmp_path):
    out = subprocess.run([PROGRAM, "shot", "-", *SMALL], cwd=tmp_path, capture_output=True,
                         stdin=subprocess.DEVNULL, timeout=60)
    assert out.returncode == 0 and out.stdout[:8] == b"\x89PNG\r\n\x1a\n"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("command", [["shot"], ["record", "-t", "0.3", "-r", "10"]])
def test_no_clobber_refuses_an_existing_file_before_capturing(tmp_path, command):
    extension = ".png" if command[0] == "shot" else ".mp4"
    for flag in ("-n", "--no-clobber"):
        for given, existing in (("old" + extension, "old" + extension),
                                # Checked under the name the fields give.
                                ("old_$w" + extension, "old_10" + extension)):
            (tmp_path / existing).write_text("keep me")
            out = run_in(tmp_path, *command, given, *SMALL, flag)
            assert out.returncode == 1, out.stderr
            assert out.stderr == ("kavrix: '%s' exists already; -n (--no-clobber) leaves it "
                                  "as it is\n" % existing)
            assert out.stdout == ""
            assert os.listdir(tmp_path) == [existing]
            assert (tmp_path / existing).read_text() == "keep me"
            (tmp_path / existing).unlink()
    # A new name is written all the same; without -n an existing file is
    # replaced.
    out = run_in(tmp_path, *command, "new" + extension, *SMALL, "-n")
    assert out.returncode == 0, out.stderr
    out = run_in(tmp_path, *command, "new" + extension, *SMALL)
    assert out.returncode == 0, out.stderr
    assert os.listdir(tmp_path) == ["new" + extension]




@pytest.mark.parametrize("flag", ["-q", "--quiet"])
def test_quiet_prints_nothing_on_success_and_still_the_errors(tmp_path, flag):
    for args in (["shot", "a.png"], ["record", "a.mkv", "-t", "0.5", "-r", "10"]):
        status, stdout, shown = run_with_stderr_on_a_terminal([*args, *SMALL, flag], tmp_path)
        assert (status, stdout, shown) == (0, "", "")
        assert (tmp_path / args[1]).stat().st_size > 0
        # --json's report is asked for by name: it still comes.
        out = run_in(tmp_path, *args, *SMALL, flag, "--json")
        assert out.returncode == 0 and out.stderr == ""
        assert json.loads(out.stdout)["output"] == args[1]
        out = run_in(tmp_path, args[0], "missing/" + args[1], *args[2:], *SMALL, flag)
        assert out.returncode == 1
        assert out.stderr.startswith("kavrix: cannot write 'missing/") and out.stdout == ""


def test_a_q_line_on_a_pipe_stops_the_recording_and_its_end_does_not(tmp_path):
    path = tmp_path / "clip.mp4"
    proc = subprocess.Popen([PROGRAM, "record", str(path), "-r", "10", "--json", *SMALL],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for_file(path, proc), "the recording never started writing"
        # Lines that are no command go by; blanks and a carriage return are fine.
        proc.stdin.write("quit\nqq\n")
        proc.stdin.flush()
        time.sleep(0.3)
        assert proc.poll() is None
        proc.stdin.write("  q \r\n")
        proc.stdin.flush()
        # Stopped by the line, not by the end of the input.
        proc.wait(timeout=120)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, stderr
    assert json.loads(stdout)["frames"] >= 1
    assert stderr == ""

    # The end of the input (here at once) leaves the recording to its duration.
    out = subprocess.run([PROGRAM, "record", str(path), "-t", "1.5", "-r", "10", "--json",
                          *SMALL], input="", capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["duration_s"] >= 1.4


@pytest.mark.parametrize("duration,seconds", [("0:01", 1.0), ("00:00:00.8", 0.8),
                                              ("800ms", 0.8), ("0.8s", 0.8)])
def test_record_takes_ffmpeg_forms_of_the_duration(tmp_path, duration, seconds):
    out = run_in(tmp_path, "record", "clip.mp4", "-t", duration, "-r", "10", "--json", *SMALL)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["duration_s"] == pytest.approx(seconds, abs=0.15)


@pytest.mark.parametrize("args,says", [
    (["shot", "--regoin", "1,1,2,2"], "unknown option '--regoin'; did you mean --region?"),
    (["shot", "--test-patern"], "unknown option '--test-patern'; did you mean --test-pattern?"),
    (["record", "--fsp=3"], "unknown option '--fsp'; did you mean --fps?"),
    (["record", "--no-clober"], "unknown option '--no-clober'; did you mean --no-clobber?"),
    (["probe", "--jsno"], "unknown option '--jsno'; did you mean --json?"),
    (["shot", "--frobnicate"], "unknown option '--frobnicate'"),
    (["record", "-t", "1m3"], "duration '1m3' is not a time"),
    (["record", "-t", "1:5"], "duration '1:5' is not a time"),
    (["record", "-t", "0:00"], "duration '0:00' is not a time"),
])
def test_usage_errors_exit_2_with_a_suggestion_where_one_is_close(tmp_path, args, says):
    out = run_in(tmp_path, *args)
    assert out.returncode == 2
    first, hint = out.stderr.splitlines()
    assert first.startswith("kavrix: ") and says in first, first
    if "unknown option" in says:
        assert first.endswith(says)
    assert hint == "Try 'kavrix %s --help' for more information." % args[0]
    assert os.listdir(tmp_path) == []


def test_shot_to_a_terminal_is_a_usage_error(tmp_path):
    master, slave = pty.openpty()
    try:
        out = subprocess.run([PROGRAM, "shot", "-", *SMALL], stdout=slave,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                             cwd=tmp_path, timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    assert out.returncode == 2
    first, hint = out.stderr.splitlines()
    assert first.startswith("kavrix: refusing to write a PNG to the terminal; redirect")
    assert hint == "Try 'kavrix shot --help' for more information."


# Completion

def complete(*words, cwd=None):
    """What the bash completion offers for the last of `words`."""
    words = ["kavrix", *words]
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; _kavrix; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash",
                          os.path.join(COMPLETION_DIR, "kavrix.bash"), *words],
                         capture_output=True, text=True, cwd=cwd, timeout=60)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    return sorted(line for line in out.stdout.splitlines() if line)


def help_options(*command):
    """The options a --help lists, as typed: --region, -r, ..."""
    out = run(*command, "--help")
    assert out.returncode == 0
    names = set()
    for line in out.stdout.splitlines():
        found = re.match(r"\s+((?:-\w, ?)?--?[\w-]+)", line)
        if found:
            names.update(n.strip() for n in found.group(1).split(","))
    assert "--help" in names
    return names


@pytest.mark.parametrize("command", [[], ["probe"], ["windows"], ["shot"], ["record"]])
def test_bash_completion_offers_every_option_the_help_lists(command):
    offered = set(complete(*command, "-"))
    missing = help_options(*command) - offered
    assert not missing, "--help lists options the completion does not offer"
    assert all(word.startswith("-") for word in offered)


def test_bash_completion_of_commands_values_and_files(tmp_path):
    (tmp_path / "clip.mp4").write_text("")
    (tmp_path / "clips").mkdir()
    assert complete("") == ["probe", "record", "shot", "windows"]
    assert complete("re") == ["record"]
    assert complete("record", "--re") == ["--region", "--replay", "--replay-dir"]
    assert complete("record", "clip.mp4", "--audio", "") == ["both", "mic", "none", "silent",
                                                            "system"]
    assert complete("record", "--audio", "s") == ["silent", "system"]
    assert complete("shot", "cl", cwd=tmp_path) == ["clip.mp4", "clips"]
    assert complete("record", "--replay-dir", "cl", cwd=tmp_path) == ["clips"]
    # A value that is no file name is not offered one.
    assert complete("record", "--region", "", cwd=tmp_path) == []
    assert complete("record", "-t", "", cwd=tmp_path) == []


ZSH_SESSION = r"""
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D; kavrix() { :; }; echo READY\$((1))"
zpty -r z out '*READY1*'
shift
n=1
while (( $# >= 2 )); do
  # What a Tab after the line offers, up to the last word looked for.
  zpty -w -n z "$1"$'\t'
  zpty -r z out "*$2*"
  print -r -- "== $1"; print -r -- "$out"
  (( n++ ))
  zpty -w -n z $'\C-u'
  zpty -w z "echo DONE\$(($n))"
  zpty -r z out "*DONE$n*"
  shift 2
done
zpty -d z
"""


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
def test_zsh_completion_is_valid_zsh_and_offers_commands_options_and_values(tmp_path):
    out = subprocess.run(["zsh", "-n", os.path.join(COMPLETION_DIR, "_kavrix")],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    (tmp_path / "clip.mp4").write_text("")
    # (line typed, the last word it offers, the words it offers)
    cases = [
        ("kavrix sh", "kavrix shot", []),
        ("kavrix record --re", "--replay-dir", ["--region", "--replay"]),
        ("kavrix record --audio ", "system", ["both", "mic", "none", "silent"]),
        ("kavrix shot --png-level ", "9", ["0", "5"]),
        ("kavrix shot --no", "kavrix shot --no-clobber", []),
        ("kavrix record cl", "kavrix record clip.mp4", []),
    ]
    words = [w for line, last, _ in cases for w in (line, last)]
    # A session on a terminal of its own; each step waits for what it
    # looks for, so the time-out is the only limit.
    out = subprocess.run(["zsh", "-f", "-c", ZSH_SESSION, "zsh", COMPLETION_DIR, *words],
                         capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    shown = re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]", "", out.stdout)
    parts = shown.split("== ")[1:]
    assert len(parts) == len(cases), shown
    for part, (line, last, offered) in zip(parts, cases):
        assert part.startswith(line) and last in part
        for word in offered:
            assert word in part, (line, part)
