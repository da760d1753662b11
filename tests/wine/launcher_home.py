"""An installed home for the native launcher's Wine tests: the payload tree the
launcher was built against, copied into <home>/app, with the launcher itself at
app/launcher/VOLMAR-Launcher.exe; and the build's trust settings."""
from __future__ import annotations

import base64
import json
import pathlib
import re
import shutil
import subprocess
import time

import winetools
from buildpaths import windows_build


def launcher_exe() -> pathlib.Path:
    path = windows_build() / "native-launcher" / "VOLMAR-Launcher.exe"
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing: build the windows preset first")
    return path


def make_home(root: pathlib.Path) -> pathlib.Path:
    tree = pathlib.Path((windows_build() / "native-launcher" / "integrity-tree.txt").read_text().strip())
    home = root / "VOLMAR-Tervane"
    shutil.copytree(tree, home / "app")
    shutil.copy2(launcher_exe(), home / "app" / "launcher" / "VOLMAR-Launcher.exe")
    return home


def build_setting(name: str) -> str:
    cache = (windows_build() / "CMakeCache.txt").read_text(encoding="utf-8")
    m = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", cache, re.M)
    assert m, f"{name} is not in the build's cache"
    return m.group(1)


def dev_private_key() -> pathlib.Path | None:
    key = windows_build() / "release-dev-key" / "release-dev-private.pem"
    return key if key.is_file() else None


def signed_envelope(key: pathlib.Path, release: dict, work: pathlib.Path) -> bytes:
    payload = json.dumps(release, separators=(",", ":")).encode("utf-8")
    (work / "payload.json").write_bytes(payload)
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key), "-out", str(work / "payload.sig"),
                    str(work / "payload.json")], check=True, capture_output=True)
    signature = (work / "payload.sig").read_bytes()
    return json.dumps({
        "algorithm": "RS256",
        "keyId": build_setting("VOLMAR_RELEASE_KEY_ID"),
        "payload": base64.b64encode(payload).decode("ascii"),
        "signature": base64.b64encode(signature).decode("ascii"),
    }).encode("utf-8")


def wait_for(predicate, seconds: float, step: float = 0.2) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


class Launcher:
    """A running native launcher under Wine, ended (killed) on exit."""

    def __init__(self, home: pathlib.Path, env: dict | None = None):
        self.exe = home / "app" / "launcher" / "VOLMAR-Launcher.exe"
        self.env = env or {}
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(["wine", str(self.exe)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=winetools.wine_environment(self.env),
                                     cwd="/tmp")
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=60)
        return False
