"""Where the binding finds the library: an explicit path, KAVRIX_LIBRARY, the
build tree two directories above the module, then the system's search. Each
case runs in a fresh interpreter, on a copy of the module in a scratch tree."""

import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

BUILT = os.environ.get("KAVRIX_LIBRARY")
MODULE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kavrix.py")

pytestmark = pytest.mark.skipif(not BUILT, reason="KAVRIX_LIBRARY names no built library")


@pytest.fixture
def trees(tmp_path):
    """`checkout`: the module at bindings/python with build/libkavrix.so.1
    beside, as after a build; `alone`: the module with no build tree."""
    checkout = tmp_path / "checkout"
    (checkout / "bindings" / "python").mkdir(parents=True)
    (checkout / "build").mkdir()
    shutil.copy(MODULE, checkout / "bindings" / "python")
    os.symlink(BUILT, checkout / "build" / "libkavrix.so.1")
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(MODULE, alone)
    return {"checkout": str(checkout / "bindings" / "python"), "alone": str(alone),
            "tree_library": str(checkout / "build" / "libkavrix.so.1")}


def _python(module_dir, code, **env_changes):
    env = {k: v for k, v in os.environ.items()
           if k not in ("KAVRIX_LIBRARY", "LD_LIBRARY_PATH", "DISPLAY")}
    env.update({k: v for k, v in env_changes.items() if v is not None})
    return subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n%s"
                           % (module_dir, code)], capture_output=True, text=True, env=env,
                          timeout=60)


LOADED = "import kavrix; kavrix.load(%s); print(kavrix._lib._name, kavrix.version())"
NOWHERE = "/nonexistent/libkavrix.so"


@pytest.mark.parametrize("tree,argument,env,loaded", [
    ("checkout", repr(BUILT), {"KAVRIX_LIBRARY": NOWHERE}, BUILT),      # a path wins
    ("checkout", "", {"KAVRIX_LIBRARY": BUILT}, BUILT),                  # then the variable
    ("checkout", "", {"LD_LIBRARY_PATH": os.path.dirname(BUILT or "")}, "tree_library"),
    ("alone", "", {"LD_LIBRARY_PATH": os.path.dirname(BUILT or "")}, "libkavrix.so.1"),
])
def test_search_order(trees, tree, argument, env, loaded):
    out = _python(trees[tree], LOADED % argument, **env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [trees.get(loaded, loaded), "1.0.0"]


def test_a_module_reached_through_a_symlink_finds_the_tree_behind_it(trees, tmp_path):
    elsewhere = tmp_path / "site"
    elsewhere.mkdir()
    os.symlink(os.path.join(trees["checkout"], "kavrix.py"), elsewhere / "kavrix.py")
    out = _python(str(elsewhere), LOADED % "")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [trees["tree_library"], "1.0.0"]


def test_a_wrong_variable_is_an_error_not_a_fallback(trees):
    out = _python(trees["checkout"], "import kavrix; kavrix.probe()", KAVRIX_LIBRARY=NOWHERE)
    assert out.returncode != 0 and NOWHERE in out.stderr


@pytest.mark.skipif(ctypes.util.find_library("kavrix") is not None,
                    reason="a libkavrix is installed on this system")
def test_no_library_anywhere_says_where_it_looked(trees):
    out = _python(trees["alone"], "import kavrix; kavrix.probe()")
    assert out.returncode != 0
    assert "KAVRIX_LIBRARY" in out.stderr and "build/" in out.stderr


def test_the_first_call_loads_lazily(trees):
    out = _python(trees["alone"], "import kavrix; assert kavrix._lib is None; "
                  "print(kavrix.probe()['displays'][0]['width'] > 0)", KAVRIX_LIBRARY=BUILT)
    assert out.returncode == 0 and out.stdout.strip() == "True", out.stderr
