"""Shared fixtures of the engine tests: the engines on the module path and small releases."""

import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import releases  # noqa: E402  (needs the path above)


@pytest.fixture
def home(tmp_path):
    """A path for the installation home; not created, as on a first installation."""
    return tmp_path / "home" / "VOLMAR-Tervane"


@pytest.fixture
def release(tmp_path):
    """Factory: release(sequence=1, **options) builds a release in its own folder."""
    counter = [0]

    def build(sequence=1, **options):
        counter[0] += 1
        return releases.make_release(tmp_path / ("release-%d" % counter[0]), sequence, **options)

    return build
