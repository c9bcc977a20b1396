"""Where the binding finds the library: an explicit path, KAVRIX_LIBRARY, then
the system's search. Each case runs in a fresh interpreter."""

import os
import subprocess
import sys

import pytest

BUILT = os.environ.get("KAVRIX_LIBRARY")
MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(not BUILT, reason="KAVRIX_LIBRARY names no built library")


def _python(code, **env_changes):
    env = {k: v for k, v in os.environ.items()
           if k not in ("KAVRIX_LIBRARY", "LD_LIBRARY_PATH", "DISPLAY")}
    env.update({k: v for k, v in env_changes.items() if v is not None})
    return subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n%s"
                           % (MODULE_DIR, code)], capture_output=True, text=True, env=env,
                          timeout=60)


LOADED = "import kavrix; kavrix.load(%s); print(kavrix._lib._name, kavrix.version())"


@pytest.mark.parametrize("argument,env,loaded", [
    (repr(BUILT), {"KAVRIX_LIBRARY": "/nonexistent/libkavrix.so"}, BUILT),  # path wins
    ("", {"KAVRIX_LIBRARY": BUILT}, BUILT),
    ("", {"LD_LIBRARY_PATH": os.path.dirname(BUILT or "")}, "libkavrix.so.1"),
])
def test_search_order(argument, env, loaded):
    out = _python(LOADED % argument, **env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [loaded, "1.0.0"]


def test_a_wrong_variable_is_an_error_not_a_fallback():
    out = _python("import kavrix; kavrix.probe()", KAVRIX_LIBRARY="/nonexistent/libkavrix.so")
    assert out.returncode != 0 and "/nonexistent/libkavrix.so" in out.stderr


def test_the_first_call_loads_lazily():
    out = _python("import kavrix; assert kavrix._lib is None; print(kavrix.probe()['displays'][0]['width'] > 0)",
                  KAVRIX_LIBRARY=BUILT)
    assert out.returncode == 0 and out.stdout.strip() == "True", out.stderr
