"""A delta setup program (Windows build) under Wine: it rebuilds its release
from the one installed in the home that LOCALAPPDATA names, and hands over
the rebuilt payload exactly as a full setup program does; the home is only
read, also when it refuses."""
import hashlib
import json

import pytest

import make_test_delta
from test_setup import CHECKING, INSTALLED, INSTALLING, STAND_IN_ERR, STAND_IN_OUT, check_handover

TARGET_FILES = sorted(list(make_test_delta.TARGET) + ["volmar-payload.json"])


@pytest.fixture(scope="module")
def delta_exe(wine):
    return wine.build_output("VOLMAR-Setup-test-delta.exe")


def install_base(local):
    """The base release as the update engine leaves it, with the player's own data beside it."""
    home = local / "VOLMAR-Tervane"
    for name, data in make_test_delta.BASE.items():
        path = home / "app" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    (home / "app" / "volmar-payload.json").write_bytes(make_test_delta.BASE_MANIFEST)
    marker = {
        "schema": 1,
        "sequence": 1,
        "payloadSha256": hashlib.sha256(make_test_delta.BASE_MANIFEST).hexdigest(),
        "launcherVersion": make_test_delta.BASE_VERSION,
        "transactionId": "0" * 32,
    }
    (home / "active-app.json").write_bytes(json.dumps(marker, indent=2).replace("\n", "\r\n").encode())
    (home / "player-settings.json").write_bytes(b'{"volume": 3}')
    return home


def snapshot(home):
    return {str(p.relative_to(home)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(home.rglob("*"))}


def run(wine, exe, local, recorder):
    return wine.run_with_windows_env(exe, [], [f"LOCALAPPDATA={wine.to_windows(local)}"], env=recorder.env)


def test_delta_rebuilds_against_the_installed_home(wine, delta_exe, recorder, tmp_path, windows_temp,
                                                   no_leftovers):
    local = tmp_path / "Local"
    home = install_base(local)
    before = snapshot(home)
    result = run(wine, delta_exe, local, recorder)
    assert result.returncode == 0, result.stderr
    assert result.stdout == CHECKING + INSTALLING + STAND_IN_OUT + INSTALLED
    assert result.stderr == STAND_IN_ERR
    check_handover(recorder.read(), windows_temp, wine, TARGET_FILES)
    assert snapshot(home) == before


@pytest.mark.parametrize("change, message", [
    (lambda home: (home / "app" / "launcher" / "PlayerLauncher.ps1").write_bytes(b"# edited by the player\r\n"),
     'delta base file changed: "launcher/PlayerLauncher.ps1"'),
    (lambda home: (home / "app" / "installer" / "app_update.py").unlink(),
     'delta base file missing: "installer/app_update.py"'),
    (lambda home: (home / "active-app.json").write_text(
        '{"sequence": 1, "payloadSha256": "%s"}' % ("c" * 64)),
     "another release is installed than this delta's base"),
], ids=["changed", "missing", "other-release"])
def test_delta_refused_leaves_the_home(wine, delta_exe, recorder, tmp_path, no_leftovers, change, message):
    local = tmp_path / "Local"
    home = install_base(local)
    change(home)
    before = snapshot(home)
    result = run(wine, delta_exe, local, recorder)
    assert result.returncode == 1
    assert result.stdout == CHECKING
    assert result.stderr == "VOLMAR: проверка распаковки: " + message + "\n"
    assert not recorder.exists()
    assert snapshot(home) == before


def test_delta_without_an_installation(wine, delta_exe, recorder, tmp_path, no_leftovers):
    local = tmp_path / "Local"
    local.mkdir()
    result = run(wine, delta_exe, local, recorder)
    assert result.returncode == 1
    assert result.stderr == "VOLMAR: проверка распаковки: no installation to apply this delta to\n"
    assert list(local.iterdir()) == []
