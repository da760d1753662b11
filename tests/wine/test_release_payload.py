"""The shipped Windows build under Wine, on its own payload.

- The real VOLMAR-Setup.exe of the Windows build validates and stages the payload
  that it carries and hands over to Windows PowerShell, here the recording
  stand-in (volmar-test-powershell.exe, installed as powershell.exe), with the
  exact arguments; the staged tree is byte for byte the payload archive; no work
  directory is left behind.
- The native launcher from that staged tree, placed with the rest of it at
  %LOCALAPPDATA%\\VOLMAR-Tervane\\app, passes its installed-files check: started
  with a health nonce it shows its window and writes the health proof. With one
  installed file changed it refuses to start.

Run by tests/wine/run.sh, which provides a fresh WINEPREFIX and a display.
"""
import io
import json
import re
import shutil
import subprocess
import sys
import time
import uuid
import zipfile

import pytest

import winetools
from buildpaths import windows_build

BUILD = windows_build()
SETUP = BUILD / "cmd" / "setup" / "VOLMAR-Setup.exe"
ARCHIVE = BUILD / "payload" / "payload.zip"

POWERSHELL = r"C:\windows\system32\WindowsPowerShell\v1.0\powershell.exe"
HANDOVER = ["-NoProfile", "-NonInteractive", "-STA", "-WindowStyle", "Hidden",
            "-ExecutionPolicy", "RemoteSigned", "-File"]
STAGING = re.compile(r"(?P<temp>.+)\\(?P<work>volmar-installer-(?:0|[1-9][0-9]*))\\payload")
PROOF_SECONDS = 90
VALIDATE = (
    "import json, sys; sys.path.insert(0, sys.argv[1] + '/installer'); import app_update; "
    "m = app_update.validate(sys.argv[1]); print(json.dumps([m['sequence'], m['launcherVersion'], len(m['files'])]))"
)


def archive_files():
    with zipfile.ZipFile(io.BytesIO(ARCHIVE.read_bytes())) as reader:
        return {info.filename: reader.read(info) for info in reader.infolist()}


def tree_files(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


@pytest.fixture(scope="module")
def staged(wine, powershell, tmp_path_factory):
    """Runs the Windows build's VOLMAR-Setup.exe once, with the recording stand-in as
    PowerShell; gives (process, record, Linux path of the staged copy)."""
    if not SETUP.is_file() or not ARCHIVE.is_file():
        pytest.fail("%s or %s is missing: build the windows preset first" % (SETUP, ARCHIVE))
    folder = tmp_path_factory.mktemp("setup-run")
    record = folder / "record.json"
    copy = folder / "staged"
    done = wine.run([SETUP], env={
        "VOLMAR_TEST_RECORD": wine.to_windows(record),
        "VOLMAR_TEST_COPY_PAYLOAD": wine.to_windows(copy),
    }, timeout=300)
    return done, json.loads(record.read_text(encoding="utf-8")), copy


def test_setup_stages_its_own_payload_and_hands_over_with_the_exact_arguments(staged, wine):
    done, record, copy = staged
    assert done.returncode == 0, done.stderr
    argv = record["argv"]
    assert argv[0].lower() == POWERSHELL.lower()
    assert argv[1:9] == HANDOVER
    match = STAGING.fullmatch(argv[11])
    assert match, argv
    assert argv[9:] == [argv[11] + r"\installer\Setup-Player.ps1", "-PayloadDir", argv[11]]
    assert record["cwd"].rstrip("\\").lower() == match["temp"].lower()
    assert not any(entry.upper().startswith("VOLMAR_AUTOMATIC_UPDATE=") for entry in record["environment"])
    # The work directory is gone once the setup program has finished.
    assert not wine.to_unix(match["temp"]).joinpath(match["work"]).exists()
    assert done.stdout.endswith("VOLMAR установлен.\n")


def test_staged_tree_is_byte_for_byte_the_payload_and_passes_the_update_engine(staged):
    done, record, copy = staged
    files = archive_files()
    assert sorted(record["payloadFiles"]) == sorted(files)
    assert tree_files(copy) == files
    # The release check that the update engine makes before it installs anything.
    checked = subprocess.run([sys.executable, "-B", "-c", VALIDATE, str(copy)], capture_output=True, encoding="utf-8")
    assert checked.returncode == 0, checked.stderr
    manifest = json.loads(files["volmar-payload.json"])
    assert json.loads(checked.stdout) == [manifest["sequence"], manifest["launcherVersion"], len(files) - 1]


def start_launcher(home, nonce):
    env = winetools.wine_environment({"VOLMAR_UPDATE_HEALTH": nonce})
    return subprocess.Popen(["wine", str(home / "app" / "launcher" / "VOLMAR-Launcher.exe")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/tmp")


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait(timeout=30)


@pytest.fixture
def installed_home(staged, wine):
    """The staged tree copied to %LOCALAPPDATA%\\VOLMAR-Tervane\\app of the Wine prefix."""
    done, record, copy = staged
    home = wine.to_unix(wine.windows_env("LOCALAPPDATA")) / "VOLMAR-Tervane"
    if home.exists():
        shutil.rmtree(home)
    shutil.copytree(copy, home / "app")
    yield home
    shutil.rmtree(home, ignore_errors=True)


def test_installed_launcher_passes_its_integrity_check_and_proves_its_health(installed_home):
    nonce = uuid.uuid4().hex
    proof = installed_home / ("health-%s.ok" % nonce)
    process = start_launcher(installed_home, nonce)
    try:
        deadline = time.monotonic() + PROOF_SECONDS
        while not proof.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        exited = process.poll()
    finally:
        stop(process)
    log = installed_home / "logs" / "launcher-host.log"
    assert proof.exists(), (exited, log.read_text("utf-8", "replace") if log.exists() else "no launcher log")
    assert proof.read_bytes() == b"ready"


def test_installed_launcher_refuses_a_changed_file(installed_home):
    target = installed_home / "app" / "MOD_LOCK.json"
    target.write_bytes(target.read_bytes() + b" ")
    nonce = uuid.uuid4().hex
    process = start_launcher(installed_home, nonce)
    try:
        code = process.wait(timeout=PROOF_SECONDS)
    finally:
        stop(process)
    assert code == 1
    assert not (installed_home / ("health-%s.ok" % nonce)).exists()
    log = (installed_home / "logs" / "launcher-host.log").read_text("utf-8", "replace")
    assert "Launcher integrity check failed: " in log and "MOD_LOCK.json" in log
