"""Build backend of the kavrix module: setuptools' own.

pip builds in an isolated environment that sees none of the interpreter's
installed packages, and would fetch setuptools and wheel from a package index
to fill it. Debian's python3 has both installed (python3-setuptools,
python3-wheel): when the environment lacks them, they are taken from the
interpreter's own site folders, so that building works offline.
"""

import site
import sys


def _setuptools_build_meta():
    try:
        from setuptools import build_meta
        import wheel  # noqa: F401  (setuptools' bdist_wheel needs it)
        return build_meta, False
    except ImportError:
        pass
    prefixes = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr"):
        if prefix not in prefixes:
            prefixes.append(prefix)
    for folder in site.getsitepackages(prefixes):
        if folder not in sys.path:
            sys.path.append(folder)
    try:
        from setuptools import build_meta
        import wheel  # noqa: F401
    except ImportError as missing:
        raise ImportError(
            "building kavrix needs setuptools (>= 61) and wheel: install "
            "python3-setuptools and python3-wheel, or let pip fetch them by "
            "naming them in the build environment") from missing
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
