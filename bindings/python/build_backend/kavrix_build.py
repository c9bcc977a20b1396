"""Build backend of the kavrix module: setuptools' own.

pip builds in an isolated environment that sees none of the interpreter's
installed packages, and would fetch setuptools and wheel from a package index
to fill it. Debian's python3 has both installed (python3-setuptools,
python3-wheel): when the environment lacks them, they are taken from the
interpreter's own site folders, so that building works offline. Where they
are not there either, the build stops with one line that says what is
missing, instead of a traceback.
"""

import site
import sys


def _what_is_missing():
    """The pieces that cannot be imported here, as words for the message;
    an empty list when setuptools can build the wheel."""
    try:
        import setuptools
        from setuptools import build_meta  # noqa: F401
    except ImportError:
        return ["setuptools (61 or later)"]
    try:
        major = int(setuptools.__version__.split(".")[0])
    except ValueError:
        major = 0
    if major < 61:  # the first to read [project] from pyproject.toml
        return ["setuptools 61 or later (this one is %s)" % setuptools.__version__]
    try:
        import wheel  # noqa: F401  (setuptools' bdist_wheel needs it before 70.1)
    except ImportError:
        try:
            from setuptools.command import bdist_wheel  # noqa: F401
        except ImportError:
            return ["wheel"]
    return []


def _setuptools_build_meta():
    if not _what_is_missing():
        from setuptools import build_meta
        return build_meta, False
    prefixes = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr"):
        if prefix not in prefixes:
            prefixes.append(prefix)
    for folder in site.getsitepackages(prefixes):
        if folder not in sys.path:
            sys.path.append(folder)
    missing = _what_is_missing()
    if missing:
        sys.stderr.write(
            "kavrix: cannot build: %s missing for %s and its build environment; install "
            "it there, or build with Debian's /usr/bin/python3 (apt-get install "
            "python3-setuptools python3-wheel python3-venv)\n"
            % (" and ".join(missing) + (" is" if len(missing) == 1 else " are"), sys.executable))
        sys.stderr.flush()
        raise SystemExit(1)
    from setuptools import build_meta
    return build_meta, True


_meta, _borrowed = _setuptools_build_meta()


def _no_more_requirements(requires):
    # Everything setuptools asks for is already importable.
    return [] if _borrowed else requires


def get_requires_for_build_wheel(config_settings=None):
    return _no_more_requirements(_meta.get_requires_for_build_wheel(config_settings))


def get_requires_for_build_sdist(config_settings=None):
    return _no_more_requirements(_meta.get_requires_for_build_sdist(config_settings))


def get_requires_for_build_editable(config_settings=None):
    return _no_more_requirements(_meta.get_requires_for_build_editable(config_settings))


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _meta.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _meta.prepare_metadata_for_build_editable(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _meta.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _meta.build_editable(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    return _meta.build_sdist(sdist_directory, config_settings)
