"""The journey suite's test bed: one Wine prefix whose user profile is named
like a real one at its worst (run.sh creates it), the PowerShell bridge at the
prefix's powershell.exe, the runtime's stand-in interpreter, the release
service, and ways to run and read what a player's machine would show.

The helpers of the Wine tests (tests/wine) and the PowerShell tests
(tests/powershell) are used as they are; this module only joins them up.
"""
from __future__ import annotations

import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time
import zipfile
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(REPO / "tests" / "wine"))

import winetools  # noqa: E402
from buildpaths import windows_build  # noqa: E402
from launcher_home import wait_for  # noqa: E402
from powershell_bridge import in_this_prefix  # noqa: E402

HOME_NAME = "VOLMAR-Tervane"
PYTHON_RUNTIME = "python-3.13.7"   # the bootstrap's pinned runtime folder
PYTHON_STAND_IN = REPO / "tests" / "powershell" / "install" / "python-standin.py"
INSTALLED_LINE = "VOLMAR установлен."
# The setup program's line once its payload is proven and staged.
STAGED_LINE = "Проверка прошла. Устанавливаю VOLMAR в ваш профиль Windows..."


def build_file(*parts: str) -> pathlib.Path:
    path = windows_build().joinpath(*parts)
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing: build the windows preset first")
    return path


def release_setup(sequence: int) -> pathlib.Path:
    """The setup program of release 1 to 5."""
    if sequence == 1:
        return build_file("tests", "wine", "VOLMAR-Setup-update-test-1.exe")
    return build_file("tests", "journey", f"VOLMAR-Setup-journey-{sequence}.exe")


def delta_setup(sequence: int, base: int) -> pathlib.Path:
    """The delta setup program that rebuilds release `sequence` from release `base`."""
    return build_file("tests", "journey", f"VOLMAR-Setup-journey-{sequence}-delta-from-{base}.exe")


def release_files(sequence: int) -> dict[str, str]:
    """Every file of the payload that release `sequence`'s setup program embeds
    (2 to 5): relative path -> SHA-256, as `tree` gives an installed `app`."""
    with zipfile.ZipFile(build_file("tests", "journey", f"journey-release{sequence}.zip")) as archive:
        return {info.filename: hashlib.sha256(archive.read(info)).hexdigest() for info in archive.infolist()}


class Bed:
    """The prefix's profile, the installation home in it, and the record folder
    where the stand-ins write what they were asked (VOLMAR_TEST_RECORD)."""

    def __init__(self, work: pathlib.Path):
        self.user = os.environ["USER"]
        self.profile_windows = f"C:\\users\\{self.user}"
        self.local_windows = self.profile_windows + "\\AppData\\Local"
        self.home_windows = self.local_windows + "\\" + HOME_NAME
        self.profile = pathlib.Path(os.path.realpath(winetools.prefix() / "drive_c" / "users" / self.user))
        self.local = self.profile / "AppData" / "Local"
        self.home = self.local / HOME_NAME
        # Wine keeps the profile's TEMP in the profile itself, not under AppData.
        self.temp = self.profile / "Temp"
        self.windows_folder = pathlib.Path(os.path.realpath(winetools.prefix() / "drive_c" / "windows"))
        self.downloads = self.profile / "Downloads"
        self.record = work / "record"
        self.desktop = work / "desktop"
        self.programs = work / "programs"
        for folder in (self.record, self.desktop, self.programs, self.downloads):
            folder.mkdir(parents=True, exist_ok=True)
        self.env = {
            "VOLMAR_TEST_RECORD": str(self.record),
            "VOLMAR_TEST_DESKTOP": str(self.desktop),
            "VOLMAR_TEST_PROGRAMS": str(self.programs),
        }

    def install_bridge(self) -> None:
        target = winetools.powershell_path()
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(build_file("tests", "journey", "volmar-journey-powershell.exe"), target)
        (target.parent / "powershell-bridge.txt").write_text(
            winetools.to_windows(HERE / "powershell_bridge.py") + "\n", encoding="utf-8")

    def provide_runtime(self) -> None:
        """The runtime as the bootstrap leaves it: the stand-in interpreter (this
        machine's Python) and the path configuration naming the home as the
        installation procedure names it."""
        runtime = self.home / "bootstrap" / PYTHON_RUNTIME
        runtime.mkdir(parents=True, exist_ok=True)
        shutil.copy2(PYTHON_STAND_IN, runtime / "python.exe")
        (runtime / "python.exe").chmod(0o755)
        home = str(self.home)
        (runtime / "python313._pth").write_bytes(
            f"python313.zip\n.\n{home}\\app\\installer\n{home}\\bootstrap\\site-packages\nimport site\n".encode())

    def downloaded(self, sequence: int) -> pathlib.Path:
        """Release `sequence`'s setup program, saved where a browser saves it."""
        target = self.downloads / "VOLMAR-Setup.exe"
        shutil.copy2(release_setup(sequence), target)
        return target

    def run_setup(self, setup: pathlib.Path, *args: str, extra: dict | None = None,
                  timeout: float = 240) -> subprocess.CompletedProcess:
        windows = self.profile_windows + "\\" + str(setup.relative_to(self.profile)).replace("/", "\\")
        return winetools.run([windows, *args], env={**self.env, **(extra or {})}, timeout=timeout)

    # What the chain left behind.

    def records(self, name: str) -> list:
        path = self.record / name
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line]

    def log(self, name: str) -> str:
        path = self.record / name
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def started_by(self) -> str:
        """The command line of the setup program behind the last hand-over to PowerShell."""
        lines = [line for line in self.log("bridge.log").splitlines() if line.startswith("bridge: started by ")]
        assert len(lines) >= 1, self.log("bridge.log")
        return lines[-1][len("bridge: started by "):]

    def diagnostics(self) -> str:
        parts = []
        for name in ("bridge.log", "launcher.log", "window.jsonl"):
            parts.append(f"--- {name}\n{self.log(name)[-4000:]}")
        for name in ("setup.log", "setup-errors.log"):
            path = self.home / "logs" / name
            if path.exists():
                parts.append(f"--- {name}\n{path.read_text(encoding='utf-8', errors='replace')[-4000:]}")
        return "\n".join(parts)

    def active(self) -> dict:
        return json.loads((self.home / "active-app.json").read_text(encoding="utf-8"))

    def installed_manifest(self) -> dict:
        return json.loads((self.home / "app" / "volmar-payload.json").read_text(encoding="utf-8"))

    def setup_results(self) -> list[str]:
        path = self.home / "logs" / "setup.log"
        if not path.exists():
            return []
        return [line.split(" setup result=", 1)[1] for line in path.read_text(encoding="utf-8").splitlines()]

    def work_folders(self) -> list[pathlib.Path]:
        # A folder that is not there would make every "none left" check pass.
        assert self.temp.is_dir(), f"no temporary folder at {self.temp}"
        return sorted(self.temp.glob("volmar-installer-*"))


def running(pid: int) -> bool:
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def command_line(pid: int) -> str:
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def close_launcher(pid: int, seconds: float = 60) -> None:
    """Closes the launcher's window as the player does (taskkill without /f asks
    its windows to close) and waits until the launcher has ended."""
    winetools.run(["taskkill", "/im", "VOLMAR-Launcher.exe"])
    assert wait_for(lambda: not running(pid), seconds), f"the launcher {pid} did not close"


def start_launcher(bed: Bed, stderr=subprocess.DEVNULL) -> subprocess.Popen:
    """The installed launcher as the player opens it from its shortcut; its
    error output (which the setup program it starts inherits) goes to `stderr`."""
    exe = bed.home_windows + "\\app\\launcher\\VOLMAR-Launcher.exe"
    return subprocess.Popen(["wine", exe], stdout=subprocess.DEVNULL, stderr=stderr,
                            env=winetools.wine_environment(bed.env), cwd="/tmp")


def wait_quiet(bed: Bed, seconds: float = 120) -> bool:
    """Waits until no setup program's work folder is left (the program removes it
    as its last step)."""
    time.sleep(0.5)
    return wait_for(lambda: not bed.work_folders(), seconds)


PWSH = REPO / ".tools" / "pwsh" / "pwsh"
START_SCRIPT = REPO / "tests" / "powershell" / "common" / "Start-Script.ps1"
UNINSTALL_BOUNDARY = REPO / "tests" / "powershell" / "others" / "doubles" / "uninstall-boundary.ps1"


def windows_words(command: str) -> list[str]:
    """The words of a Windows command line without quotes inside words (the
    uninstall entry's form)."""
    return [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', command)]


def run_uninstall_entry(bed: Bed, answer: str) -> subprocess.CompletedProcess:
    """Runs the uninstall entry's command line as Windows runs it, with
    PowerShell 7 in place of Windows PowerShell and the uninstaller's boundary
    stand-ins; `answer` is what the player types at the confirmation."""
    (entry,) = bed.records("registry-writes.jsonl")[-1:]
    values = {v["Name"]: v["Value"] for v in entry["Values"]}
    words = windows_words(values["UninstallString"])
    assert words[0] == str(bed.windows_folder / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"), words
    assert words[1:5] == ["-NoProfile", "-ExecutionPolicy", "RemoteSigned", "-File"], words
    (bed.record / "uninstall-entry.json").write_text(json.dumps(values), encoding="utf-8")
    env = dict(os.environ)
    env.update(bed.env)
    env.update({
        "LOCALAPPDATA": str(bed.local),
        "WINDIR": str(bed.windows_folder),
        "VOLMAR_TEST_BOUNDARY_RECORD": str(bed.record / "uninstall.log"),
        "VOLMAR_TEST_REGISTRY": str(bed.record / "uninstall-entry.json"),
    })
    proc = subprocess.run([str(PWSH), "-NoProfile", "-File", str(START_SCRIPT), "-StandIn", str(UNINSTALL_BOUNDARY),
                           *words[5:]], input=(answer + "\n").encode(), capture_output=True, env=env,
                          timeout=120, cwd=str(bed.profile))
    proc.stdout = proc.stdout.decode("utf-8", "replace")
    proc.stderr = proc.stderr.decode("utf-8", "replace")
    return proc


def tree(folder: pathlib.Path) -> dict[str, str]:
    """Every file below `folder`: relative path -> SHA-256."""
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file()}


SERVED = re.compile(r'"GET (\S+) HTTP/[0-9.]+" (\d{3}) (\d+) ')


def served(access_log: pathlib.Path, since: int = 0) -> list[tuple[str, int, int]]:
    """What nginx served after the first `since` bytes of its access log:
    (path, status, body bytes) per request."""
    text = access_log.read_bytes()[since:].decode("utf-8", "replace")
    return [(m[1], int(m[2]), int(m[3])) for m in map(SERVED.search, text.splitlines()) if m]


def _started_at(pid: int) -> float | None:
    """The wall-clock time at which process `pid` started (from /proc, to the clock's tick)."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    since_boot = int(fields[19]) / os.sysconf("SC_CLK_TCK")
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - since_boot)


class HandOverClock:
    """Takes, in the background while an automatic update runs, the moment of
    the launcher's hand-over (the start of the setup program that it starts
    with --automatic, as /proc tells it) and of the new launcher's health proof
    (the proof file's modification time; when the installation procedure
    deleted the proof between two looks, the moment its ticket was found gone,
    which the procedure deletes right after it). `is_setup`, when given,
    tells another setup program's command line instead (one that a player
    started, say), whose start then counts as the hand-over."""

    def __init__(self, bed: Bed, is_setup: Callable[[str], bool] | None = None):
        self.home = bed.home
        self._is_setup = is_setup or (lambda line: "\\updates\\VOLMAR-Setup-" in line and " --automatic " in line)
        self.setup_pid: int | None = None
        self.handed_over: float | None = None
        self.proved: float | None = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        return False

    def seconds(self) -> float:
        """From the hand-over to the proof."""
        assert self.handed_over is not None, "no hand-over to a setup program was seen"
        assert self.proved is not None, "no health proof was seen"
        assert self.proved > self.handed_over, (self.handed_over, self.proved)
        return self.proved - self.handed_over

    def _setup_started(self) -> float | None:
        for proc in pathlib.Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            pid = int(proc.name)
            line = command_line(pid)
            if self._is_setup(line) and in_this_prefix(pid):
                self.setup_pid = pid
                return _started_at(pid)
        return None

    def _watch(self) -> None:
        ticket = self.home / "app-health.json"
        ticket_seen = False
        while not self._stop.wait(0.005 if self.handed_over else 0.02):
            if self.handed_over is None:
                self.handed_over = self._setup_started()
                continue
            try:
                proofs = [p for p in self.home.iterdir() if p.name.startswith("health-") and p.name.endswith(".ok")]
                for proof in proofs:
                    self.proved = proof.stat().st_mtime
            except FileNotFoundError:
                pass
            if self.proved is not None:
                return
            if ticket.exists():
                ticket_seen = True
            elif ticket_seen:
                self.proved = time.time()
                return
