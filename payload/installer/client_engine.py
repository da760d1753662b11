"""Game engine of the VOLMAR launcher, in the form that this build ships.

This build carries no game: no client, no modifications, no game packages.
The engine therefore does only what the rest of the chain relies on and says
plainly that there is nothing more:

- it takes the operation locks, `app-operation.lock` then `game-operation.lock`,
  for every operation, exactly as a real game engine must, so that updates,
  rollbacks and removals see the same exclusion they will see later;
- `status` reports the installed release (its `sequence` and `launcherVersion`)
  and that no game is configured;
- `install` and `launch` refuse with that same plain message.

It uses the shared primitives of the update engine beside it (app_update.py),
never copies of them.

Usage: client_engine.py --home HOME {status,install,launch}
Prints one JSON object on standard output on success (exit status 0), or one
line "VOLMAR: <message>" on standard error (exit status 1); a wrong command
line exits with 2.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from app_update import (  # noqa: E402  (the module path must be set first)
    MANIFEST,
    Refusal,
    _Parser,
    _streams_utf8,
    operation_locks,
    read,
    run_command,
    safe,
)

OPERATIONS = ("status", "install", "launch")

NO_GAME = "В этой сборке VOLMAR игра не настроена."
HOME_MISSING = "Каталог установки VOLMAR не найден"
BAD_RELEASE = "Неверный манифест выпуска лаунчера"

STATE_NO_GAME = "no-game"


def release_manifest():
    """The manifest of the release that this engine belongs to (one folder up)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    manifest = read(os.path.join(root, MANIFEST))
    if not isinstance(manifest, dict):
        raise Refusal(BAD_RELEASE)
    return manifest


def run(home, operation):
    home = safe(home)
    if not os.path.isdir(home):
        raise Refusal(HOME_MISSING)
    with operation_locks(home):
        if operation != "status":
            raise Refusal(NO_GAME)
        manifest = release_manifest()
        return {
            "state": STATE_NO_GAME,
            "gameConfigured": False,
            "sequence": manifest.get("sequence"),
            "launcherVersion": manifest.get("launcherVersion"),
            "message": NO_GAME,
        }


def main(argv=None):
    _streams_utf8()
    parser = _Parser(prog="client_engine.py", add_help=False, allow_abbrev=False)
    parser.add_argument("--home", required=True)
    parser.add_argument("operation", choices=OPERATIONS)
    arguments = parser.parse_args(argv)
    return run_command(run, arguments.home, arguments.operation)


if __name__ == "__main__":
    sys.exit(main())
