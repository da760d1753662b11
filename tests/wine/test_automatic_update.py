"""The automatic update end to end under Wine: release 1 installed in the
prefix's local application data, its native launcher (WinHTTP, CNG) finds
release 2 on nginx over HTTPS, downloads it, lets it in through its window once
no game runs, and hands over to the new setup program, which waits for the
launcher to end, proves and stages release 2 and starts the setup script with
the stand-in PowerShell.

Release 1 is VOLMAR-Setup-update-test-1.exe of the Windows build: this build's
payload with update-test-launcher/VOLMAR-Launcher.exe, the launcher's code with
the trust values of this test's release service (update-test-trust/trust.json),
a primary and a backup signing key among them. Release 2 is signed with either."""
from __future__ import annotations

import hashlib
import json
import shutil
import subprocess
import time
import zipfile

import pytest

import release_service as rs
import winetools
from buildpaths import windows_build
from launcher_home import Launcher, wait_for
from test_setup import POWERSHELL_FLAGS, TEST_PAYLOAD_FILES

DOCUMENT = "v1/launcher-updates/current"


@pytest.fixture
def trust() -> dict:
    path = windows_build() / "tests" / "wine" / "update-test-trust" / "trust.json"
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing: build the windows preset first")
    return json.loads(path.read_text(encoding="utf-8"))


@pytest.fixture
def installed(wine, trust, powershell, tmp_path):
    """Release 1 installed in %LOCALAPPDATA%\\VOLMAR-Tervane, where the setup
    program expects the launcher it waits for: its setup program proves and
    stages the payload, and the stand-in PowerShell puts the staged files where
    the installation puts them, under app. Removed afterwards."""
    local = wine.windows_env("LOCALAPPDATA")
    home = wine.to_unix(local) / "VOLMAR-Tervane"
    assert not home.exists(), "a home from another run is in the way"
    home.mkdir(parents=True)
    try:
        record = tmp_path / "install-record.json"
        result = wine.run([wine.build_output("VOLMAR-Setup-update-test-1.exe")],
                          env={"VOLMAR_TEST_RECORD": wine.to_windows(record),
                               "VOLMAR_TEST_COPY_PAYLOAD": local + "\\VOLMAR-Tervane\\app"})
        assert result.returncode == 0, result.stdout + result.stderr
        assert record.exists()
        launcher = windows_build() / "tests" / "wine" / "update-test-launcher" / "VOLMAR-Launcher.exe"
        assert (home / "app" / "launcher" / "VOLMAR-Launcher.exe").read_bytes() == launcher.read_bytes()
        manifest = json.loads((home / "app" / "volmar-payload.json").read_bytes())
        assert manifest["sequence"] == trust["sequence"] == 1
        yield local + "\\VOLMAR-Tervane", home
    finally:
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def service(wine, trust, tmp_path, signer):
    """Release 2, signed (with the `signer` key of the launcher of release 1)
    and published with volmar-release; nginx serves it at the origin that the
    launcher of release 1 trusts, with a certificate from a test authority that
    only this prefix trusts."""
    ca = rs.Authority(tmp_path / "ca")
    cert = ca.server_cert("localhost")
    winetools.trust_authority(ca.cert)
    tool = rs.ReleaseTool.for_trust(tmp_path, trust, sign_with_backup=signer == "backup")
    setup = winetools.build_output("VOLMAR-Setup-test-next.exe")  # sequence 2, "0.0.2-test"
    root = tmp_path / "published"
    tool.sign_and_publish(setup, trust["origin"], root, "setup/VOLMAR-Setup-0.0.2-test.exe",
                          channel=trust["channel"])
    # The document names the key that signed it.
    named = json.loads((root / DOCUMENT).read_text(encoding="utf-8"))["keyId"]
    assert named == trust["backupKeyId" if signer == "backup" else "keyId"]
    block = rs.server_block(trust["port"], cert, f"    root {root};\n    autoindex off;\n")
    with rs.nginx(tmp_path / "nginx", [block]) as access_log:
        yield setup.read_bytes(), access_log


@pytest.mark.parametrize("signer", ["primary", "backup"])
def test_the_installed_launcher_fetches_the_next_release_and_hands_over_to_it(
        wine, powershell, installed, service, tmp_path, windows_temp, no_leftovers):
    home_windows, home = installed
    setup, access_log = service
    digest = hashlib.sha256(setup).hexdigest()
    record = tmp_path / "powershell-record.json"
    staged = tmp_path / "staged"
    env = {"VOLMAR_TEST_RECORD": wine.to_windows(record), "VOLMAR_TEST_COPY_PAYLOAD": wine.to_windows(staged)}

    # A game runs (its engine holds the lock file open), so the window must
    # not let the update in yet.
    holder = subprocess.Popen(
        ["wine", str(wine.build_output("volmar-launcher-handover-test.exe")), "hold",
         wine.to_windows(home / "game-operation.lock"), "600"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=wine.wine_environment(), cwd="/tmp")
    try:
        assert holder.stdout.readline().strip() == b"held"
        with Launcher(home, env) as launcher:
            assert wait_for(lambda: any((home / "updates").glob("check-*/ready")), 180), \
                "the launcher found no update: " + (access_log.read_text() if access_log.exists() else "")
            (signals,) = list((home / "updates").glob("check-*"))
            assert (signals / "ready").read_text(encoding="utf-8") == "0.0.2-test"
            assert (signals / "checked").read_text(encoding="utf-8") == "update"
            candidate = home / "updates" / f"VOLMAR-Setup-{digest}.exe"
            assert candidate.read_bytes() == setup
            assert sorted(p.name for p in (home / "updates").iterdir()) == sorted([signals.name, candidate.name])
            log = access_log.read_text()
            assert f"GET /{DOCUMENT} HTTP/1.1\" 200" in log and \
                "GET /setup/VOLMAR-Setup-0.0.2-test.exe HTTP/1.1\" 200" in log, log
            time.sleep(5)  # two ticks of the window's timer at least
            assert not (signals / "apply").exists(), "an update was let in while a game ran"
            assert launcher.proc.poll() is None

            # The game ends: the window writes `apply` and closes, and the
            # launcher starts the setup program on its way out.
            holder.kill()
            holder.wait(timeout=60)
            assert wait_for(lambda: launcher.proc.poll() is not None, 60), "the window did not close"
            assert launcher.proc.returncode == 0
        assert wait_for(record.exists, 180), "the setup program did not hand over"
        # Once by the check that found release 2, once more right before the
        # hand-over, which found it still offered.
        assert access_log.read_text().count(f"GET /{DOCUMENT} HTTP/1.1\" 200") == 2, access_log.read_text()
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait(timeout=60)
    # The setup program removes its work directory after the script has ended.
    assert wait_for(lambda: not list(windows_temp.glob("volmar-installer-*")), 60)

    r = json.loads(record.read_text(encoding="utf-8"))
    # Started by the launcher, with the launcher's own id to wait for.
    candidate_windows = f"{home_windows}\\updates\\VOLMAR-Setup-{digest}.exe"
    assert r["grandparentId"] != 0
    assert r["parentCommandLine"] == f'"{candidate_windows}" --automatic --wait-pid {r["grandparentId"]}'
    # ... and the setup script of release 2, started as an automatic update.
    argv = r["argv"]
    assert argv[0].lower() == "c:\\windows\\system32\\windowspowershell\\v1.0\\powershell.exe"
    staging = argv[11]
    assert argv[1:] == POWERSHELL_FLAGS + [staging + "\\installer\\Setup-Player.ps1", "-PayloadDir", staging]
    assert staging.lower().startswith(wine.windows_env("TEMP").lower() + "\\volmar-installer-")
    assert staging.endswith("\\payload")
    assert sorted(r["payloadFiles"]) == TEST_PAYLOAD_FILES
    automatic = [e for e in r["environment"] if e.split("=", 1)[0].upper() == "VOLMAR_AUTOMATIC_UPDATE"]
    assert automatic == ["VOLMAR_AUTOMATIC_UPDATE=1"]
    # What was staged is release 2, byte for byte.
    with zipfile.ZipFile(wine.build_output("test-payload-next.zip")) as z:
        for name in TEST_PAYLOAD_FILES:
            assert (staged / name).read_bytes() == z.read(name), name
    manifest = json.loads((staged / "volmar-payload.json").read_bytes())
    assert (manifest["sequence"], manifest["launcherVersion"]) == (2, "0.0.2-test")
    assert not (home / "updates" / signals.name).exists(), "the signal folder is deleted at the end"
