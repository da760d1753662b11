#!/usr/bin/python3
"""Stand-in for the runtime's python.exe: runs this machine's Python with the same
arguments. Each call appends its argument list to python.jsonl in the folder named
by VOLMAR_TEST_RECORD, so a test sees each argument exactly as the installation
procedure's native command line delivered it.

VOLMAR_TEST_KILL = before-update | after-update | before-rollback | after-rollback
ends the calling process (the installation procedure) at that moment, as a power
cut or a task manager would; during-update ends it while the update engine runs,
which then works on to its end, as on Windows the engine outlives the PowerShell
that started it. VOLMAR_TEST_AFTER_UPDATE changes the home after the
update engine has run: `damage-previous` edits a file of the kept earlier release,
`remove-launcher` deletes the installed launcher (as a scanner's quarantine would),
`nonce=<JSON value>` replaces the health ticket's nonce.
"""
import json
import os
import pathlib
import signal
import subprocess
import sys

arguments = sys.argv[1:]
record = pathlib.Path(os.environ["VOLMAR_TEST_RECORD"])
with open(record / "python.jsonl", "a", encoding="utf-8") as log:
    log.write(json.dumps(arguments) + "\n")

kind = "other"
if any(a.endswith("app_update.py") for a in arguments):
    kind = "update"
elif any(a.endswith("app_health.py") for a in arguments):
    kind = "rollback"
kill = os.environ.get("VOLMAR_TEST_KILL", "")

if kill == "before-" + kind:
    os.kill(os.getppid(), signal.SIGKILL)
    sys.exit(9)
engine = subprocess.Popen(["/usr/bin/python3"] + arguments)
if kill == "during-" + kind:
    os.kill(os.getppid(), signal.SIGKILL)
status = engine.wait()
if kind == "update":
    change = os.environ.get("VOLMAR_TEST_AFTER_UPDATE", "")
    home = pathlib.Path(arguments[arguments.index("--home") + 1])
    ticket_path = home / "app-health.json"
    if change == "damage-previous":
        previous = home / json.loads(ticket_path.read_text(encoding="utf-8"))["previous"]
        (previous / "MOD_LOCK.json").write_bytes(b'{"mods": ["changed"]}\r\n')
    elif change == "remove-launcher":
        (home / "app" / "launcher" / "VOLMAR-Launcher.exe").unlink()
    elif change.startswith("nonce="):
        ticket = json.loads(ticket_path.read_text(encoding="utf-8"))
        ticket["nonce"] = json.loads(change[len("nonce="):])
        ticket_path.write_text(json.dumps(ticket), encoding="utf-8")
if kill == "after-" + kind:
    os.kill(os.getppid(), signal.SIGKILL)
sys.exit(status)
