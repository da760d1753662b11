"""Where the test suites find the build outputs.

scripts/test-all.sh sets VOLMAR_LINUX_BUILD, VOLMAR_LINUX_RELEASE_BUILD and
VOLMAR_WINDOWS_BUILD; a developer running one suite by hand gets the presets'
default folders.
"""
import os
import pathlib

REPO = pathlib.Path(__file__).resolve().parent.parent


def linux_build() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VOLMAR_LINUX_BUILD", REPO / "build" / "linux-debug"))


def linux_release_build() -> pathlib.Path:
    """The build without sanitizers, for runs under memory limits."""
    return pathlib.Path(os.environ.get("VOLMAR_LINUX_RELEASE_BUILD", REPO / "build" / "linux-release"))


def windows_build() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VOLMAR_WINDOWS_BUILD", REPO / "build" / "windows"))


def release_tool(build: pathlib.Path) -> pathlib.Path:
    """The release tool `volmar-release` in a Linux build folder."""
    return build / "cmd" / "volmar-release" / "volmar-release"


def release_verify(build: pathlib.Path) -> pathlib.Path:
    """The development tool `release-verify` in a Linux build folder."""
    return build / "cmd" / "release-verify" / "release-verify"


def built(path: pathlib.Path, variable: str) -> pathlib.Path:
    """`path`, a build output; a test without it fails when the test run set
    `variable` (the build was meant to be there) and is skipped otherwise."""
    import pytest

    if not path.exists():
        message = "not built: %s" % path
        if variable in os.environ:
            pytest.fail(message)
        pytest.skip(message)
    return path
