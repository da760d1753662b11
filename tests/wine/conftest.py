"""Fixtures of the Wine tests (see winetools.py for the helpers behind them)."""
import json
import pathlib
import shutil

import pytest

import winetools


@pytest.fixture(scope="session")
def wine():
    if shutil.which("wine") is None:
        pytest.fail("wine is not installed (scripts/install-deps.sh installs it)")
    return winetools


@pytest.fixture(scope="session")
def windows_temp(wine) -> pathlib.Path:
    """The Wine user's temporary folder, where the setup program works."""
    path = wine.to_unix(wine.windows_env("TEMP"))
    path.mkdir(parents=True, exist_ok=True)
    return path


@pytest.fixture(scope="session")
def powershell(wine):
    with wine.stand_in_powershell() as path:
        yield path


class Recorder:
    """Where the stand-in PowerShell writes its record, and how to read it."""

    def __init__(self, folder: pathlib.Path):
        self.path = folder / "powershell-record.json"
        self.env = {"VOLMAR_TEST_RECORD": winetools.to_windows(self.path)}

    def exists(self) -> bool:
        return self.path.exists()

    def read(self) -> dict:
        return json.loads(self.path.read_text(encoding="utf-8"))


@pytest.fixture
def recorder(tmp_path, powershell) -> Recorder:
    return Recorder(tmp_path)


@pytest.fixture
def no_leftovers(windows_temp):
    """Fails the test when a volmar-installer-* folder is left in the temporary folder."""
    before = set(windows_temp.glob("volmar-installer-*"))
    yield
    left = set(windows_temp.glob("volmar-installer-*")) - before
    assert not left, f"work directories left behind: {sorted(map(str, left))}"
