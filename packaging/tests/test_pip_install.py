"""pip installs bindings/python without a package index, with and without
build isolation, into a fresh venv (with the venv's bin/pip, as the README
says) and into a target folder of Debian's python3; the installed module (not
the source) then takes a screenshot, and the installed metadata carries the
licence. Where setuptools or wheel cannot be had, the build backend says so
in one line.

    KAVRIX_LIBRARY=build/libkavrix.so.1 KAVRIX_SOURCE_DIR=. \
        /usr/bin/python3 -m pytest packaging/tests/test_pip_install.py
"""

import filecmp
import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.path.abspath(os.environ.get("KAVRIX_SOURCE_DIR", "."))
LIBRARY = os.path.abspath(os.environ.get("KAVRIX_LIBRARY", "build/libkavrix.so.1"))
PYTHON = "/usr/bin/python3"

# name, where (venv or target folder), pip options
CASES = [
    ("venv-isolated", "venv", []),
    ("venv-no-isolation", "venv", ["--no-build-isolation"]),
    ("target-no-isolation", "target", ["--no-build-isolation"]),
]


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, "%s\n%s%s" % (" ".join(command), done.stdout, done.stderr)
    return done.stdout


@pytest.fixture
def source_copy(tmp_path):
    # pip builds in the folder it is given; the copy keeps the tree clean.
    copy = tmp_path / "src"
    shutil.copytree(os.path.join(SOURCE, "bindings", "python"), copy,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    return copy


@pytest.mark.parametrize("name,where,options", CASES, ids=[c[0] for c in CASES])
def test_pip_install_offline_then_screenshot(tmp_path, source_copy, name, where, options):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_INDEX"] = "1"  # any fetch fails at once
    if where == "venv":
        venv = tmp_path / "venv"
        run([PYTHON, "-m", "venv", str(venv)])
        python = str(venv / "bin" / "python")
        run([str(venv / "bin" / "pip"), "install", "--quiet"] + options + [str(source_copy)],
            env=env)
        installed_under = str(venv)
    else:
        target = tmp_path / "target"
        python = PYTHON
        run([python, "-m", "pip", "install", "--quiet", "--target", str(target)] + options +
            [str(source_copy)], env=env)
        env["PYTHONPATH"] = str(target)
        installed_under = str(target)

    shot = tmp_path / "shot.png"
    env.update(KAVRIX_LIBRARY=LIBRARY, DISPLAY=":4093")
    out = run([python, "-c",
               "import json, sys, kavrix\n"
               "print(kavrix.__file__)\n"
               "print(json.dumps(kavrix.screenshot(sys.argv[1], region=(0, 0, 32, 16), test_pattern=True)))",
               str(shot)], env=env, cwd=str(tmp_path))
    module_file, report = out.splitlines()[:2]
    assert module_file.startswith(installed_under + os.sep), module_file
    assert '"ok": true' in report and '"width": 32' in report, report
    assert shot.stat().st_size > 0

    info = run([python, "-c",
                "import importlib.metadata as m\n"
                "d = m.distribution('kavrix')\n"
                "print(d.version, d.metadata['License'])\n"
                "print([str(f) for f in d.files if f.name == 'LICENSE'][0])"],
               env=env, cwd=str(tmp_path)).splitlines()
    assert info[0] == "1.0.0 MIT"
    licence = os.path.join(os.path.dirname(module_file), info[1])
    assert filecmp.cmp(licence, os.path.join(SOURCE, "LICENSE"), shallow=False)


# What the build environment cannot import (blocked here), and the words of
# the one line that says so.
BACKEND_CASES = [
    ({"setuptools"}, "setuptools (61 or later) is missing"),
    ({"wheel", "setuptools.command.bdist_wheel"}, "wheel is missing"),
]


@pytest.mark.parametrize("blocked,words", BACKEND_CASES, ids=["setuptools", "wheel"])
def test_backend_says_in_one_line_what_is_missing(blocked, words):
    backend = os.path.join(SOURCE, "bindings", "python", "build_backend")
    # As pip's isolated build environment, where even the interpreter's own
    # site folders, which the backend falls back on, lack them.
    script = (
        "import sys\n"
        "class Blocked:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name in %r: raise ImportError('No module named %%r' %% name)\n"
        "sys.meta_path.insert(0, Blocked())\n"
        "sys.path.insert(0, %r)\n"
        "import kavrix_build\n" % (sorted(blocked), backend))
    done = subprocess.run([PYTHON, "-I", "-c", script], capture_output=True, text=True)
    assert done.returncode == 1, done
    assert "Traceback" not in done.stderr and done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kavrix: cannot build: " + words), lines
    assert "python3-setuptools python3-wheel" in lines[0]


def test_packaged_licence_copies_match_the_project_licence():
    for copy in ("bindings/python/LICENSE", "bindings/node/LICENSE"):
        assert filecmp.cmp(os.path.join(SOURCE, copy), os.path.join(SOURCE, "LICENSE"),
                           shallow=False), copy


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
