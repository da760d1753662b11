"""Shared helpers for the Wine tests: the prefix, Windows-side paths and
environment, running Windows programs and capturing their output, the recording
stand-in for PowerShell and the dialog watcher.

Wine takes some Windows variables (WINDIR, TEMP, LOCALAPPDATA, ...) from the
prefix, not from the Linux environment, so a test that needs them changed runs
its program through `volmar-wine-helper.exe run`.
"""
from __future__ import annotations

import contextlib
import functools
import os
import pathlib
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from buildpaths import windows_build  # noqa: E402

DEFAULT_TIMEOUT = 120


def wine_environment(extra: dict | None = None) -> dict:
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    # Wine reads command-line words and paths from Linux in the locale's encoding;
    # the tests pass Cyrillic, so it has to be UTF-8.
    if not env.get("LC_ALL"):
        env["LC_ALL"] = "C.UTF-8"
    if extra:
        env.update(extra)
    return env


def prefix() -> pathlib.Path:
    return pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine"))


def to_windows(path: os.PathLike | str) -> str:
    """A Linux path as Wine sees it through its Z: drive."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


@functools.lru_cache(maxsize=None)
def windows_env(name: str) -> str:
    """A variable of the prefix's own Windows environment (e.g. TEMP)."""
    out = subprocess.run(["wine", "cmd", "/c", f"echo %{name}%"], capture_output=True,
                         env=wine_environment(), timeout=DEFAULT_TIMEOUT, check=True)
    return out.stdout.decode("utf-8", "replace").strip()


def to_unix(windows_path: str) -> pathlib.Path:
    """A C: path of the prefix as a Linux path."""
    drive, _, rest = windows_path.partition(":")
    if drive.upper() == "Z":
        return pathlib.Path("/" + rest.replace("\\", "/").lstrip("/"))
    assert drive.upper() == "C", windows_path
    return prefix() / "drive_c" / rest.replace("\\", "/").lstrip("/")


def build_output(name: str) -> pathlib.Path:
    """A program of the Windows build; fails clearly when the build lacks it."""
    for sub in ("tests/wine", "cmd/setup"):
        path = windows_build() / sub / name
        if path.is_file():
            return path
    raise FileNotFoundError(f"{name} is not in {windows_build()}: build the windows preset first")


def run(args: list, env: dict | None = None, timeout: float = DEFAULT_TIMEOUT,
        cwd: os.PathLike | str | None = None) -> subprocess.CompletedProcess:
    """Runs a Windows program (`args[0]` a Linux path) under Wine; stdout and stderr
    are decoded from UTF-8."""
    proc = subprocess.run(["wine", str(args[0]), *map(str, args[1:])], capture_output=True,
                          env=wine_environment(env), timeout=timeout, cwd=cwd or "/tmp")
    proc.stdout = proc.stdout.decode("utf-8", "replace")
    proc.stderr = proc.stderr.decode("utf-8", "replace")
    return proc


def run_with_windows_env(program: os.PathLike, args: list, changes: list[str] | None = None,
                         hold_exited: bool = False, no_handles: bool = False,
                         env: dict | None = None,
                         timeout: float = DEFAULT_TIMEOUT) -> subprocess.CompletedProcess:
    """Runs `program` with Windows-side environment changes ("NAME=value" sets,
    "-NAME" removes). With hold_exited, "{held-pid}" in args is the id of a process
    that has ended but whose handle is still held open. With no_handles the
    program gets no standard handles at all."""
    helper = build_output("volmar-wine-helper.exe")
    cmd = [helper, "run"] + (["--hold-exited"] if hold_exited else [])
    cmd += (["--no-handles"] if no_handles else []) + list(changes or [])
    cmd += ["--", to_windows(program), *args]
    return run(cmd, env=env, timeout=timeout)


def trust_authority(cert: os.PathLike) -> None:
    """Makes the prefix trust a test certificate authority (WinHTTP checks
    servers against the prefix's root store)."""
    trusted = run([build_output("volmar-update-check-test.exe"), "trust-ca", to_windows(cert)])
    assert trusted.stdout.strip() == "trusted", trusted.stdout + trusted.stderr


def powershell_path() -> pathlib.Path:
    return prefix() / "drive_c" / "windows" / "system32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"


@contextlib.contextmanager
def stand_in_powershell():
    """Installs the recording stand-in as the prefix's powershell.exe for the
    duration, then puts back what was there."""
    target = powershell_path()
    target.parent.mkdir(parents=True, exist_ok=True)
    backup = target.with_name("powershell.exe.volmar-test-backup")
    had_original = target.exists()
    if had_original and not backup.exists():
        shutil.copy2(target, backup)
    shutil.copy2(build_output("volmar-test-powershell.exe"), target)
    try:
        yield target
    finally:
        if had_original:
            shutil.copy2(backup, target)
            backup.unlink()
        else:
            target.unlink(missing_ok=True)


class DialogWatcher:
    """Waits in the background for a window with the given caption, records its
    texts and presses OK. Use as a context manager around the program that
    should (or should not) show the dialog."""

    def __init__(self, caption: str, seconds: int = 60):
        self.caption = caption
        self.seconds = seconds
        self.proc = None
        self.returncode = None
        self.lines: list[str] = []

    def __enter__(self):
        helper = build_output("volmar-wine-helper.exe")
        self.proc = subprocess.Popen(["wine", str(helper), "dialog", self.caption, str(self.seconds)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=wine_environment(), cwd="/tmp")
        return self

    def __exit__(self, *exc):
        try:
            out, _ = self.proc.communicate(timeout=self.seconds + 30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        self.returncode = self.proc.returncode
        self.lines = out.decode("utf-8", "replace").splitlines()
        return False

    def stop(self) -> None:
        """Ends the watch before its time, for a program that has ended: a
        dialog of it is over by then, and the helper, had it found one, ends
        as soon as it has pressed OK."""
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    @property
    def shown(self) -> bool:
        return self.returncode == 0

    def value(self, key: str) -> list[str]:
        return [line[len(key) + 1:] for line in self.lines if line.startswith(key + "=")]


@contextlib.contextmanager
def windows_sleeper(program: os.PathLike | None = None, seconds: int = 60):
    """Starts `volmar-wine-helper.exe sleep` (or a copy of it at `program`) and
    yields (Windows process id, Popen); ends it afterwards."""
    exe = program or build_output("volmar-wine-helper.exe")
    proc = subprocess.Popen(["wine", str(exe), "sleep", str(seconds)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=wine_environment(), cwd="/tmp")
    try:
        line = proc.stdout.readline().decode("ascii", "replace").strip()
        assert line.startswith("pid="), f"sleeper said {line!r}"
        yield int(line[4:]), proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=30)
