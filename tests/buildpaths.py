"""Where the test suites find the build outputs.

scripts/test-all.sh sets VOLMAR_LINUX_BUILD and VOLMAR_WINDOWS_BUILD; a developer
running one suite by hand gets the presets' default folders.
"""
import os
import pathlib

REPO = pathlib.Path(__file__).resolve().parent.parent


def linux_build() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VOLMAR_LINUX_BUILD", REPO / "build" / "linux-debug"))


def windows_build() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VOLMAR_WINDOWS_BUILD", REPO / "build" / "windows"))
