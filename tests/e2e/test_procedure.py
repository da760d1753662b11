"""The installation procedure's sequence on Linux, with the real engines.

Install-Player.ps1 cannot run here (there is no PowerShell on these machines), so
`Procedure` below follows its steps under the same numbers and makes the same
decisions: it runs the real update engine and rollback script from a staged
payload with the script's own command lines, reads the health ticket, hands the
nonce to a stand-in launcher and waits for `health-<nonce>.ok`, and takes the
failure path with its rollback rule. Read it next to Install-Player.ps1.

What Linux cannot play is left out and said so where it would run: the named
mutexes (steps 3, 4 and 14 only record ownership, which the failure path reads),
the Python bootstrap (step 5 uses this interpreter), and the shell integration
(step 12 runs as with VOLMAR_SKIP_SHELL_INTEGRATION=1).

The stand-in launcher is the release's own `launcher/VOLMAR-Launcher.exe`: a small
Python program baked into each test release, so that a release with a launcher
that does not start is exactly what gets rolled back. It does what the installed
launcher promises: with a valid nonce in VOLMAR_UPDATE_HEALTH it writes
`health-<nonce>.ok` with the text "ready" in the home, or it withholds it.
"""

import dataclasses
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import uuid

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PAYLOAD_SOURCE = REPO / "payload"
INSTALL_PLAYER = PAYLOAD_SOURCE / "Install-Player.ps1"

sys.path.insert(0, str(REPO / "tests" / "python"))
import releases  # noqa: E402  (the release builder shared with the engine tests)


# ---------------------------------------------------------------------------
# The procedure's fixed texts and command lines, taken from the script itself so
# that this test cannot drift from it.

def _script_text():
    return INSTALL_PLAYER.read_text(encoding="utf-8-sig")


def _table(name):
    text = _script_text()
    start = text.index("$%s = @{" % name)
    block = text[start:text.index("\n}", start)]
    return dict(re.findall(r"^\s*(\w+)\s*=\s*'([^']*)'\s*$", block, re.M))


TEXT = _table("VolmarText")

UPDATE_ARGUMENTS_IN_SCRIPT = "@('-X', 'utf8', $engine, '--payload', $Payload, '--home', $InstallHome)"
ROLLBACK_ARGUMENTS_IN_SCRIPT = (
    "@('-X', 'utf8', $rollbackScript, '--home', $InstallHome, '--rollback')"
)

NONCE_FORM = re.compile(r"[0-9a-f]{32}")
UNINSTALLER_FILES = ("app_remove.py", "app_update.py", "Uninstall-Player.ps1")
HEALTH_SECONDS = 32
POLL_SECONDS = 0.1


# ---------------------------------------------------------------------------
# The stand-in launcher. Its behaviour is baked into the release; a file
# `standin-mode` in the home overrides it, so that the same release can fail one
# start and succeed the next.

STANDIN = r'''
import os, pathlib, re, sys, time
home = pathlib.Path(__file__).resolve().parents[2]
override = home / "standin-mode"
mode = override.read_text().strip() if override.exists() else %(mode)r
nonce = os.environ.get("VOLMAR_UPDATE_HEALTH", "")
with open(home / "standin-launcher.log", "a", encoding="utf-8") as log:
    log.write("%%s %%s %%d\n" %% (mode, nonce, os.getpid()))
if mode == "prove" and re.fullmatch(r"[0-9a-f]{32}", nonce):
    (home / ("health-" + nonce + ".ok")).write_bytes(b"ready")
    sys.exit(0)
if mode == "wrong-nonce":
    (home / ("health-" + "0" * 32 + ".ok")).write_bytes(b"ready")
    sys.exit(0)
if mode == "hang":
    time.sleep(600)
sys.exit(1)
'''


def standin(mode, sequence):
    return (STANDIN % {"mode": mode} + "# release %d\n" % sequence).encode("utf-8")


def make_payload(folder, sequence, launcher="prove", tag=None):
    """A staged payload carrying the real engines and uninstaller and a stand-in launcher."""
    extra = {
        "installer/app_update.py": (PAYLOAD_SOURCE / "installer" / "app_update.py").read_bytes(),
        "installer/app_health.py": (PAYLOAD_SOURCE / "installer" / "app_health.py").read_bytes(),
        "installer/app_remove.py": (PAYLOAD_SOURCE / "installer" / "app_remove.py").read_bytes(),
        "installer/Uninstall-Player.ps1": (
            PAYLOAD_SOURCE / "installer" / "Uninstall-Player.ps1"
        ).read_bytes(),
        "launcher/VOLMAR-Launcher.exe": standin(launcher, sequence),
    }
    if tag is not None:
        extra["README_PLAYER_RU.txt"] = tag.encode("utf-8")
    return releases.make_release(folder, sequence, extra=extra)


# ---------------------------------------------------------------------------
# The procedure.

class Failure(Exception):
    """A failure of one step: the text becomes the failure line."""


@dataclasses.dataclass
class Outcome:
    status: int
    message: str = None
    warnings: list = dataclasses.field(default_factory=list)
    lines: list = dataclasses.field(default_factory=list)
    engine_runs: list = dataclasses.field(default_factory=list)
    nonce: str = None
    launcher: subprocess.Popen = None

    @property
    def failure_line(self):
        return None if self.message is None else "VOLMAR: " + self.message


def read_document(path):
    # As the PowerShell pieces read: UTF-8 text, a byte-order mark accepted.
    return json.loads(pathlib.Path(path).read_text(encoding="utf-8-sig"))


def sequence_of(value):
    # Only a JSON integer is a release number (a boolean is not one).
    return value if isinstance(value, int) and not isinstance(value, bool) else None


class Procedure:
    def __init__(self, payload, home, *, automatic=False, health_seconds=HEALTH_SECONDS,
                 after_update=None):
        self.payload = pathlib.Path(payload)
        self.home = pathlib.Path(home)
        self.automatic = automatic
        self.health_seconds = health_seconds
        self.after_update = after_update
        # The process environment: VOLMAR_UPDATE_HEALTH stays in it after a failure.
        self.env = dict(os.environ)
        if automatic:
            self.env["VOLMAR_AUTOMATIC_UPDATE"] = "1"
        else:
            self.env.pop("VOLMAR_AUTOMATIC_UPDATE", None)

    # State of one run.
    def _reset(self):
        self.setup_mutex_owned = False
        self.launcher_mutex_owned = False
        self.rollback_allowed = False
        self.python = None
        self.launcher = None
        self.outcome = Outcome(status=1)

    def run(self):
        self._reset()
        try:
            self._steps()
            self.outcome.status = 0
        except (Failure, OSError, ValueError) as failure:
            self.outcome.message = str(failure)
            self._failure_path()
        finally:
            # Launcher mutex first, then the setup mutex.
            self.launcher_mutex_owned = False
            self.setup_mutex_owned = False
        self.outcome.launcher = self.launcher
        return self.outcome

    @property
    def ticket(self):
        return self.home / "app-health.json"

    def _python(self, *arguments):
        completed = subprocess.run(
            [self.python] + [str(a) for a in arguments], env=self.env,
            capture_output=True, text=True, encoding="utf-8", timeout=120,
        )
        self.outcome.engine_runs.append(completed)
        return completed.returncode

    def _rollback_command(self):
        return self._python("-X", "utf8", self.payload / "installer" / "app_health.py",
                            "--home", self.home, "--rollback")

    def _steps(self):
        # 1. A payload without its manifest is nothing that can be checked.
        if not (self.payload / "volmar-payload.json").is_file():
            raise Failure(TEXT["NoManifest"])

        # 2. Automatic mode refuses the release that the failure record names.
        record_path = self.home / "launcher-update-failure.json"
        if self.automatic and record_path.is_file():
            record = read_document(record_path)
            manifest = read_document(self.payload / "volmar-payload.json")
            recorded = sequence_of(record.get("sequence") if isinstance(record, dict) else None)
            incoming = sequence_of(manifest.get("sequence") if isinstance(manifest, dict) else None)
            if recorded is not None and incoming is not None and recorded == incoming:
                raise Failure(TEXT["Deferred"])

        # 3 and 4. The mutexes (not on Linux): both acquired.
        self.setup_mutex_owned = True
        self.launcher_mutex_owned = True

        # 5. The Python runtime (the bootstrap does not run here).
        self.python = sys.executable

        # 6. Update command, output let through, exit status alone relied on.
        status = self._python("-X", "utf8", self.payload / "installer" / "app_update.py",
                              "--payload", self.payload, "--home", self.home)
        if status != 0:
            raise Failure(TEXT["UpdateFailed"])
        if self.after_update is not None:
            self.after_update(self.home)

        # 7. Something to return to exactly when the engine left a ticket.
        if self.ticket.is_file():
            self.rollback_allowed = True

        # 8.
        launcher = self.home / "app" / "launcher" / "VOLMAR-Launcher.exe"
        if not launcher.is_file():
            raise Failure(TEXT["LauncherMissing"])

        # 9. Launch helper: two CR LF lines, UTF-8 without byte-order mark.
        helper = ('Set w = CreateObject("WScript.Shell")\r\n'
                  'w.Run """%s""", 0, False\r\n' % launcher)
        (self.home / "Launch-VOLMAR.vbs").write_bytes(helper.encode("utf-8"))

        # 10. Uninstaller folder and its three copies; links are refused.
        folder = self.home / "uninstaller"
        if folder.is_symlink():
            raise Failure(TEXT["UninstallerLink"])
        folder.mkdir(exist_ok=True)
        for name in UNINSTALLER_FILES:
            target = folder / name
            if target.is_symlink():
                raise Failure(TEXT["UninstallerFileLink"])
            shutil.copyfile(self.home / "app" / "installer" / name, target)

        # 11 and 12. Uninstall command, shortcuts, uninstall entry: Windows only
        # (as with VOLMAR_SKIP_SHELL_INTEGRATION=1).

        # 13. The success line comes before the handshake.
        self.outcome.lines.append(TEXT["Success"])

        # 14. The new launcher must be able to take its mutex.
        self.launcher_mutex_owned = False

        self._handshake(launcher)

    def _handshake(self, launcher):
        # 15.1 and 15.2.
        has_ticket = self.ticket.is_file()
        if has_ticket:
            nonce = read_document(self.ticket).get("nonce")
            # The nonce becomes a file name: only the engine's own form is accepted.
            if not isinstance(nonce, str) or NONCE_FORM.fullmatch(nonce) is None:
                raise Failure(TEXT["BadNonce"])
        else:
            nonce = uuid.uuid4().hex
        self.outcome.nonce = nonce

        # 15.3 and 15.4.
        self.env["VOLMAR_UPDATE_HEALTH"] = nonce
        self.launcher = subprocess.Popen([sys.executable, str(launcher)], env=self.env)

        # 15.5 and 15.6.
        proof = self.home / ("health-%s.ok" % nonce)
        deadline = time.monotonic() + self.health_seconds
        while (not proof.exists() and self.launcher.poll() is None
               and time.monotonic() < deadline):
            time.sleep(POLL_SECONDS)

        # 15.7, in this order. The proof is tested again after the loop.
        if proof.exists():
            if has_ticket:
                self.ticket.unlink()
            proof.unlink()
            del self.env["VOLMAR_UPDATE_HEALTH"]
            return
        if self.launcher.poll() is not None:
            if not has_ticket:
                raise Failure(TEXT["FirstStartFailed"])
            if self._rollback_command() != 0:
                raise Failure(TEXT["RollbackFailed"])
            raise Failure(TEXT["RolledBack"])
        raise Failure(TEXT["Unconfirmed"])

    def _failure_path(self):
        # 2. A ticket while the launcher mutex is still owned and the runtime is
        # known: also a failed update may have left a release to return to.
        if self.launcher_mutex_owned and self.python is not None and self.ticket.is_file():
            self.rollback_allowed = True
        # 3. Roll back only when no launcher of the new release may still be running.
        if not self.rollback_allowed or not self.ticket.is_file():
            return
        if self.launcher is not None and self.launcher.poll() is None:
            return
        try:
            status = self._rollback_command()
        except OSError:
            self.outcome.warnings.append(TEXT["RollbackNotStarted"])
            return
        if status != 0:
            self.outcome.warnings.append(TEXT["RollbackUnconfirmed"])


# ---------------------------------------------------------------------------
# Helpers of the tests.

@pytest.fixture
def home(tmp_path):
    return tmp_path / "local" / "VOLMAR-Tervane"


@pytest.fixture
def stage(tmp_path):
    """stage(sequence, launcher="prove", tag=None): a fresh staged payload folder."""
    counter = [0]

    def build(sequence, launcher="prove", tag=None):
        counter[0] += 1
        folder = tmp_path / "temp" / ("volmar-installer-%d" % counter[0]) / "payload"
        return make_payload(folder, sequence, launcher, tag)

    return build


@pytest.fixture
def started():
    """Stand-in launchers left running by a test are ended with it."""
    processes = []
    yield processes
    for process in processes:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()


def run(payload, home, started, **options):
    outcome = Procedure(payload.path, home, **options).run()
    started.append(outcome.launcher)
    return outcome


def marker(home):
    return read_document(home / "active-app.json")


def standin_log(home):
    path = home / "standin-launcher.log"
    return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


def folders(home, prefix):
    return sorted(p for p in home.iterdir() if p.name.startswith(prefix))


def snapshot(home):
    """Names and bytes of everything in the home, for 'nothing changed' checks."""
    return {
        str(p.relative_to(home)): (p.read_bytes() if p.is_file() else None)
        for p in sorted(home.rglob("*"))
    }


# ---------------------------------------------------------------------------
# The script and this test agree.

def test_texts_and_command_lines_are_the_scripts():
    script = _script_text()
    assert UPDATE_ARGUMENTS_IN_SCRIPT in script
    assert ROLLBACK_ARGUMENTS_IN_SCRIPT in script
    assert "UpdateEngine      = 'installer\\app_update.py'" in script
    assert "RollbackScript    = 'installer\\app_health.py'" in script
    assert "$VolmarHealthSeconds = %d" % HEALTH_SECONDS in script
    assert "$VolmarHealthPollMilliseconds = %d" % int(POLL_SECONDS * 1000) in script
    for key in ("NoManifest", "Deferred", "UpdateFailed", "LauncherMissing", "Success",
                "FirstStartFailed", "RollbackFailed", "RolledBack", "Unconfirmed",
                "RollbackUnconfirmed", "RollbackNotStarted", "BadNonce"):
        assert TEXT.get(key), key
    assert TEXT["RolledBack"] == "Новый лаунчер не запустился. Предыдущая рабочая версия восстановлена."
    # The nonce check in the script is the same anchored form as here.
    assert "-cmatch '\\A[0-9a-f]{32}\\z'" in script


def test_step_5_runtime_pin_matches_the_payloads_runtime_lock():
    # The bootstrap keeps its own copy of the pin; it must be the one the payload
    # records for the game engine.
    bootstrap = (PAYLOAD_SOURCE / "installer" / "bootstrap-python.ps1").read_text(encoding="utf-8-sig")
    constants = dict(re.findall(r"^\$(VolmarPython\w+) = (?:\[long\])?'?([^'\r\n]*)'?\r?$", bootstrap, re.M))
    lock = json.loads((PAYLOAD_SOURCE / "RUNTIME_LOCK.json").read_text(encoding="utf-8"))
    pinned = lock["runtimes"]["python_windows"]
    assert constants["VolmarPythonVersion"] == pinned["version"]
    assert constants["VolmarPythonArchiveName"] == pinned["file"]
    assert int(constants["VolmarPythonArchiveSize"]) == pinned["size"]
    assert constants["VolmarPythonArchiveSha256"] == pinned["sha256"]
    assert constants["VolmarPythonDownloadUri"] == pinned["url"]
    assert pinned["url"].endswith("/%s/%s" % (pinned["version"], pinned["file"]))


# ---------------------------------------------------------------------------
# First installation.

def test_first_installation_is_proven_and_leaves_nothing_to_roll_back(home, stage, started):
    r1 = stage(1)
    outcome = run(r1, home, started)

    assert (outcome.status, outcome.message) == (0, None)
    assert outcome.lines == [TEXT["Success"]]
    update = outcome.engine_runs[0]
    assert json.loads(update.stdout) == {"state": "installed", "sequence": 1, "previous": None}
    assert releases.intact(home / "app", r1)
    assert marker(home)["payloadSha256"] == r1.identity
    # No ticket: the nonce was drawn afresh, the proof was seen and removed.
    assert not (home / "app-health.json").exists()
    assert NONCE_FORM.fullmatch(outcome.nonce)
    assert standin_log(home)[-1].split()[:2] == ["prove", outcome.nonce]
    assert list(home.glob("health-*.ok")) == []
    # Launch helper and uninstaller folder.
    launcher = home / "app" / "launcher" / "VOLMAR-Launcher.exe"
    assert (home / "Launch-VOLMAR.vbs").read_bytes() == (
        'Set w = CreateObject("WScript.Shell")\r\nw.Run """%s""", 0, False\r\n' % launcher
    ).encode("utf-8")
    for name in UNINSTALLER_FILES:
        assert (home / "uninstaller" / name).read_bytes() == \
            (home / "app" / "installer" / name).read_bytes()


@pytest.mark.parametrize("launcher", ["silent", "wrong-nonce"])
def test_first_installation_without_proof_stays_installed(home, stage, started, launcher):
    r1 = stage(1, launcher)
    outcome = run(r1, home, started)

    assert outcome.status == 1
    assert outcome.failure_line == "VOLMAR: Не удалось открыть интерфейс VOLMAR. Повторите установку."
    assert outcome.warnings == []
    # Nothing to return to: no rollback ran, the new release stays.
    assert len(outcome.engine_runs) == 1
    assert releases.intact(home / "app", r1)
    assert not (home / "launcher-update-failure.json").exists()
    assert folders(home, "app-failed-") == []


def test_payload_without_manifest_fails_before_anything(home, stage, started):
    r1 = stage(1)
    (r1.path / "volmar-payload.json").unlink()
    outcome = run(r1, home, started)

    assert outcome.failure_line == "VOLMAR: " + TEXT["NoManifest"]
    assert outcome.engine_runs == []
    assert not home.exists()


# ---------------------------------------------------------------------------
# Update over a working release.

def test_update_proven_with_the_tickets_nonce_deletes_the_ticket(home, stage, started):
    r1 = stage(1)
    assert run(r1, home, started).status == 0
    r2 = stage(2)
    tickets = []
    outcome = run(r2, home, started,
                  after_update=lambda h: tickets.append(read_document(h / "app-health.json")))

    assert (outcome.status, outcome.message) == (0, None)
    ticket = tickets[0]
    assert (ticket["sequence"], ticket["payloadSha256"]) == (2, r2.identity)
    # The launcher was handed the ticket's nonce and proved with it.
    assert outcome.nonce == ticket["nonce"]
    assert standin_log(home)[-1].split()[:2] == ["prove", ticket["nonce"]]
    assert not (home / "app-health.json").exists()
    assert list(home.glob("health-*.ok")) == []
    assert releases.intact(home / "app", r2)
    # The replaced release is kept, not deleted.
    assert releases.intact(home / ticket["previous"], r1)


def test_update_without_proof_is_rolled_back_and_deferred_in_automatic_mode(home, stage, started):
    r1 = stage(1)
    assert run(r1, home, started).status == 0
    r2 = stage(2, "silent")
    outcome = run(r2, home, started)

    # 15.7: the launcher exited without proof and a ticket existed: rollback.
    assert outcome.status == 1
    assert outcome.failure_line == "VOLMAR: " + TEXT["RolledBack"]
    assert outcome.warnings == []
    rollback = outcome.engine_runs[-1]
    assert rollback.returncode == 0
    assert json.loads(rollback.stdout) == {"state": "rolled-back", "sequence": 1}
    assert releases.intact(home / "app", r1)
    assert marker(home)["payloadSha256"] == r1.identity
    assert not (home / "app-health.json").exists()
    assert read_document(home / "launcher-update-failure.json") == {
        "sequence": 2, "payloadSha256": r2.identity,
    }
    [failed] = folders(home, "app-failed-")
    assert releases.intact(failed, r2)

    # Step 2: the same release number comes again in automatic mode: refused
    # before any mutex or engine, and the home is left exactly as it was.
    before = snapshot(home)
    again = stage(2, "silent")
    deferred = run(again, home, started, automatic=True)
    assert deferred.failure_line == "VOLMAR: " + TEXT["Deferred"]
    assert deferred.engine_runs == []
    assert snapshot(home) == before

    # A run started by the user never consults the record.
    by_user = run(again, home, started)
    assert by_user.message != TEXT["Deferred"]
    assert by_user.engine_runs[0].returncode == 0

    # A higher release number passes in automatic mode.
    r3 = stage(3)
    fixed = run(r3, home, started, automatic=True)
    assert (fixed.status, fixed.message) == (0, None)
    assert releases.intact(home / "app", r3)


@pytest.mark.parametrize(
    "record, automatic, deferred",
    [
        ({"sequence": 2, "payloadSha256": "0" * 64}, True, True),
        ({"sequence": 1, "payloadSha256": "0" * 64}, True, False),
        ({"sequence": 2, "payloadSha256": "0" * 64}, False, False),
        ({"sequence": "2"}, True, False),
        ({"payloadSha256": "0" * 64}, True, False),
    ],
)
def test_deferral_decision(home, stage, started, record, automatic, deferred):
    home.mkdir(parents=True)
    # Written with a byte-order mark: the procedure accepts one.
    (home / "launcher-update-failure.json").write_bytes(
        b"\xef\xbb\xbf" + json.dumps(record).encode("utf-8"))
    outcome = run(stage(2), home, started, automatic=automatic)
    if deferred:
        assert outcome.message == TEXT["Deferred"]
        assert not (home / "app").exists()
    else:
        assert (outcome.status, outcome.message) == (0, None)


def test_unproven_start_keeps_ticket_and_a_rerun_reuses_its_nonce(home, stage, started):
    r1 = stage(1)
    assert run(r1, home, started).status == 0
    r2 = stage(2, "hang")
    outcome = run(r2, home, started, health_seconds=1.5)

    # Deadline passed with the launcher still running: left running, ticket kept.
    assert outcome.failure_line == "VOLMAR: " + TEXT["Unconfirmed"]
    assert outcome.launcher.poll() is None
    assert len(outcome.engine_runs) == 1
    ticket = read_document(home / "app-health.json")
    assert ticket["nonce"] == outcome.nonce
    assert releases.intact(home / "app", r2)

    # The player closes that launcher; the next start of the same release works.
    outcome.launcher.kill()
    outcome.launcher.wait()
    (home / "standin-mode").write_text("prove")
    rerun = run(r2, home, started)

    assert (rerun.status, rerun.message) == (0, None)
    assert json.loads(rerun.engine_runs[0].stdout) == {"state": "verified", "sequence": 2}
    assert rerun.nonce == ticket["nonce"]
    assert not (home / "app-health.json").exists()
    assert releases.intact(home / "app", r2)


def test_failed_update_with_a_ticket_left_rolls_back_in_the_failure_path(home, stage, started):
    r1 = stage(1)
    assert run(r1, home, started).status == 0
    r2 = stage(2, "hang")
    unproven = run(r2, home, started, health_seconds=1.0)
    assert unproven.message == TEXT["Unconfirmed"]
    unproven.launcher.kill()
    unproven.launcher.wait()

    # Same number, other content: the engine refuses (step 6) while the ticket of
    # the unproven release is still there.
    changed = stage(2, "prove", tag="changed")
    outcome = run(changed, home, started)

    assert outcome.failure_line == "VOLMAR: " + TEXT["UpdateFailed"]
    update, rollback = outcome.engine_runs
    assert update.returncode == 1
    assert update.stderr.strip() == "VOLMAR: Содержимое существующего номера выпуска изменено"
    assert rollback.returncode == 0
    assert outcome.warnings == []
    assert releases.intact(home / "app", r1)
    assert read_document(home / "launcher-update-failure.json")["sequence"] == 2


def test_failed_rollback_is_tried_again_and_warned(home, stage, started):
    r1 = stage(1)
    assert run(r1, home, started).status == 0

    def damage_previous(h):
        previous = h / read_document(h / "app-health.json")["previous"]
        (previous / "MOD_LOCK.json").write_bytes(b'{"mods": ["changed"]}\r\n')

    r2 = stage(2, "silent")
    outcome = run(r2, home, started, after_update=damage_previous)

    # The rollback in 15.7 fails; the failure path sees the ticket still there and
    # the launcher gone, tries once more, and only warns.
    assert outcome.failure_line == "VOLMAR: " + TEXT["RollbackFailed"]
    assert outcome.warnings == [TEXT["RollbackUnconfirmed"]]
    first, second = outcome.engine_runs[1:]
    assert first.returncode == second.returncode == 1
    assert "Повреждён файл пакета: MOD_LOCK.json" in first.stderr
    # Nothing was moved: the unproven release and its ticket wait for a person.
    assert (home / "app-health.json").exists()
    assert releases.intact(home / "app", r2)
    assert folders(home, "app-failed-") == []


@pytest.mark.parametrize(
    "nonce",
    ["../../../outside", "ABCDEF0123456789ABCDEF0123456789", "0123456789abcdef0123456789abcde",
     "0123456789abcdef0123456789abcdef\n", 12345],
)
def test_ticket_with_a_malformed_nonce_is_not_used_for_the_handshake(home, stage, started, nonce):
    r1 = stage(1)
    assert run(r1, home, started).status == 0
    launches = len(standin_log(home))

    def tamper(h):
        ticket = read_document(h / "app-health.json")
        ticket["nonce"] = nonce
        (h / "app-health.json").write_text(json.dumps(ticket), encoding="utf-8")

    outcome = run(stage(2), home, started, after_update=tamper)

    # Refused before any launcher starts; no proof path is built from the value.
    assert outcome.failure_line == "VOLMAR: " + TEXT["BadNonce"]
    assert len(standin_log(home)) == launches
    assert outcome.launcher is None
    # The unproven release cannot be proven, so the earlier one comes back.
    assert outcome.engine_runs[-1].returncode == 0
    assert releases.intact(home / "app", r1)
    assert not (home / "app-health.json").exists()
