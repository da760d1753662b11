"""The whole chain on Linux, on the real payload, with the real engines.

A release is what the build makes of payload/: when the Linux build has packed
its payload archive (build/<preset>/payload/payload.zip), that archive and its
assembled tree are used as they are; otherwise the test assembles payload/ with
the build tools itself, with a test key and a stand-in native launcher. Then:

1. payload-extract (the setup program's own validation and staging) stages
   release 1, and the staged tree is byte for byte the archive;
2. the update engine installs it into a fresh home, and the player creates data;
3. release 2, packed by the same tool from the same tree with a higher sequence
   and a native launcher that never proves itself, is staged and installed over
   it, with a health ticket;
4. that launcher, started with the ticket's nonce, exits without the health
   proof; the rollback script restores release 1 and writes the failure record;
5. the removal engine, run from the uninstaller folder as the uninstaller runs
   it, removes release 1 and keeps every file of the player's.

Windows-only parts (PowerShell, mutexes, shortcuts) are not played here; the
installation procedure's own sequence is run for real by the Pester suites in
tests/powershell/install.
"""
import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))
sys.path.insert(0, str(REPO / "tools"))

import buildpaths  # noqa: E402
import pack_payload  # noqa: E402

TOOLS = REPO / "tools"
MANIFEST = "volmar-payload.json"
LAUNCHER = "launcher/VOLMAR-Launcher.exe"

# Never writes the health proof, whatever it is given: the failed release.
SILENT_LAUNCHER = b"import sys\n# a native launcher that never shows its window\nsys.exit(1)\n"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def run(*command, env=None):
    return subprocess.run([str(part) for part in command], capture_output=True, encoding="utf-8", env=env)


def engine(script, *arguments):
    """A Python piece of the chain, started as the installation procedure starts it."""
    return run(sys.executable, "-X", "utf8", script, *arguments)


def result_of(done):
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def payload_extract():
    return buildpaths.built(buildpaths.linux_build() / "tools" / "payload-extract" / "payload-extract",
                            "VOLMAR_LINUX_BUILD")


@pytest.fixture(scope="module")
def release_one(tmp_path_factory):
    """(archive bytes, assembled tree, launcher bytes) of release 1."""
    build = buildpaths.linux_build() / "payload"
    if (build / "payload.zip").exists():
        tree = build / "tree"
        return (build / "payload.zip").read_bytes(), tree, (tree / "launcher" / "VOLMAR-Launcher.exe").read_bytes()
    folder = tmp_path_factory.mktemp("release-one")
    key = folder / "release-public.pem"
    made = run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", folder / "private.pem")
    assert made.returncode == 0, made.stderr
    assert run("openssl", "pkey", "-in", folder / "private.pem", "-pubout", "-out", key).returncode == 0
    tree = folder / "tree"
    done = run(sys.executable, TOOLS / "assemble_payload.py", "--source", REPO / "payload", "--tree", tree,
               "--public-key", key, "--origin", "https://updates.example.org/", "--key-id", "e2e")
    assert done.returncode == 0, done.stderr
    launcher = b"import sys\n# stand-in for the native launcher of release 1\nsys.exit(0)\n"
    (folder / "launcher.exe").write_bytes(launcher)
    done = run(sys.executable, TOOLS / "pack_payload.py", "--tree", tree, "--launcher", folder / "launcher.exe",
               "--sequence", "1", "--version", "0.1.0", "--out", folder / "payload.zip")
    assert done.returncode == 0, done.stderr
    return (folder / "payload.zip").read_bytes(), tree, launcher


def archive_files(archive):
    with zipfile.ZipFile(io.BytesIO(archive)) as reader:
        return {info.filename: reader.read(info) for info in reader.infolist()}


def stage(payload_extract, archive, folder):
    """Stage an archive as the setup program does; gives the staging directory."""
    folder.mkdir()
    (folder / "payload.zip").write_bytes(archive)
    done = run(payload_extract, folder / "payload.zip", folder / "payload")
    assert (done.returncode, done.stderr) == (0, "")
    return folder / "payload"


def tree_files(folder):
    return {
        path.relative_to(folder).as_posix(): path.read_bytes()
        for path in folder.rglob("*")
        if path.is_file()
    }


def test_release_is_staged_installed_updated_rolled_back_and_removed(payload_extract, release_one, tmp_path):
    archive1, tree, _ = release_one
    files1 = archive_files(archive1)
    manifest1 = json.loads(files1[MANIFEST])
    sequence1, identity1 = manifest1["sequence"], sha256(files1[MANIFEST])
    home = tmp_path / "LocalAppData" / "VOLMAR-Tervane"

    # 1. Staging: exactly the archive's files, the manifest carried byte for byte.
    staged1 = stage(payload_extract, archive1, tmp_path / "volmar-installer-1")
    assert tree_files(staged1) == files1

    # 2. First installation into a fresh home.
    installed = result_of(engine(staged1 / "installer" / "app_update.py", "--payload", staged1, "--home", home))
    assert installed == {"state": "installed", "sequence": sequence1, "previous": None}
    assert sha256((home / "app" / MANIFEST).read_bytes()) == identity1
    marker = json.loads((home / "active-app.json").read_bytes())
    assert (marker["sequence"], marker["payloadSha256"]) == (sequence1, identity1)
    assert not (home / "app-health.json").exists()
    # The launcher's public configuration was seeded from the release.
    assert json.loads((home / "launcher-config.json").read_bytes()) == json.loads(files1["launcher/launcher-config.json"])
    # The game engine of the release answers under the operation locks.
    status = result_of(engine(home / "app" / "installer" / "client_engine.py", "--home", home, "status"))
    assert (status["state"], status["sequence"]) == ("no-game", sequence1)

    player = {
        "game/saves/world-1/level.dat": b"\x00world",
        "player-settings.json": b'{"language": "ru"}',
        "logs/installation.log": b"played\r\n",
    }
    for name, data in player.items():
        (home / name).parent.mkdir(parents=True, exist_ok=True)
        (home / name).write_bytes(data)
    untracked = home / "app" / "installer" / "__pycache__" / "client_engine.cpython-313.pyc"
    untracked.parent.mkdir()
    untracked.write_bytes(b"cache")

    # 3. Release 2 from the same tree by the same tool, higher sequence, a launcher that never proves itself.
    silent = tmp_path / "silent-launcher.exe"
    silent.write_bytes(SILENT_LAUNCHER)
    version2 = manifest1["launcherVersion"].split("-")[0] + "-next"
    packed = run(sys.executable, TOOLS / "pack_payload.py", "--tree", tree, "--launcher", silent,
                 "--sequence", sequence1 + 1, "--version", version2, "--out", tmp_path / "release-2.zip")
    assert packed.returncode == 0, packed.stderr
    archive2 = (tmp_path / "release-2.zip").read_bytes()
    files2 = archive_files(archive2)
    identity2 = sha256(files2[MANIFEST])
    assert {name for name in files2} == {name for name in files1}
    assert [name for name in files2 if files2[name] != files1[name]] == [LAUNCHER, MANIFEST]

    staged2 = stage(payload_extract, archive2, tmp_path / "volmar-installer-2")
    updated = result_of(engine(staged2 / "installer" / "app_update.py", "--payload", staged2, "--home", home))
    assert updated["state"] == "installed" and updated["sequence"] == sequence1 + 1
    previous = updated["previous"]
    ticket = json.loads((home / "app-health.json").read_bytes())
    assert ticket["previous"] == previous and ticket["sequence"] == sequence1 + 1
    assert (ticket["before"]["sequence"], ticket["before"]["payloadSha256"]) == (sequence1, identity1)

    # 4. The health handshake: the new launcher exits without writing the proof.
    launcher = home / "app" / "launcher" / "VOLMAR-Launcher.exe"
    assert launcher.read_bytes() == SILENT_LAUNCHER
    env = dict(os.environ, VOLMAR_UPDATE_HEALTH=ticket["nonce"])
    started = subprocess.run([sys.executable, str(launcher)], env=env, timeout=32)
    assert started.returncode != 0
    assert not (home / ("health-%s.ok" % ticket["nonce"])).exists()
    rolled = result_of(engine(staged2 / "installer" / "app_health.py", "--home", home, "--rollback"))
    assert rolled == {"state": "rolled-back", "sequence": sequence1}
    assert sha256((home / "app" / MANIFEST).read_bytes()) == identity1
    assert json.loads((home / "active-app.json").read_bytes()) == ticket["before"]
    assert json.loads((home / "launcher-update-failure.json").read_bytes()) == {
        "sequence": sequence1 + 1,
        "payloadSha256": identity2,
    }
    assert not (home / "app-health.json").exists() and not (home / previous).exists()
    failed = [path for path in home.iterdir() if path.name.startswith("app-failed-")]
    assert len(failed) == 1 and (failed[0] / LAUNCHER).read_bytes() == SILENT_LAUNCHER
    # Release 1 is whole again: its launcher, the untracked cache and every listed file.
    for name, data in files1.items():
        assert (home / "app" / name).read_bytes() == data, name
    assert untracked.read_bytes() == b"cache"

    # 5. Removal, from the uninstaller folder as the installation procedure fills it.
    uninstaller = home / "uninstaller"
    uninstaller.mkdir()
    for name in ("app_remove.py", "app_update.py", "Uninstall-Player.ps1"):
        shutil.copy(home / "app" / "installer" / name, uninstaller / name)
    preview = result_of(engine(uninstaller / "app_remove.py", "--home", home))
    assert preview == {"state": "preview", "managedFiles": len(files1), "gameDataRemoved": False}
    removed = result_of(engine(uninstaller / "app_remove.py", "--home", home, "--apply"))
    assert removed == {"state": "uninstalled", "gameDataRemoved": False, "untrackedAppFilesRetained": True}
    for name in files1:
        assert not (home / "app" / name).exists(), name
    assert untracked.read_bytes() == b"cache"
    for name, data in player.items():
        assert (home / name).read_bytes() == data, name
    assert (home / "launcher-config.json").exists() and (home / "launcher-update-failure.json").exists()
    assert not (home / "active-app.json").exists()
    receipt = json.loads((home / "uninstall-receipt.json").read_bytes())
    assert (receipt["sequence"], receipt["payloadSha256"], receipt["gameDataRemoved"]) == (sequence1, identity1, False)
    # The staged payloads were only read.
    assert tree_files(staged1) == files1 and tree_files(staged2) == files2


def test_setup_validation_and_update_engine_accept_the_release_and_refuse_a_tampered_copy(payload_extract, release_one, tmp_path):
    archive, _, _ = release_one
    files = archive_files(archive)
    # Change one byte of a listed file inside the archive, keeping the archive valid.
    tampered = io.BytesIO()
    with zipfile.ZipFile(tampered, "w", zipfile.ZIP_DEFLATED) as writer:
        for name, data in files.items():
            writer.writestr(name, data + b" " if name == "RUNTIME_LOCK.json" else data)
    (tmp_path / "tampered.zip").write_bytes(tampered.getvalue())
    done = run(payload_extract, tmp_path / "tampered.zip", tmp_path / "staged")
    assert done.returncode == 1
    assert done.stderr == "payload integrity mismatch: RUNTIME_LOCK.json\n"
    # A staged copy changed after validation is refused by the update engine.
    staged = stage(payload_extract, archive, tmp_path / "volmar-installer")
    (staged / "MOD_LOCK.json").write_bytes(b"{}")
    done = engine(staged / "installer" / "app_update.py", "--payload", staged, "--home", tmp_path / "home")
    assert done.returncode == 1
    assert done.stderr == "VOLMAR: Повреждён файл пакета: MOD_LOCK.json\n"
    assert not (tmp_path / "home" / "app").exists()


def test_the_same_inputs_pack_to_the_same_archive(release_one, tmp_path):
    archive, tree, launcher = release_one
    manifest = json.loads(archive_files(archive)[MANIFEST])
    copy = tmp_path / "elsewhere" / "tree"
    shutil.copytree(tree, copy)
    (copy / MANIFEST).unlink(missing_ok=True)
    (copy / LAUNCHER).unlink(missing_ok=True)
    for path in copy.rglob("*"):
        os.utime(path, (86400, 86400))
    (tmp_path / "launcher.exe").write_bytes(launcher)
    again = tmp_path / "again.zip"
    done = run(sys.executable, TOOLS / "pack_payload.py", "--tree", copy, "--launcher", tmp_path / "launcher.exe",
               "--sequence", manifest["sequence"], "--version", manifest["launcherVersion"], "--out", again)
    assert done.returncode == 0, done.stderr
    assert sha256(again.read_bytes()) == sha256(archive)
    assert pack_payload.sha256(archive) in done.stdout
