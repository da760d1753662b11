"""Builds a staged payload for the installation runs: a small release (see
tests/python/releases.py) carrying the real engines, the real installation
scripts and a stand-in native launcher.

    make_payload.py FOLDER SEQUENCE [--launcher MODE] [--tag TEXT]

The stand-in launcher is the release's own launcher/VOLMAR-Launcher.exe, a Python
program: a release whose launcher does not prove itself is then exactly what gets
rolled back. MODE is what it does when started (a file `launcher-mode` in the
folder named by VOLMAR_TEST_RECORD overrides it, so that one release can fail one
start and succeed the next):
    prove      writes health-<nonce>.ok in the home when VOLMAR_UPDATE_HEALTH holds
               32 lowercase hexadecimal digits, then exits
    wrong-nonce  writes a proof for another nonce, then exits
    silent     exits at once without proof
    hang       runs for 45 s without proof
    kill-setup ends its parent (the installation procedure) at once, then exits
Every start appends one JSON line to launcher.jsonl in the record folder: the mode,
the nonce it saw, the health ticket's nonce at that moment, its process id.
"""

import argparse
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[3]
PAYLOAD = REPO / "payload"
sys.path.insert(0, str(REPO / "tests" / "python"))
import releases  # noqa: E402

STANDIN = r'''import json, os, pathlib, re, signal, sys, time
MODE = %(mode)r
home = pathlib.Path(__file__).resolve().parents[2]
record = pathlib.Path(os.environ["VOLMAR_TEST_RECORD"])
override = record / "launcher-mode"
mode = override.read_text().strip() if override.exists() else MODE
nonce = os.environ.get("VOLMAR_UPDATE_HEALTH", "")
try:
    ticket_nonce = json.loads((home / "app-health.json").read_text(encoding="utf-8-sig"))["nonce"]
except (OSError, ValueError, KeyError):
    ticket_nonce = None
with open(record / "launcher.jsonl", "a", encoding="utf-8") as log:
    log.write(json.dumps({"mode": mode, "nonce": nonce, "ticketNonce": ticket_nonce,
                          "pid": os.getpid(), "release": %(sequence)d,
                          "automatic": os.environ.get("VOLMAR_AUTOMATIC_UPDATE")}) + "\n")
if mode == "prove" and re.fullmatch(r"[0-9a-f]{32}", nonce):
    (home / ("health-" + nonce + ".ok")).write_bytes(b"ready")
    sys.exit(0)
if mode == "wrong-nonce":
    (home / ("health-" + "0" * 32 + ".ok")).write_bytes(b"ready")
    sys.exit(0)
if mode == "hang":
    time.sleep(45)
if mode == "kill-setup":
    os.kill(os.getppid(), signal.SIGKILL)
sys.exit(1)
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("sequence", type=int)
    parser.add_argument("--launcher", default="prove")
    parser.add_argument("--tag")
    options = parser.parse_args()

    extra = {
        "Install-Player.ps1": (PAYLOAD / "Install-Player.ps1").read_bytes(),
        "launcher/assets/VOLMAR.ico": b"\x00\x00\x01\x00icon",
    }
    for name in ("app_update.py", "app_health.py", "app_remove.py", "Uninstall-Player.ps1",
                 "bootstrap-python.ps1"):
        extra["installer/" + name] = (PAYLOAD / "installer" / name).read_bytes()
    if options.tag is not None:
        extra["README_PLAYER_RU.txt"] = options.tag.encode("utf-8")
    extra["launcher/VOLMAR-Launcher.exe"] = (
        STANDIN % {"mode": options.launcher, "sequence": options.sequence}).encode("utf-8")
    release = releases.make_release(options.folder, options.sequence, extra=extra)
    print(release.identity)


if __name__ == "__main__":
    main()
