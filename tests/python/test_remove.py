"""Removal engine: full cycle with the real engines, crashes at every step, refusals.

Every removal runs as its own process from the home's uninstaller folder, copied there
from the installed release as the installation procedure does, with the command line
of the uninstaller script.
"""

import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

import releases

app_update = releases.load("app_update")
app_remove = releases.load("app_remove")

UNINSTALLER_FILES = ("app_remove.py", "app_update.py", "Uninstall-Player.ps1")

# The installed launcher's own data (and the chain's entries that a removal keeps),
# each with a little content so that a change would show.
PLAYER_DATA = {
    "game/saves/Мой мир/level.dat": b"world \x00\x01\x02",
    "game/options.txt": b"fov:90\n",
    "releases/1.20.1/client.jar": b"PK jar",
    "runtime/java-17/bin/java.exe": b"MZ java",
    "cache/assets/index.json": b"{}",
    "updates/VOLMAR-Setup.exe": b"MZ setup",
    "game-stage-0a1b/partial.bin": b"stage",
    "game-before-0a1b/old.bin": b"before",
    "active-release.json": b'{"release": 1}',
    "game-update.json": b"{}",
    "player-settings.json": b'{"memory": 4096}',
    "shader-settings.json": b'{"shaders": true}',
    "ui-settings.json": b'{"theme": "dark"}',
    "session.dpapi": b"\x01\x00\x00\x00secret",
    "account-session.lock": b"",
    "engine-progress.json": b"{}",
    "engine-status.json": b"{}",
    "engine-cancel.json": b"{}",
    "official-server.json": b'{"host": "play.example.invalid"}',
    "server-list-backups/servers-1.dat": b"servers",
    "player-launcher-error.log": b"error\r\n",
    "logs/installation.log": b"install\r\n",
    "logs/launcher-host.log": b"host\r\n",
    "logs/setup.log": b"setup\r\n",
    "bootstrap/python-3.13.7/python.exe": b"MZ python",
    "bootstrap/site-packages/pkg/__init__.py": b"",
    "Launch-VOLMAR.vbs": b'Set w = CreateObject("WScript.Shell")\r\n',
    "app-previous-" + "1" * 32 + "/volmar-payload.json": b"{}",
    "app-rejected-" + "2" * 32 + "/x.bin": b"x",
    "launcher-update-failure.json": b'{"sequence": 7, "payloadSha256": "00"}',
}

# Files in the application folder that no manifest lists, and a folder the user made.
UNTRACKED = {
    "app/installer/__pycache__/app_update.cpython-313.pyc": b"\x00pyc",
    "app/installer/notes.txt": b"my notes",
    "app/client/mods-user/extra.jar": b"PK mod",
}
UNTRACKED_FOLDERS = ("app/launcher/user-folder",)


def engines():
    """The real engines and the uninstaller script, as a release carries them."""
    return {
        "installer/" + name: (releases.INSTALLER / name).read_bytes() for name in UNINSTALLER_FILES
    }


def build(folder, sequence=1):
    return releases.make_release(folder, sequence, extra=engines())


def install(payload, home):
    """The update command, then the installation procedure's copy into `uninstaller`."""
    done = releases.run_engine("app_update.py", "--payload", payload.path, "--home", home)
    assert done.returncode == 0, done.stderr
    uninstaller = home / "uninstaller"
    uninstaller.mkdir(exist_ok=True)
    for name in UNINSTALLER_FILES:
        shutil.copyfile(home / "app" / "installer" / name, uninstaller / name)
    return json.loads(done.stdout)


def put(root, files, folders=()):
    for key, data in files.items():
        target = root.joinpath(*key.split("/"))
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    for key in folders:
        root.joinpath(*key.split("/")).mkdir(parents=True, exist_ok=True)


def remove(home, *options, env=None, python_options=(), home_argument=None):
    """The removal engine command of the uninstaller script, run from `uninstaller`."""
    command = [sys.executable, *python_options, "-X", "utf8",
               str(home / "uninstaller" / "app_remove.py"),
               "--home", str(home if home_argument is None else home_argument), *options]
    full_env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    full_env.update(env or {})
    return subprocess.run(command, capture_output=True, text=True, encoding="utf-8",
                          env=full_env, timeout=120)


def snapshot(root):
    """Every entry under `root`: folders, files with their digests, links with targets."""
    found = {}
    for folder, names, files in os.walk(root):
        for name in names + files:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, root).replace(os.sep, "/")
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = ("folder",)
            else:
                found[key] = ("file", hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest())
    return found


def crash_env(point):
    deadline = int(time.time()) + 300
    return {
        app_update.CRASH_POINT_VARIABLE: point,
        app_update.CRASH_SEAL_VARIABLE: app_update.crash_seal(point, deadline),
    }


def result_line(done):
    assert done.stderr == ""
    assert done.stdout.endswith("\n") and done.stdout.count("\n") == 1
    return done.stdout[:-1]


REMOVED_LINE = '{"state": "uninstalled", "gameDataRemoved": false, "untrackedAppFilesRetained": %s}'
ALREADY_LINE = '{"state": "uninstalled", "alreadyRemoved": true, "gameDataRemoved": false}'


def receipt_bytes(release):
    return (
        '{\r\n  "schema": 1,\r\n  "project": "VOLMAR",\r\n  "sequence": %d,\r\n'
        '  "payloadSha256": "%s",\r\n  "gameDataRemoved": false\r\n}'
        % (release.sequence, release.identity)
    ).encode("utf-8")


@pytest.fixture
def setup(tmp_path, home):
    """An installed release with the player's data and untracked files in `app`."""
    payload = build(tmp_path / "release-1")
    install(payload, home)
    put(home, PLAYER_DATA)
    put(home, UNTRACKED, UNTRACKED_FOLDERS)
    return payload


def removed_by_release(release):
    """What a completed removal takes from a home set up as above."""
    gone = {"app/" + key for key in release.files}
    gone |= {"app/volmar-payload.json", "active-app.json"}
    # Folders that held nothing but listed files; every other folder keeps something.
    gone.add("app/client/data")
    return gone


def test_full_cycle_with_the_real_engines(tmp_path, home, setup):
    payload = setup
    before = snapshot(home)

    preview = remove(home)
    assert result_line(preview) == (
        '{"state": "preview", "managedFiles": %d, "gameDataRemoved": false}'
        % (len(payload.files) + 1)
    )
    assert snapshot(home) == before

    done = remove(home, "--apply")
    assert done.returncode == 0
    assert result_line(done) == REMOVED_LINE % "true"
    after = snapshot(home)
    assert set(before) - set(after) == removed_by_release(payload)
    assert set(after) - set(before) == {"uninstall-receipt.json"}
    for key in after:
        if key != "uninstall-receipt.json":
            assert after[key] == before[key], key
    assert (home / "uninstall-receipt.json").read_bytes() == receipt_bytes(payload)

    for options in (("--apply",), ()):
        again = remove(home, *options)
        assert again.returncode == 0
        assert result_line(again) == ALREADY_LINE
        assert snapshot(home) == after

    reinstalled = install(payload, home)
    assert reinstalled["state"] == "installed"
    previous = home / reinstalled["previous"]
    assert reinstalled["previous"].startswith("app-previous-")
    for key, data in UNTRACKED.items():
        assert previous.joinpath(*key.split("/")[1:]).read_bytes() == data
    assert previous.joinpath("launcher", "user-folder").is_dir()
    assert not (home / "uninstall-receipt.json").exists()
    assert releases.intact(home / "app", payload)
    for key, data in PLAYER_DATA.items():
        assert home.joinpath(*key.split("/")).read_bytes() == data


def test_an_application_folder_of_listed_files_only_is_gone(tmp_path, home):
    payload = build(tmp_path / "release-1")
    install(payload, home)
    done = remove(home, "--apply")
    assert result_line(done) == REMOVED_LINE % "false"
    assert not (home / "app").exists()
    assert not (home / "active-app.json").exists()
    assert not (home / "app-uninstall.json").exists()
    assert (home / "uninstaller" / "app_remove.py").is_file()


def test_preview_counts_the_listed_files_that_exist(home, setup):
    (home / "app" / "MOD_LOCK.json").unlink()
    (home / "app" / "client" / "data" / "pack.bin").unlink()
    before = snapshot(home)
    done = remove(home)
    assert result_line(done) == (
        '{"state": "preview", "managedFiles": %d, "gameDataRemoved": false}'
        % (len(setup.files) + 1 - 2)
    )
    assert snapshot(home) == before


# Each point is passed by a complete removal; the ones after the journal leave a removal
# in flight that blocks installation until the same uninstaller runs again.
CRASH_POINTS = [
    ("write.app-uninstall.json", False),  # journal written to its temporary, not yet in place
    ("remove.after-journal", True),
    ("remove.after-target.1", True),
    ("remove.after-target.6", True),
    ("remove.after-targets", True),
    ("remove.after-folders", True),
    ("remove.after-marker", True),
    ("write.uninstall-receipt.json", True),
    ("remove.after-receipt", True),
]


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The home after one uninterrupted removal, for comparison with resumed ones."""
    root = tmp_path_factory.mktemp("reference")
    home = root / "home" / "VOLMAR-Tervane"
    payload = build(root / "release-1")
    install(payload, home)
    put(home, PLAYER_DATA)
    put(home, UNTRACKED, UNTRACKED_FOLDERS)
    done = remove(home, "--apply")
    assert done.returncode == 0, done.stderr
    return snapshot(home)


@pytest.mark.parametrize("point, in_flight", CRASH_POINTS)
def test_a_crash_at_each_step_is_finished_by_running_again(tmp_path, home, setup, reference,
                                                           point, in_flight):
    payload = setup
    crashed = remove(home, "--apply", env=crash_env(point))
    assert crashed.returncode != 0
    assert crashed.stdout == ""
    assert (home / "app-uninstall.json").exists() == in_flight
    for key, data in PLAYER_DATA.items():
        assert home.joinpath(*key.split("/")).read_bytes() == data
    for key, data in UNTRACKED.items():
        assert home.joinpath(*key.split("/")).read_bytes() == data

    if in_flight:
        journal = json.loads((home / "app-uninstall.json").read_text(encoding="utf-8"))
        assert list(journal) == ["schema", "project", "sequence", "payloadSha256", "manifestText"]
        assert journal["manifestText"].encode("utf-8") == payload.manifest_bytes
        # A removal in flight blocks every installation and changes nothing.
        held = snapshot(home)
        refused = releases.run_engine("app_update.py", "--payload", payload.path, "--home", home)
        assert refused.returncode == 1
        assert refused.stderr == "VOLMAR: " + app_update.MSG_UNINSTALL_PENDING + "\n"
        assert snapshot(home) == held

    done = remove(home, "--apply")
    assert done.returncode == 0, done.stderr
    assert result_line(done) == REMOVED_LINE % "true"
    final = snapshot(home)
    # Stray temporaries of an interrupted write are the one difference a crash may leave.
    strays = {key for key in final if ".new-" in key}
    assert all(key.startswith(("app-uninstall.json.new-", "uninstall-receipt.json.new-"))
               for key in strays)
    assert {key: value for key, value in final.items() if key not in strays} == reference
    assert (home / "uninstall-receipt.json").read_bytes() == receipt_bytes(payload)


def test_a_removal_in_flight_is_finished_from_the_journal_alone(tmp_path, home, setup):
    """Manifest and marker both gone: the journal's copy of the manifest carries on."""
    crashed = remove(home, "--apply", env=crash_env("remove.after-marker"))
    assert crashed.returncode != 0
    assert not (home / "app" / "volmar-payload.json").exists()
    assert not (home / "active-app.json").exists()
    # Put one listed file back, as a file left behind by a failed delete would be.
    (home / "app" / "launcher").mkdir(exist_ok=True)
    (home / "app" / "launcher" / "PlayerLauncher.ps1").write_bytes(b"left behind")
    assert result_line(remove(home)) == (
        '{"state": "preview", "managedFiles": 1, "gameDataRemoved": false}'
    )
    done = remove(home, "--apply")
    assert result_line(done) == REMOVED_LINE % "true"
    assert not (home / "app" / "launcher" / "PlayerLauncher.ps1").exists()
    assert (home / "app" / "launcher" / "user-folder").is_dir()


def journal_for(release, text=None, **changes):
    journal = {
        "schema": 1,
        "project": "VOLMAR",
        "sequence": release.sequence,
        "payloadSha256": release.identity,
        "manifestText": release.manifest_bytes.decode("utf-8") if text is None else text,
    }
    journal.update(changes)
    return journal


def write_json(path, value):
    path.write_bytes(json.dumps(value, ensure_ascii=False, indent=2).encode("utf-8"))


def crafted_journal(home, manifest, sequence=None):
    """A journal whose copy matches its digest, for a hand-made manifest text; the marker
    is dropped so that only the journal's own rules speak."""
    text = json.dumps(manifest)
    if sequence is None:
        sequence = manifest["sequence"] if isinstance(manifest, dict) else 1
    write_json(home / "app-uninstall.json", {
        "schema": 1, "project": "VOLMAR", "sequence": sequence,
        "payloadSha256": hashlib.sha256(text.encode("utf-8")).hexdigest(),
        "manifestText": text,
    })
    (home / "active-app.json").unlink()


def manifest_like(release, **changes):
    manifest = json.loads(release.manifest_bytes)
    manifest.update(changes)
    return manifest


def replace_with_link(home, tmp_path):
    outside = tmp_path / "outside"
    shutil.copytree(home / "app" / "client" / "data", outside)
    shutil.rmtree(home / "app" / "client" / "data")
    os.symlink(outside, home / "app" / "client" / "data")


def file_to_folder(home, tmp_path):
    (home / "app" / "MOD_LOCK.json").unlink()
    (home / "app" / "MOD_LOCK.json").mkdir()
    (home / "app" / "MOD_LOCK.json" / "mine.txt").write_bytes(b"mine")


def foreign_journal(home, tmp_path):
    other = releases.make_release(tmp_path / "other", 2)
    write_json(home / "app-uninstall.json", journal_for(other))


REFUSALS = {
    "changed manifest": (
        lambda home, tmp, release: (home / "app" / "volmar-payload.json").write_bytes(
            release.manifest_bytes + b"\r\n"),
        app_remove.MANIFEST_CHANGED),
    "journal of another installation": (
        lambda home, tmp, release: foreign_journal(home, tmp),
        app_remove.OTHER_INSTALLATION),
    "link inside the application folder": (
        lambda home, tmp, release: replace_with_link(home, tmp),
        app_update.MSG_LINK),
    "target that is a folder": (
        lambda home, tmp, release: file_to_folder(home, tmp),
        app_remove.UNEXPECTED_TYPE),
    "no marker and no receipt": (
        lambda home, tmp, release: (home / "active-app.json").unlink(),
        app_remove.NO_MARKER),
    "no marker, receipt with game data removed": (
        lambda home, tmp, release: (
            (home / "active-app.json").unlink(),
            (home / "app" / "volmar-payload.json").unlink(),
            write_json(home / "uninstall-receipt.json", {
                "schema": 1, "project": "VOLMAR", "sequence": 1,
                "payloadSha256": release.identity, "gameDataRemoved": True})),
        app_remove.NO_MARKER),
    "no marker, receipt beside an installed manifest": (
        lambda home, tmp, release: (
            (home / "active-app.json").unlink(),
            (home / "uninstall-receipt.json").write_bytes(receipt_bytes(release))),
        app_remove.NO_MARKER),
    "journal with an extra key": (
        lambda home, tmp, release: write_json(
            home / "app-uninstall.json", journal_for(release, note="x")),
        app_remove.BAD_JOURNAL),
    "journal schema true": (
        lambda home, tmp, release: write_json(
            home / "app-uninstall.json", journal_for(release, schema=True)),
        app_remove.BAD_JOURNAL),
    "journal of another project": (
        lambda home, tmp, release: write_json(
            home / "app-uninstall.json", journal_for(release, project="volmar")),
        app_remove.BAD_JOURNAL),
    "journal that is a list": (
        lambda home, tmp, release: write_json(home / "app-uninstall.json", [1]),
        app_remove.BAD_JOURNAL),
    "manifest copy edited": (
        lambda home, tmp, release: write_json(home / "app-uninstall.json", journal_for(
            release, text=release.manifest_bytes.decode("utf-8").replace("1.0.0", "1.0.1"))),
        app_remove.BAD_MANIFEST_COPY),
    "manifest copy not a string": (
        lambda home, tmp, release: write_json(
            home / "app-uninstall.json", journal_for(release, text=["x"])),
        app_remove.BAD_MANIFEST_COPY),
    "manifest copy with a lone surrogate": (
        lambda home, tmp, release: (home / "app-uninstall.json").write_bytes(
            json.dumps(journal_for(release, text="\ud800")).encode("ascii")),
        app_remove.BAD_MANIFEST_COPY),
    "manifest copy without files": (
        lambda home, tmp, release: crafted_journal(home, manifest_like(release, files={})),
        app_remove.BAD_CONTENT),
    "manifest copy of another project": (
        lambda home, tmp, release: crafted_journal(home, manifest_like(release, project="X")),
        app_remove.BAD_CONTENT),
    "manifest copy with sequence zero": (
        lambda home, tmp, release: crafted_journal(home, manifest_like(release, sequence=0)),
        app_remove.BAD_CONTENT),
    "manifest copy of another sequence": (
        lambda home, tmp, release: crafted_journal(home, manifest_like(release), sequence=2),
        app_remove.BAD_CONTENT),
    "manifest copy with sequence true": (
        lambda home, tmp, release: crafted_journal(home, manifest_like(release, sequence=True)),
        app_remove.BAD_CONTENT),
    "manifest copy that is a list": (
        lambda home, tmp, release: crafted_journal(home, ["files"]),
        app_remove.BAD_CONTENT),
    "manifest copy reaching into the game data": (
        lambda home, tmp, release: crafted_journal(home, manifest_like(release, files={
            "launcher/PlayerLauncher.ps1": {"sha256": "0" * 64, "size": 1},
            "game/saves/x/level.dat": {"sha256": "0" * 64, "size": 1}})),
        app_update.MSG_PATH_OUTSIDE),
    "manifest copy climbing out": (
        lambda home, tmp, release: crafted_journal(home, manifest_like(release, files={
            "launcher/../../player-settings.json": {"sha256": "0" * 64, "size": 1}})),
        app_update.MSG_PATH_OUTSIDE),
    "broken update journal": (
        lambda home, tmp, release: write_json(home / "app-update.json", {"previous": "x"}),
        app_update.MSG_JOURNAL),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusals_change_nothing(tmp_path, home, setup, case):
    mutate, message = REFUSALS[case]
    mutate(home, tmp_path, setup)
    before = snapshot(home)
    outside = snapshot(tmp_path / "outside") if (tmp_path / "outside").exists() else None
    for options in (("--apply",), ()):
        done = remove(home, *options)
        assert done.returncode == 1
        assert done.stdout == ""
        assert done.stderr == "VOLMAR: " + message + "\n"
        assert snapshot(home) == before
    if outside is not None:
        assert snapshot(tmp_path / "outside") == outside


def test_a_link_above_the_home_is_refused(tmp_path, setup, home):
    before = snapshot(home)
    linked = tmp_path / "linked"
    os.symlink(home.parent, linked)
    done = remove(home, "--apply", home_argument=linked / home.name)
    assert done.returncode == 1
    assert done.stderr == "VOLMAR: " + app_update.MSG_LINK + "\n"
    assert snapshot(home) == before


@pytest.mark.parametrize("shape", ["missing", "file"])
def test_a_home_that_is_no_folder_is_refused(tmp_path, home, shape):
    uninstaller = tmp_path / "uninstaller-only"
    put(uninstaller, {"uninstaller/" + n: (releases.INSTALLER / n).read_bytes()
                      for n in ("app_remove.py", "app_update.py")})
    if shape == "file":
        home.parent.mkdir(parents=True)
        home.write_bytes(b"not a folder")
    done = remove(uninstaller, "--apply", home_argument=home)
    assert done.returncode == 1
    assert done.stderr == "VOLMAR: " + app_remove.HOME_MISSING + "\n"
    assert home.exists() == (shape == "file")
    assert not home.parent.joinpath("app-operation.lock").exists()


HOLD_LOCK = """
import sys
sys.path.insert(0, sys.argv[1])
import app_update
with app_update.lock(sys.argv[2]):
    print("held", flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("lock_name", ["app-operation.lock", "game-operation.lock"])
@pytest.mark.parametrize("options", [("--apply",), ()], ids=["apply", "preview"])
def test_locks_held_by_another_process_change_nothing(home, setup, lock_name, options):
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD_LOCK, str(releases.INSTALLER), str(home / lock_name)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        before = snapshot(home)
        done = remove(home, *options)
        assert done.returncode == 1
        assert done.stderr == "VOLMAR: " + app_update.MSG_BUSY + "\n"
        assert snapshot(home) == before
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert result_line(remove(home, "--apply")) == REMOVED_LINE % "true"


@pytest.mark.parametrize("arguments", [
    [],
    ["--home"],
    ["--home", ""],
    ["--home", "{home}", "--force"],
    ["--hom", "{home}"],
    ["--home", "{home}", "--app"],
    ["--home", "{home}", "extra"],
    ["-h"],
    ["--home", "{home}", "--help"],
])
def test_a_wrong_command_line_ends_with_status_2(home, setup, arguments):
    before = snapshot(home)
    command = [sys.executable, "-X", "utf8", str(home / "uninstaller" / "app_remove.py")]
    command += [a.format(home=home) for a in arguments]
    done = subprocess.run(command, capture_output=True, text=True, encoding="utf-8",
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"), timeout=60)
    assert done.returncode == 2
    assert done.stdout == ""
    assert "usage" in done.stderr
    assert snapshot(home) == before


def test_the_primitives_come_from_the_copy_beside_the_engine(tmp_path, home, setup):
    """Another app_update.py earlier on the module path (the runtime's path names
    app\\installer) must not be the one in use."""
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    (decoy / "app_update.py").write_text("raise SystemExit('decoy imported')\n")
    done = remove(home, "--apply", python_options=("-P",), env={"PYTHONPATH": str(decoy)})
    assert done.returncode == 0, done.stderr
    assert result_line(done) == REMOVED_LINE % "true"


def test_an_interrupted_update_is_settled_first(tmp_path, home, setup):
    """An update cut short after its first rename is undone, then the old release goes."""
    payload = setup
    newer = build(tmp_path / "release-2", 2)
    crashed = releases.run_engine("app_update.py", "--payload", newer.path, "--home", home,
                                  env=crash_env("install.after-app-renamed"))
    assert crashed.returncode != 0
    assert not (home / "app").exists()
    done = remove(home, "--apply")
    assert result_line(done) == REMOVED_LINE % "true"
    assert not (home / "app-update.json").exists()
    assert (home / "uninstall-receipt.json").read_bytes() == receipt_bytes(payload)
    stages = [p for p in home.iterdir() if p.name.startswith("app-stage-")]
    assert len(stages) == 1 and releases.intact(stages[0], newer)
