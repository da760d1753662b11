#!/usr/bin/python3
"""The Linux half of the journey suite's PowerShell bridge (see powershell_bridge.cpp).

    powershell_bridge.py <status file> <Setup-Player.ps1> <payload folder>

All three arrive as Windows paths. Wine hands this program the Windows
environment as it is: names keep their Windows case (`windir`), LOCALAPPDATA,
USERPROFILE and APPDATA stay Windows paths, TEMP and TMP arrive only as WINETEMP
and WINETMP. PowerShell on Linux needs Linux paths, so each is translated
through the prefix's drive links, as `winepath -u` would, then to the real
path: the raw translation goes through the prefix's `dosdevices/c:` link, which
the update engine rightly refuses as a link in the home's path. `winepath` itself
is not used: it starts a Wine process of its own, and one in many hundreds
failed under load with exit status 1, which failed that journey. The Windows
form of every translated variable is kept in VOLMAR_JOURNEY_WINDOWS_<NAME>, so
that the launcher stand-in can hand the launcher its own environment back.

PowerShell 7 runs the setup script through tests/powershell/common/Start-Script.ps1
with the window stand-in (setup-window.ps1). Its output goes to bridge.log in the
folder named by VOLMAR_TEST_RECORD; its exit status goes to the status file,
written last by rename.
"""
import os
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
PWSH = REPO / ".tools" / "pwsh" / "pwsh"
START_SCRIPT = REPO / "tests" / "powershell" / "common" / "Start-Script.ps1"
WINDOW_STAND_IN = HERE / "setup-window.ps1"
WINDOWS_PREFIX = "VOLMAR_JOURNEY_WINDOWS_"
sys.path.insert(0, str(REPO / "tests" / "wine"))

import winetools  # noqa: E402


def to_linux(windows_path: str) -> str:
    """The Linux path of an absolute Windows path in this prefix. Wine matches
    names without regard to case, so a component that is not there as written
    is looked for so; one that is not there at all is kept as written (the
    status file does not exist yet)."""
    match = re.fullmatch(r"(?:\\\\\?\\)?([A-Za-z]):(?:[\\/](.*))?", windows_path)
    if not match:
        raise ValueError(f"not an absolute Windows path: {windows_path!r}")
    root = pathlib.Path(os.path.realpath(winetools.prefix() / "dosdevices" / (match[1].lower() + ":")))
    path = root
    for part in re.split(r"[\\/]", match[2] or ""):
        if part in ("", "."):
            continue
        if part == "..":
            # As on Windows, ".." at the drive's root stays there.
            if path != root:
                path = path.parent
            continue
        candidate = path / part
        if not os.path.lexists(candidate) and path.is_dir():
            # Wine compares names by a one-to-one case table, which lower()
            # comes closest to; casefold() would also match "ß" with "SS".
            lowered = part.lower()
            candidate = next((entry for entry in path.iterdir() if entry.name.lower() == lowered), candidate)
        path = candidate
    return os.path.realpath(path)


def linux_environment(env: dict) -> dict:
    env = dict(env)
    by_upper = {name.upper(): name for name in env}
    for name in ("LOCALAPPDATA", "USERPROFILE", "APPDATA", "WINDIR"):
        original = by_upper.get(name)
        if original is None:
            continue
        value = env.pop(original)
        env[WINDOWS_PREFIX + original] = value
        env[name] = to_linux(value)
    for name, wine_name in (("TEMP", "WINETEMP"), ("TMP", "WINETMP")):
        if wine_name in env:
            env[name] = to_linux(env[wine_name])
    return env


def in_this_prefix(pid: int) -> bool:
    """Whether process `pid` runs in the Wine prefix that this process runs in:
    other suites may run Wine beside it, with programs of the same names."""
    try:
        environment = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False
    return ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode() in environment


def setup_programs() -> list[str]:
    """The command lines of the setup programs running now in this prefix (Wine
    shows a Windows program's command line as its process's)."""
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            line = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except (OSError, ValueError):
            continue
        if re.search(r"\\VOLMAR-Setup[^\\]*\.exe\b", line) and proc.name.isdigit() and in_this_prefix(int(proc.name)):
            found.append(line)
    return found


def main() -> int:
    status_windows, script_windows, payload_windows = sys.argv[1:4]
    # Without the status file's Linux path the Windows side can only wait for
    # its deadline; from here on every failure ends in a status.
    status = pathlib.Path(to_linux(status_windows))
    code = 99
    try:
        record = pathlib.Path(os.environ["VOLMAR_TEST_RECORD"])
        env = linux_environment(os.environ)
        args = [str(PWSH), "-NoProfile", "-NonInteractive", "-File", str(START_SCRIPT),
                "-StandIn", str(WINDOW_STAND_IN), to_linux(script_windows), "-PayloadDir", to_linux(payload_windows)]
        with open(record / "bridge.log", "ab") as log:
            # Wine starts this program detached from powershell.exe, so the setup
            # program that is waiting for it is found by its image name.
            for setup in setup_programs():
                log.write(f"bridge: started by {setup}\n".encode())
            log.write(("bridge: " + " ".join(args) + "\n").encode())
            log.flush()
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                    cwd=env.get("TEMP", "/tmp"))
            (record / "powershell.pid").write_text(str(proc.pid))
            code = proc.wait()
            log.write(f"bridge: PowerShell ended with {code}\n".encode())
        if code < 0:
            code = 128 - code   # killed by a signal, as a shell reports it
    finally:
        part = status.with_name(status.name + ".part")
        part.write_text(f"{code}\n")
        os.replace(part, status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
