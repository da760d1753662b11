"""Builds an installation home with an installed release for the script runs.

The release carries the real engines and scripts from payload/ (so that the
installed launcher script, the game-client installation script and the
uninstaller run from where they run on a player's machine) and is installed by
the real update engine. The home then gets what the installation procedure adds
around the release: the uninstaller folder, a private Python runtime (a stand-in
python.exe that runs this machine's Python and records its arguments) with its
path configuration, and some of the player's own data.

Usage: make_home.py HOME WORK [--no-python]
Prints one JSON object: the release's identity and sequence, the listed files,
and the player's files with their contents (hex).
"""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))

import releases  # noqa: E402  (needs the path above)

PAYLOAD = REPO / "payload"
REAL = {
    "installer/app_update.py": PAYLOAD / "installer" / "app_update.py",
    "installer/app_remove.py": PAYLOAD / "installer" / "app_remove.py",
    "installer/client_engine.py": PAYLOAD / "installer" / "client_engine.py",
    "installer/bootstrap-python.ps1": PAYLOAD / "installer" / "bootstrap-python.ps1",
    "installer/Install-Client.ps1": PAYLOAD / "installer" / "Install-Client.ps1",
    "installer/Uninstall-Player.ps1": PAYLOAD / "installer" / "Uninstall-Player.ps1",
    "launcher/PlayerLauncher.ps1": PAYLOAD / "launcher" / "PlayerLauncher.ps1",
}
UNINSTALLER_FILES = ("app_remove.py", "app_update.py", "Uninstall-Player.ps1")

PLAYER_DATA = {
    "game/saves/Мой мир/level.dat": b"world \x00\x01\x02",
    "game/options.txt": b"fov:90\n",
    "player-settings.json": b'{"memory": 4096}',
    "logs/installation.log": b"install\r\n",
    "bootstrap/site-packages/pkg/__init__.py": b"",
    "Launch-VOLMAR.vbs": b'Set w = CreateObject("WScript.Shell")\r\n',
}

# Runs this machine's Python with the arguments it was given, after appending
# them (one JSON list per call) to the file that VOLMAR_TEST_PYTHON_LOG names.
STAND_IN = """#!/bin/sh
if [ -n "$VOLMAR_TEST_PYTHON_LOG" ]; then
  /usr/bin/python3 -c 'import json, sys; open(sys.argv[1], "a", encoding="utf-8").write(json.dumps(sys.argv[2:], ensure_ascii=False) + "\\n")' "$VOLMAR_TEST_PYTHON_LOG" "$@"
fi
exec /usr/bin/python3 "$@"
"""


def path_configuration(home):
    # The bootstrap's five lines, the home written as the scripts compose it.
    lines = ["python313.zip", ".", home + "\\app\\installer", home + "\\bootstrap\\site-packages", "import site"]
    return "".join(line + "\n" for line in lines)


def main():
    home = pathlib.Path(sys.argv[1])
    work = pathlib.Path(sys.argv[2])
    with_python = "--no-python" not in sys.argv[3:]

    release = releases.make_release(work / "release", 1, extra={k: v.read_bytes() for k, v in REAL.items()})
    home.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(
        [sys.executable, "-X", "utf8", str(PAYLOAD / "installer" / "app_update.py"),
         "--payload", str(release.path), "--home", str(home)],
        capture_output=True, text=True, encoding="utf-8")
    if done.returncode != 0:
        sys.exit("update engine failed: " + done.stdout + done.stderr)

    uninstaller = home / "uninstaller"
    uninstaller.mkdir()
    for name in UNINSTALLER_FILES:
        shutil.copyfile(home / "app" / "installer" / name, uninstaller / name)

    for key, data in PLAYER_DATA.items():
        target = home.joinpath(*key.split("/"))
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)

    if with_python:
        runtime = home / "bootstrap" / "python-3.13.7"
        runtime.mkdir(parents=True, exist_ok=True)
        python = runtime / "python.exe"
        python.write_text(STAND_IN, encoding="ascii")
        python.chmod(python.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        (runtime / "python313._pth").write_bytes(path_configuration(str(home)).encode("utf-8"))

    print(json.dumps({
        "identity": release.identity,
        "sequence": release.sequence,
        "files": sorted(release.files),
        "player": {k: v.hex() for k, v in PLAYER_DATA.items()},
    }))


if __name__ == "__main__":
    main()
