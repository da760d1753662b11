"""Small VOLMAR releases for the engine tests.

A release here is a folder holding a handful of files plus the manifest
`volmar-payload.json` in the exact form that the build ships (members sorted at every
level, two-space indentation, ": ", CR LF line ends including one after the closing
brace, ASCII only). Everything is built in a temporary folder given by the test.

    from releases import make_release, install_copy, intact, run_engine

    old = make_release(tmp_path / "r1", sequence=1)
    new = make_release(tmp_path / "r2", sequence=2)
    old.path        # pathlib.Path of the folder
    old.identity    # SHA-256 of the manifest bytes: the release identity
    old.sequence    # the manifest's sequence
    old.files       # {manifest key: bytes} of every listed file
    old.manifest    # the manifest as a dict (what was written)

    install_copy(home, old)          # home now holds `old` as if the engine installed it
    intact(home / "app", old)        # True when every listed file and the manifest match
    run_engine("app_update.py", "--payload", new.path, "--home", home)  # a real process

Functions:
    shipped_json(value) -> bytes
    default_files(sequence) -> {key: bytes}
    make_release(folder, sequence=1, *, launcher_version="1.0.0", files=None,
                 extra=None, omit=(), edit=None) -> Release
    write_manifest(folder, manifest) -> identity
    install_copy(home, release, token=None) -> marker dict
    intact(folder, release) -> bool
    run_engine(script, *args, env=None, cwd=None) -> subprocess.CompletedProcess
    load(name) -> the module `name` from payload/installer
    snapshot(folder) -> {relative path: bytes, or None for a folder}
    edited(path, value) -> a function that sets (or, with DELETE, removes) one member
                           of a JSON document in place and gives the document back
"""

import dataclasses
import hashlib
import importlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import uuid

REPO = pathlib.Path(__file__).resolve().parents[2]
INSTALLER = REPO / "payload" / "installer"
MANIFEST = "volmar-payload.json"

if str(INSTALLER) not in sys.path:
    sys.path.insert(0, str(INSTALLER))


def load(name):
    """Import an engine module (app_update, app_health, app_remove) from payload/installer."""
    return importlib.import_module(name)


def snapshot(folder):
    """Every entry below `folder`: relative path -> bytes, or None for a folder."""
    result = {}
    for root, folders, files in os.walk(folder):
        for name in folders:
            result[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as handle:
                result[os.path.relpath(path, folder)] = handle.read()
    return result


DELETE = object()


def edited(path, value):
    """A change of a JSON document (hostile variants): the member at `path`, a list of
    keys, becomes `value`, or is removed when `value` is DELETE."""
    def change(document):
        target = document
        for part in path[:-1]:
            target = target[part]
        if value is DELETE:
            del target[path[-1]]
        else:
            target[path[-1]] = value
        return document
    return change


def shipped_json(value):
    """The manifest's shipped layout: sorted, 2-space indent, CR LF, ASCII, final CR LF."""
    text = json.dumps(value, indent=2, sort_keys=True, ensure_ascii=True)
    return (text.replace("\n", "\r\n") + "\r\n").encode("ascii")


def default_files(sequence):
    """The five required files and a few more; contents differ from sequence to sequence."""
    tag = ("release %d\n" % sequence).encode("ascii")
    return {
        "Install-Player.ps1": b"# install script\r\n" + tag,
        "MOD_LOCK.json": b'{"mods": []}\r\n',
        "RUNTIME_LOCK.json": b'{"runtime": "17"}\r\n',
        "client/data/pack.bin": bytes(range(256)) * 8 + tag,
        "installer/app_update.py": b"# engine placeholder\n" + tag,
        "installer/client_engine.py": b"# game engine placeholder\n" + tag,
        "launcher/PlayerLauncher.ps1": b"# launcher ui\r\n" + tag,
        "launcher/VOLMAR-Launcher.exe": b"MZ" + bytes(64) + tag,
        "launcher/launcher-config.json": (
            b'{\r\n  "public_origin": "https://example.invalid",\r\n'
            b'  "release_key_id": "k%d"\r\n}' % sequence
        ),
        "launcher/release-public.pem": b"-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
    }


@dataclasses.dataclass
class Release:
    path: pathlib.Path
    sequence: int
    identity: str
    files: dict
    manifest: dict
    manifest_bytes: bytes


def write_manifest(folder, manifest):
    """Write `manifest` (a dict) in the shipped form into `folder`; gives its identity."""
    data = shipped_json(manifest)
    pathlib.Path(folder, MANIFEST).write_bytes(data)
    return hashlib.sha256(data).hexdigest()


def make_release(
    folder,
    sequence=1,
    *,
    launcher_version="1.0.0",
    files=None,
    extra=None,
    omit=(),
    edit=None,
):
    """Build a release folder.

    files: replaces the default file set ({key: bytes}); extra: added to it.
    omit: keys written into the manifest but not onto disk.
    edit: called with the manifest dict before it is written (hostile variants).
    """
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    content = dict(default_files(sequence) if files is None else files)
    content.update(extra or {})
    for key, data in content.items():
        if key in omit:
            continue
        target = folder.joinpath(*key.split("/"))
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    manifest = {
        "schema": 1,
        "project": "VOLMAR",
        "sequence": sequence,
        "launcherVersion": launcher_version,
        "files": {
            key: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
            for key, data in content.items()
        },
        "releaseInventory": {"launcherVersion": launcher_version},
    }
    if edit is not None:
        edit(manifest)
    data = shipped_json(manifest)
    (folder / MANIFEST).write_bytes(data)
    return Release(folder, sequence, hashlib.sha256(data).hexdigest(), content, manifest, data)


def install_copy(home, release, token=None):
    """Put `release` into `home` as an installed, committed release (no engine involved)."""
    home = pathlib.Path(home)
    home.mkdir(parents=True, exist_ok=True)
    shutil.copytree(release.path, home / "app")
    marker = {
        "schema": 1,
        "sequence": release.sequence,
        "payloadSha256": release.identity,
        "launcherVersion": release.manifest.get("launcherVersion", ""),
        "transactionId": token or uuid.uuid4().hex,
    }
    text = json.dumps(marker, indent=2, ensure_ascii=False).replace("\n", "\r\n")
    (home / "active-app.json").write_bytes(text.encode("utf-8"))
    return marker


def intact(folder, release):
    """True when `folder` holds every listed file of `release` and its exact manifest."""
    folder = pathlib.Path(folder)
    try:
        if (folder / MANIFEST).read_bytes() != release.manifest_bytes:
            return False
        return all(
            folder.joinpath(*key.split("/")).read_bytes() == data
            for key, data in release.files.items()
        )
    except OSError:
        return False


def run_engine(script, *args, env=None, cwd=None):
    """Run payload/installer/<script> in a fresh interpreter in UTF-8 mode, as the chain does."""
    command = [sys.executable, "-X", "utf8", str(INSTALLER / script)] + [str(a) for a in args]
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        command, env=full_env, cwd=cwd, capture_output=True, text=True, encoding="utf-8",
        timeout=120,
    )
