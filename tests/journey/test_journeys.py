"""The player's journey through the setup and update chain, end to end, on one
machine: each journey starts where the one before left it.

The real setup program runs under Wine and hands over to PowerShell 7 (through
the bridge at powershell.exe), which runs the payload's Setup-Player.ps1 with the
window's stand-in; its worker runs the payload's Install-Player.ps1, the real
engines (this machine's Python standing in for the runtime) and the installed
VOLMAR-Launcher.exe under Wine, which proves its health."""
from __future__ import annotations

import hashlib
import json
import pathlib
import re
import shutil
import sys
import time

import pytest

import journey
import release_service as rs
import winetools
from journey import INSTALLED_LINE, wait_for
from test_setup import DIALOG_CAPTION, DIALOG_TEXT

RESULT_LINE = re.compile(r"^\d{4}-\d\d-\d\dT[0-9:.]+Z? setup result=(\d+)$")


def check_proven_launcher(bed: journey.Bed, sequence: int) -> int:
    """The last launcher the procedure started is release `sequence`'s, still
    running, and proved its health: the proof and the ticket are gone."""
    start = bed.records("launcher.jsonl")[-1]
    assert start["Path"] == bed.home_windows + "\\app\\launcher\\VOLMAR-Launcher.exe"
    assert re.fullmatch(r"[0-9a-f]{32}", start["Health"])
    assert journey.running(start["Pid"]), "the launcher did not stay open"
    assert "VOLMAR-Launcher.exe" in journey.command_line(start["Pid"])
    assert not list(bed.home.glob("health-*.ok"))
    assert not (bed.home / "app-health.json").exists()
    assert bed.installed_manifest()["sequence"] == sequence
    assert bed.active()["sequence"] == sequence
    return start["Pid"]


HAND_OVER = ["-NoProfile", "-NonInteractive", "-STA", "-WindowStyle", "Hidden", "-ExecutionPolicy",
             "RemoteSigned", "-File", "C:\\w\\payload\\installer\\Setup-Player.ps1", "-PayloadDir",
             "C:\\w\\payload"]


@pytest.mark.parametrize("args", [
    HAND_OVER[:2] + HAND_OVER[3:],                                   # without -STA
    HAND_OVER[:-1] + ["C:\\w\\other"],                               # a script of another payload
    HAND_OVER + ["-Extra"],
    ["-NoProfile", "-Command", "exit 0"],
])
def test_bridge_refuses_another_hand_over(bed, args):
    # The bridge stands at powershell.exe only for the setup program's own
    # command line, so every journey pins the hand-over as well.
    result = winetools.run([winetools.powershell_path(), *args], env=bed.env)
    assert result.returncode == 90
    assert result.stderr.startswith("powershell bridge: refusing the command line: "), result.stderr
    assert not bed.log("bridge.log")


@pytest.fixture(scope="module")
def state() -> dict:
    """What one journey hands to the next."""
    return {}


def test_first_installation(bed, state):
    bed.provide_runtime()
    setup = bed.downloaded(1)

    result = bed.run_setup(setup)

    assert result.returncode == 0, result.stdout + result.stderr + bed.diagnostics()
    assert result.stdout.splitlines()[-1] == INSTALLED_LINE, result.stdout
    assert bed.setup_results() == ["0"], bed.diagnostics()
    for line in (bed.home / "logs" / "setup.log").read_text(encoding="utf-8").splitlines():
        assert RESULT_LINE.match(line), line
    window = bed.records("window.jsonl")
    assert [e["event"] for e in window][-2:] == ["close passed", "collected"], window
    assert window[-1]["stage"] == "VOLMAR установлен", window

    assert bed.started_by() == bed.profile_windows + "\\Downloads\\VOLMAR-Setup.exe"
    state["launcher"] = check_proven_launcher(bed, 1)
    assert bed.records("launcher.jsonl")[-1]["Automatic"] is None

    # The uninstaller and the launch helper for shortcuts of earlier releases.
    for name in ("app_remove.py", "app_update.py", "Uninstall-Player.ps1"):
        assert (bed.home / "uninstaller" / name).read_bytes() == \
            (bed.home / "app" / "installer" / name).read_bytes(), name
    helper = (bed.home / "Launch-VOLMAR.vbs").read_bytes()
    assert helper.startswith(b"\xff\xfe")
    assert "VOLMAR-Launcher.exe" in helper.decode("utf-16")
    (entry,) = bed.records("registry-writes.jsonl")
    values = {v["Name"]: v["Value"] for v in entry["Values"]}
    assert values["DisplayVersion"] == bed.installed_manifest()["launcherVersion"]
    assert values["UninstallString"].endswith('-File "' + str(bed.home / "uninstaller" / "Uninstall-Player.ps1") + '"')
    assert not bed.work_folders()


@pytest.fixture(scope="module")
def service(bed, tmp_path_factory):
    """The release service on 127.0.0.1 that release 1's launcher trusts (nginx,
    a certificate from a test authority that only this prefix trusts); releases
    are published into it with volmar-release."""
    trust = json.loads(journey.build_file("tests", "wine", "update-test-trust", "trust.json").read_text())
    work = tmp_path_factory.mktemp("service")
    ca = rs.Authority(work / "ca")
    cert = ca.server_cert("localhost")
    winetools.trust_authority(ca.cert)
    tool = rs.ReleaseTool.for_trust(work, trust)
    root = work / "published"
    root.mkdir()

    publications = []

    def publish(sequence: int, delta_from: tuple[int, ...] = ()) -> bytes:
        """Publishes release `sequence` with a delta from each release of
        `delta_from`, at setup/VOLMAR-Setup-<sequence>.exe and
        setup/VOLMAR-Setup-<sequence>-delta-from-<base>.exe."""
        setup = journey.release_setup(sequence)
        deltas = tuple((journey.delta_setup(sequence, base), f"setup/VOLMAR-Setup-{sequence}-delta-from-{base}.exe")
                       for base in delta_from)
        publications.append(work / f"release-{sequence}-{len(publications)}")
        tool.sign_and_publish(setup, trust["origin"], publications[-1],
                              f"setup/VOLMAR-Setup-{sequence}.exe", channel=trust["channel"], deltas=deltas)
        # Each publication lays out a whole tree; the service serves the latest.
        for item in publications[-1].rglob("*"):
            if item.is_file():
                target = root / item.relative_to(publications[-1])
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(item.read_bytes())
        return setup.read_bytes()

    def withdraw() -> None:
        shutil.rmtree(root)
        root.mkdir()

    block = rs.server_block(trust["port"], cert, f"    root {root};\n    autoindex off;\n")
    with rs.nginx(work / "nginx", [block]) as access_log:
        yield publish, access_log, withdraw


def run_automatic_update(bed: journey.Bed, access_log: pathlib.Path
                         ) -> tuple[list[tuple[str, int, int]], journey.HandOverClock]:
    """The player opens the launcher; it takes the published release, hands
    over, and the setup program it started installs the release, whose launcher
    proves itself. Gives what nginx served meanwhile and the hand-over's clock."""
    since = access_log.stat().st_size
    starts = len(bed.records("launcher.jsonl"))
    results = len(bed.setup_results())
    with journey.HandOverClock(bed) as clock:
        launcher = journey.start_launcher(bed)
        try:
            assert wait_for(lambda: len(bed.records("launcher.jsonl")) > starts, 240), \
                "no update was installed\n" + access_log.read_text() + bed.diagnostics()
            assert wait_for(lambda: launcher.poll() is not None, 60), "the launcher did not hand over"
            assert launcher.returncode == 0
            assert journey.wait_quiet(bed), "the setup program's work folder stayed"
            assert wait_for(lambda: len(bed.setup_results()) == results + 1, 60), bed.diagnostics()
        finally:
            if launcher.poll() is None:
                launcher.kill()
            launcher.wait(timeout=60)
    assert bed.setup_results()[-1] == "0", bed.diagnostics()
    assert clock.setup_pid is not None, "no setup program was started with --automatic"
    assert wait_for(lambda: not journey.running(clock.setup_pid), 60), "the setup program did not end"
    return journey.served(access_log, since), clock


def test_automatic_update_over_https(bed, state, service):
    publish, access_log, _ = service
    assert "launcher" in state, "needs the first installation"
    setup = publish(2)
    digest = hashlib.sha256(setup).hexdigest()
    first_previous = set(bed.home.glob("app-previous-*"))

    # The player closes the launcher of the first installation and opens it again.
    journey.close_launcher(state["launcher"])
    assert not list((bed.home / "updates").glob("check-*")), "the closed launcher left its signal folder"
    run_automatic_update(bed, access_log)

    log = access_log.read_text()
    assert "GET /setup/VOLMAR-Setup-2.exe HTTP/1.1\" 200" in log, log
    assert bed.setup_results() == ["0", "0"], bed.diagnostics()
    # The launcher handed over to the proven copy in its cache, as an automatic
    # update waiting for the launcher's own process.
    candidate = bed.home_windows + f"\\updates\\VOLMAR-Setup-{digest}.exe"
    assert re.fullmatch(re.escape(f"{candidate} --automatic --wait-pid ") + r"[1-9]\d*", bed.started_by()), \
        bed.started_by()
    start = bed.records("launcher.jsonl")[-1]
    assert start["Automatic"] == "1"
    state["launcher"] = check_proven_launcher(bed, 2)

    # Release 1 is kept as the previous release, whole.
    previous = set(bed.home.glob("app-previous-*")) - first_previous
    assert len(previous) == 1, sorted(bed.home.iterdir())
    assert json.loads(((previous.pop()) / "volmar-payload.json").read_text())["sequence"] == 1
    # Nothing is left in the work folders: the temporary folder, the home's
    # staging and the update cache hold nothing of this update.
    assert not bed.work_folders()
    assert not [p for p in bed.home.iterdir() if p.name.startswith(("app-staged-", "app-stage"))], \
        sorted(bed.home.iterdir())
    # The update cache keeps the proven setup program; release 1's launcher
    # deleted its signal folder on its way out, the running launcher has its own.
    updates = sorted(p.name for p in (bed.home / "updates").iterdir())
    assert len(updates) == 2 and updates[0] == f"VOLMAR-Setup-{digest}.exe", updates
    assert re.fullmatch(r"check-[0-9a-f]{32}", updates[1]), updates


def run_failing_update(bed: journey.Bed, work: pathlib.Path, running_launcher: int | None = None
                       ) -> tuple[str, list[str]]:
    """The player closes the launcher (when one runs) and opens it again; it finds the published
    release (or its proven copy in the cache), hands over to it, and this waits
    for the setup program's failure dialog. Gives the launcher's error output
    (where the setup program's own lines arrive) and the dialog's text."""
    results = len(bed.setup_results())
    if running_launcher is not None:
        journey.close_launcher(running_launcher)
    errors = work / f"launcher-{results}.err"
    with winetools.DialogWatcher(DIALOG_CAPTION, seconds=240) as dialog:
        with open(errors, "wb") as err:
            launcher = journey.start_launcher(bed, stderr=err)
        try:
            assert wait_for(lambda: len(bed.setup_results()) > results, 240), bed.diagnostics()
            assert wait_for(lambda: launcher.poll() is not None, 60), "the launcher did not hand over"
            assert launcher.returncode == 0
        finally:
            if launcher.poll() is None:
                launcher.kill()
            launcher.wait(timeout=60)
    assert dialog.shown, "the setup program showed no failure dialog\n" + bed.diagnostics()
    assert journey.wait_quiet(bed), "the setup program's work folder stayed"
    return errors.read_text(encoding="utf-8", errors="replace"), dialog.value("text")


def test_bad_release_is_rolled_back(bed, state, service, tmp_path):
    publish, access_log, _ = service
    assert "launcher" in state, "needs the automatic update"
    setup = publish(3)
    starts = len(bed.records("launcher.jsonl"))

    errors, dialog = run_failing_update(bed, tmp_path, state.pop("launcher"))

    assert dialog == [DIALOG_TEXT]
    candidate = bed.home_windows + f"\\updates\\VOLMAR-Setup-{hashlib.sha256(setup).hexdigest()}.exe"
    assert re.fullmatch(re.escape(f"{candidate} --automatic --wait-pid ") + r"[1-9]\d*", bed.started_by())
    assert bed.setup_results()[-1] == "1", bed.diagnostics()
    assert "PowerShell ended with 1" in bed.log("bridge.log").splitlines()[-1]
    window = bed.records("window.jsonl")
    assert window[-1]["stage"] == "Не удалось завершить установку" and window[-1]["retry"] == "Visible", window
    # Release 3's launcher was started as an automatic update, and ended
    # without proving its health.
    (start,) = bed.records("launcher.jsonl")[starts:]
    assert start["Automatic"] == "1"
    assert not journey.running(start["Pid"])
    assert not list(bed.home.glob("health-*.ok"))
    # Rolled back to release 2, with the failure record naming release 3.
    assert bed.installed_manifest()["sequence"] == 2
    assert bed.active()["sequence"] == 2
    assert not (bed.home / "app-health.json").exists()
    record = json.loads((bed.home / "launcher-update-failure.json").read_text(encoding="utf-8"))
    assert record["sequence"] == 3
    assert errors.endswith("VOLMAR: установка завершилась ошибкой: exit status 1\n"), errors

    # Release 3 now waits for a higher one. The player opens the launcher of
    # release 2 again: its check finds release 3 published, says "current",
    # and the launcher stays, with no hand-over, no dialog and nothing changed.
    before = sorted(p.name for p in bed.home.iterdir())
    engine_calls = len(bed.records("python.jsonl"))
    results = len(bed.setup_results())
    served = access_log.read_text().count("/v1/launcher-updates/current")
    with winetools.DialogWatcher(DIALOG_CAPTION, seconds=30) as dialog:
        launcher = journey.start_launcher(bed)
        try:
            assert wait_for(lambda: checked_states(bed) == ["current"], 120), (
                checked_states(bed), bed.diagnostics())
            assert access_log.read_text().count("/v1/launcher-updates/current") > served
            assert launcher.poll() is None, "the launcher ended instead of staying"
        finally:
            if launcher.poll() is None:
                journey.close_launcher(launcher.pid)
            launcher.wait(timeout=60)
    assert not dialog.shown, "a deferred release was handed over to"
    assert len(bed.setup_results()) == results
    assert len(bed.records("python.jsonl")) == engine_calls
    assert bed.active()["sequence"] == 2
    assert json.loads((bed.home / "launcher-update-failure.json").read_text(encoding="utf-8")) == record
    assert sorted(p.name for p in bed.home.iterdir()) == before


def checked_states(bed: journey.Bed) -> list[str]:
    """What the running launchers' checks last said ("current", "update", ...)."""
    return [p.read_text(encoding="utf-8").strip()
            for p in sorted((bed.home / "updates").glob("check-*/checked"))]


PLAYER_FILES = {
    "saves/Мир 1/level.dat": bytes(range(256)) * 4,
    "config/options.txt": "язык=ru\r\nзвук=80\r\n".encode(),
    "mods/my-mod.jar": b"PK\x03\x04 player's own mod",
    "screenshots/2026-12-14 (1).png": b"\x89PNG player's screenshot",
    "app/заметки игрока.txt": "мои заметки".encode(),   # untracked, inside the application folder
}


def test_uninstall(bed, state):
    assert (bed.home / "active-app.json").exists(), "needs an installed release"
    for name, data in PLAYER_FILES.items():
        (bed.home / name).parent.mkdir(parents=True, exist_ok=True)
        (bed.home / name).write_bytes(data)
    release = {"app/" + name for name in bed.installed_manifest()["files"]} | {"app/volmar-payload.json"}
    kept = {name: digest for name, digest in journey.tree(bed.home).items()
            if name not in release and name != "active-app.json"}
    shortcuts = sorted(str(p) for p in (*bed.desktop.rglob("*.lnk"), *bed.programs.rglob("*.lnk")))
    assert len(shortcuts) == 3, shortcuts

    # A player who does not type the word exactly keeps everything.
    before = journey.tree(bed.home)
    declined = journey.run_uninstall_entry(bed, "удалить")
    assert declined.returncode == 0, declined.stdout + declined.stderr
    assert journey.tree(bed.home) == before

    result = journey.run_uninstall_entry(bed, "УДАЛИТЬ")

    assert result.returncode == 0, result.stdout + result.stderr
    assert "Лаунчер удалён. Игровые данные и файлы для повторной установки сохранены." in result.stdout
    after = journey.tree(bed.home)
    assert not release & set(after), sorted(release & set(after))
    assert not (bed.home / "active-app.json").exists()
    assert not (bed.home / "app" / "launcher").exists()
    # Every file of the player's own is there, byte for byte; so is what the
    # home keeps for a later installation (the runtime, the logs, the uninstaller).
    assert {name: after.get(name) for name in kept} == kept
    for name in PLAYER_FILES:
        assert (bed.home / name).read_bytes() == PLAYER_FILES[name]
    assert not [p for p in shortcuts if pathlib.Path(p).exists()]
    assert not (bed.record / "uninstall-entry.json").exists()


def armed_crash(point: str) -> dict:
    """The update engine's own crash point, armed for this run (see
    crash_point in app_update.py)."""
    sys.path.insert(0, str(journey.REPO / "payload" / "installer"))
    import app_update
    deadline = int(time.time()) + 300
    return {app_update.CRASH_POINT_VARIABLE: point,
            app_update.CRASH_SEAL_VARIABLE: app_update.crash_seal(point, deadline)}


def engines_running() -> list[int]:
    """The update engines running now in this prefix (this machine's Python runs them)."""
    pids = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            line = (proc / "cmdline").read_bytes()
        except OSError:
            continue
        if b"app_update.py" in line and proc.name.isdigit() and journey.in_this_prefix(int(proc.name)):
            pids.append(int(proc.name))
    return pids


def test_interrupted_update_is_recovered(bed, state, service):
    _, _, withdraw = service
    # The bad release is withdrawn, so that no launcher of this journey hands over to it.
    withdraw()

    # The player installs release 1 again. Its PowerShell is ended from outside
    # while the update engine works; the engine, which outlives it, finishes.
    setup = bed.downloaded(1)
    starts = len(bed.records("launcher.jsonl"))
    ended = bed.run_setup(setup, extra={"VOLMAR_TEST_KILL": "during-update"})

    assert ended.returncode == 1, ended.stdout + ended.stderr
    assert ended.stderr == "VOLMAR: установка завершилась ошибкой: exit status 137\n", ended.stderr
    # The engine either finishes, or fails because the setup program, seeing its
    # PowerShell end, removes the payload folder the engine still reads; either
    # way no launcher was started, and the next run must cope with what is left.
    assert wait_for(lambda: not engines_running(), 120), "the update engine did not end"
    assert len(bed.records("launcher.jsonl")) == starts, "a launcher was started"

    # The same setup program, run again, starts the launcher, which proves itself.
    again = bed.run_setup(setup)
    assert again.returncode == 0, again.stdout + again.stderr + bed.diagnostics()
    assert again.stdout.splitlines()[-1] == INSTALLED_LINE
    journey.close_launcher(check_proven_launcher(bed, 1))

    # Then the setup program of release 2 from the site.
    setup = bed.downloaded(2)
    starts = len(bed.records("launcher.jsonl"))
    kept_before = set(bed.home.glob("app-previous-*"))
    # The first cut run may have left a stage folder of its own, if its engine
    # lost the payload folder before the switch.
    stages_before = set(bed.home.glob("app-stage-*"))

    # Power goes in the middle of the engine's work: the engine dies with the
    # old release moved aside and the new one not yet in place, and so does the
    # setup program's PowerShell.
    cut = bed.run_setup(setup, extra={**armed_crash("install.after-app-renamed"), "VOLMAR_TEST_KILL": "after-update"})

    assert cut.returncode == 1, cut.stdout + cut.stderr
    assert cut.stderr == "VOLMAR: установка завершилась ошибкой: exit status 137\n", cut.stderr
    assert INSTALLED_LINE not in cut.stdout
    assert not (bed.home / "app").exists(), "the crash came too late to show anything"
    assert (bed.home / "app-update.json").exists()
    (stage,) = set(bed.home.glob("app-stage-*")) - stages_before
    assert len(bed.records("launcher.jsonl")) == starts
    assert not bed.work_folders()

    # The same setup program, run again, finishes the job.
    again = bed.run_setup(setup)

    assert again.returncode == 0, again.stdout + again.stderr + bed.diagnostics()
    assert again.stdout.splitlines()[-1] == INSTALLED_LINE
    state["launcher"] = check_proven_launcher(bed, 2)
    # One release is active and release 1 is kept before it, once: recovery put
    # it back in place and the update moved it aside again. The journal is
    # settled; the cut update's stage folder stays, as stage folders do.
    (previous,) = set(bed.home.glob("app-previous-*")) - kept_before
    assert json.loads((previous / "volmar-payload.json").read_text())["sequence"] == 1
    assert not (bed.home / "app-update.json").exists()
    assert set(bed.home.glob("app-stage-*")) - stages_before == {stage}
    assert not bed.work_folders()


def install_from_the_site(bed: journey.Bed, state: dict, withdraw, sequence: int, uninstall: bool = False) -> None:
    """While the service offers nothing, the player closes the running launcher,
    removes VOLMAR first when `uninstall` is set (a release never replaces a
    higher one), and runs release `sequence`'s setup program from the site; its
    launcher proves itself, and the player closes it again."""
    withdraw()
    journey.close_launcher(state.pop("launcher"))
    if uninstall:
        removed = journey.run_uninstall_entry(bed, "УДАЛИТЬ")
        assert removed.returncode == 0, removed.stdout + removed.stderr
        assert not (bed.home / "active-app.json").exists()
    result = bed.run_setup(bed.downloaded(sequence))
    assert result.returncode == 0, result.stdout + result.stderr + bed.diagnostics()
    assert result.stdout.splitlines()[-1] == INSTALLED_LINE
    journey.close_launcher(check_proven_launcher(bed, sequence))


def bytes_served(served: list[tuple[str, int, int]], path: str) -> int | None:
    """The body bytes nginx sent for `path` with 200 or 206, or None when it was never asked for."""
    asked = [(status, size) for got, status, size in served if got == path]
    if not asked:
        return None
    assert all(status in (200, 206) for status, _ in asked), asked
    return sum(size for _, size in asked)


FULL_PATH = "/setup/VOLMAR-Setup-5.exe"
DELTA_PATH = "/setup/VOLMAR-Setup-5-delta-from-4.exe"


def test_damaged_base_takes_the_full_setup_program(bed, state, service):
    publish, access_log, withdraw = service
    assert "launcher" in state, "needs the interrupted update's release 2"
    # The player installs release 4, which carries a game, from the site.
    install_from_the_site(bed, state, withdraw, 4)
    # One file of the game changed in place, as a player's edit or a scanner's
    # repair changes it: the installation is no longer release 4 byte for byte.
    damaged = next(name for name in sorted(bed.installed_manifest()["files"]) if name.startswith("client/config/"))
    path = bed.home / "app" / damaged
    path.write_bytes(path.read_bytes() + b"# changed by the player\n")
    full = publish(5, delta_from=(4,))

    with winetools.DialogWatcher(DIALOG_CAPTION, seconds=240) as dialog:
        served, clock = run_automatic_update(bed, access_log)
        dialog.stop()

    assert not dialog.shown, "the update showed a failure dialog\n" + bed.diagnostics()
    # The release's own setup program, whole, and nothing of the delta.
    assert bytes_served(served, FULL_PATH) == len(full), served
    assert bytes_served(served, DELTA_PATH) is None, served
    digest = hashlib.sha256(full).hexdigest()
    candidate = bed.home_windows + f"\\updates\\VOLMAR-Setup-{digest}.exe"
    assert re.fullmatch(re.escape(f"{candidate} --automatic --wait-pid ") + r"[1-9]\d*", bed.started_by())
    state["launcher"] = check_proven_launcher(bed, 5)
    # The delta was never handed over, so it stays there for a sound release 4.
    assert not (bed.home / "updates" / "delta-spent.json").exists()
    installed = journey.tree(bed.home / "app")
    assert installed == journey.release_files(5)
    state["full"] = {"app": installed, "seconds": clock.seconds(), "bytes": sum(size for _, _, size in served)}


def test_delta_update_over_https(bed, state, service):
    publish, access_log, withdraw = service
    assert "full" in state, "needs release 5 installed by its own setup program"
    # The player removes VOLMAR, installs release 4 from the site again and
    # leaves it as it is.
    install_from_the_site(bed, state, withdraw, 4, uninstall=True)
    base = hashlib.sha256((bed.home / "app" / "volmar-payload.json").read_bytes()).hexdigest()
    full = publish(5, delta_from=(4,))
    delta = journey.delta_setup(5, 4).read_bytes()

    served, clock = run_automatic_update(bed, access_log)

    # The delta setup program, whole, and not the full one.
    assert bytes_served(served, DELTA_PATH) == len(delta), served
    assert bytes_served(served, FULL_PATH) is None, served
    candidate = bed.home_windows + f"\\updates\\VOLMAR-Setup-{hashlib.sha256(delta).hexdigest()}.exe"
    assert re.fullmatch(re.escape(f"{candidate} --automatic --wait-pid ") + r"[1-9]\d*", bed.started_by())
    assert bed.records("launcher.jsonl")[-1]["Automatic"] == "1"
    state["launcher"] = check_proven_launcher(bed, 5)
    # Release 5 rebuilt from release 4 is what its own setup program installed.
    installed = journey.tree(bed.home / "app")
    assert installed == state["full"]["app"]
    assert installed == journey.release_files(5)
    # Handed over once: the record names the release and its base. The
    # launcher put it in place right before it started the setup program, so
    # the clock took this launcher's hand-over (within the ticks that the two
    # times are kept in).
    record = bed.home / "updates" / "delta-spent.json"
    spent = json.loads(record.read_text(encoding="utf-8"))
    assert spent == {"sequence": 5, "sha256": hashlib.sha256(full).hexdigest(), "from": base}
    assert record.stat().st_mtime - 0.02 <= clock.handed_over <= record.stat().st_mtime + 1, \
        (record.stat().st_mtime, clock.handed_over)

    downloaded = sum(size for _, _, size in served)
    print(f"\ndelta path: {downloaded} bytes ({100 * downloaded / len(full):.2f} % of full {len(full)} bytes; "
          f"full path: {state['full']['bytes']} bytes); "
          f"hand-over to proof: delta {clock.seconds():.2f} s, full {state['full']['seconds']:.2f} s", flush=True)
    assert downloaded * 10 <= len(full)
