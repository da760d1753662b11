"""The native launcher VOLMAR-Launcher.exe under Wine: installed-files check,
health proof, single instance, and the hand-over's program start."""
import hashlib
import os
import re
import signal
import subprocess
import time
import uuid

import pytest

import winetools
from launcher_home import (Launcher, build_setting, dev_private_key, launcher_exe, make_home,
                           signed_envelope, wait_for)

FAILURE_TEXT = "Не удалось открыть VOLMAR. Подробности сохранены в logs/launcher-host.log."


@pytest.fixture
def home(tmp_path, wine):
    launcher_exe()
    return make_home(tmp_path)


def nonce() -> str:
    return uuid.uuid4().hex


def run_launcher(home, env, timeout=90):
    exe = home / "app" / "launcher" / "VOLMAR-Launcher.exe"
    return winetools.run([exe], env=env, timeout=timeout)


def test_changed_installed_file_ends_the_start(home):
    target = home / "app" / "MOD_LOCK.json"
    target.write_bytes(target.read_bytes() + b" ")
    proof = nonce()
    proc = run_launcher(home, {"VOLMAR_UPDATE_HEALTH": proof})
    assert proc.returncode == 1
    log = (home / "logs" / "launcher-host.log").read_bytes().decode("utf-8")
    expected_path = winetools.to_windows(target)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z IntegrityError: "
                        r"Launcher integrity check failed: " + re.escape(expected_path) + r"\r\n", log), log
    assert not (home / f"health-{proof}.ok").exists()
    assert not (home / "updates").exists(), "nothing starts after a failed check"


def test_failed_start_shows_the_failure_box_without_health_variable(home):
    (home / "app" / "launcher" / "PlayerLauncher.ps1").unlink()
    with winetools.DialogWatcher("VOLMAR", seconds=60) as box:
        proc = run_launcher(home, {})
    assert proc.returncode == 1
    assert box.shown
    assert FAILURE_TEXT in box.value("text")
    assert "Launcher integrity check failed: " in (home / "logs" / "launcher-host.log").read_text(encoding="utf-8")


def test_window_renders_and_proves_health(home):
    proof = nonce()
    with Launcher(home, {"VOLMAR_UPDATE_HEALTH": proof}) as launcher:
        health = home / f"health-{proof}.ok"
        assert wait_for(health.exists, 60), "no health proof"
        assert health.read_bytes() == b"ready"
        # The update check runs beside the window; the build's service does not
        # exist here, so the check is "unavailable".
        assert wait_for(lambda: any((home / "updates").glob("check-*")), 30)
        folders = list((home / "updates").glob("check-*"))
        assert len(folders) == 1
        assert re.fullmatch(r"check-[0-9a-f]{32}", folders[0].name)
        checked = folders[0] / "checked"
        assert wait_for(checked.exists, 60)
        assert checked.read_text(encoding="utf-8") == "unavailable"
        assert launcher.proc.poll() is None, "the launcher keeps running"


def test_a_window_that_does_not_render_in_time_ends_the_run_without_its_signal_folder(home):
    # An X server of its own, stopped once the run has made its signal folder:
    # the window cannot render, and the render deadline ends the process. On
    # a busy machine the window may render before the stop comes: that run
    # proves nothing, and the next one tries again.
    def attempt(proof: str) -> bool:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24"],
                                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        health = home / f"health-{proof}.ok"
        try:
            with os.fdopen(read_end) as display:
                number = display.readline().strip()
            assert number.isdigit(), "Xvfb did not start"
            env = winetools.wine_environment({"VOLMAR_UPDATE_HEALTH": proof})
            env["DISPLAY"] = ":" + number
            before = set((home / "updates").glob("check-*"))
            proc = subprocess.Popen(["wine", str(home / "app" / "launcher" / "VOLMAR-Launcher.exe")], env=env,
                                    cwd="/tmp", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                assert wait_for(lambda: set((home / "updates").glob("check-*")) - before, 30, step=0.001)
                os.kill(xvfb.pid, signal.SIGSTOP)
                assert wait_for(lambda: proc.poll() is not None or health.exists(), 90), \
                    "the render deadline did not end the run"
                if proc.poll() is None:
                    return False  # it rendered first
                assert proc.returncode == 1
                return True
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait(timeout=60)
        finally:
            os.kill(xvfb.pid, signal.SIGCONT)
            xvfb.kill()
            xvfb.wait(timeout=60)

    assert any(attempt(nonce()) for _ in range(5)), "the window rendered before every stop"
    log = (home / "logs" / "launcher-host.log").read_text(encoding="utf-8")
    assert "StartError: the launcher window did not render within 25 seconds" in log, log
    left = sorted(str(p.relative_to(home)) for p in (home / "updates").glob("check-*/**/*"))
    assert not list((home / "updates").glob("check-*")), left


def test_invalid_nonce_writes_no_proof(home):
    bad = nonce().upper()
    good = nonce()
    # The first instance carries an upper-case nonce; a second, valid one would
    # be refused by the mutex, so its run is separate and tells when rendering
    # has surely happened.
    with Launcher(home, {"VOLMAR_UPDATE_HEALTH": bad}) as launcher:
        assert wait_for(lambda: any((home / "updates").glob("check-*/checked")), 60)
        assert launcher.proc.poll() is None
    assert not list(home.glob("health-*.ok"))
    with Launcher(home, {"VOLMAR_UPDATE_HEALTH": good}):
        assert wait_for((home / f"health-{good}.ok").exists, 60)


def test_second_instance_does_not_take_the_mutex(home):
    first, second = nonce(), nonce()
    with Launcher(home, {"VOLMAR_UPDATE_HEALTH": first}) as running:
        assert wait_for((home / f"health-{first}.ok").exists, 60)
        (signals,) = list((home / "updates").glob("check-*"))
        proc = run_launcher(home, {"VOLMAR_UPDATE_HEALTH": second}, timeout=60)
        assert proc.returncode == 0
        time.sleep(1)
        assert not (home / f"health-{second}.ok").exists(), "the second instance showed its window"
        assert running.proc.poll() is None
        # The second one's sweep left the running launcher's signal folder.
        assert (signals / "running").exists() and (signals / "checked").exists()


def test_signal_folders_of_killed_runs_go_at_the_next_start(home):
    # Two runs that ended without their disposal: one with its `running` file
    # (nobody holds it any more), one killed before it made it.
    updates = home / "updates"
    dead = [updates / ("check-" + nonce()) for _ in range(2)]
    for folder in dead:
        folder.mkdir(parents=True)
        (folder / "checked").write_bytes(b"update")
        (folder / "ready").write_bytes(b"0.2.0")
    (dead[0] / "running").write_bytes(b"")
    lookalike = updates / ("check-" + nonce().upper())
    lookalike.mkdir()
    (lookalike / "running").write_bytes(b"")
    proof = nonce()
    with Launcher(home, {"VOLMAR_UPDATE_HEALTH": proof}) as launcher:
        assert wait_for((home / f"health-{proof}.ok").exists, 60)
        assert wait_for(lambda: not any(f.exists() for f in dead), 60), "the dead runs' folders stayed"
        folders = [f for f in updates.glob("check-*") if f != lookalike]
        assert len(folders) == 1 and (folders[0] / "running").exists()
        assert lookalike.is_dir()
        assert launcher.proc.poll() is None


def handover_release(setup: bytes, expires_in: int) -> dict:
    origin = build_setting("VOLMAR_UPDATE_ORIGIN")
    return {
        "schema": 1, "kind": "launcher", "platform": "windows-x64",
        "channel": build_setting("VOLMAR_UPDATE_CHANNEL"),
        "sequence": int(build_setting("VOLMAR_RELEASE_SEQUENCE")) + 1,
        "expiresAt": int(time.time()) + expires_in,
        "launcherVersion": "99.0.0",
        "setup": {"url": origin + "VOLMAR-Setup.exe", "sha256": hashlib.sha256(setup).hexdigest(),
                  "size": len(setup)},
    }


@pytest.fixture
def handover(home, tmp_path):
    key = dev_private_key()
    if key is None:
        pytest.skip("the Windows build trusts a configured release key; its private key is not here to sign with")
    program = winetools.build_output("volmar-launcher-handover-test.exe")
    setup = program.read_bytes()
    updates = home / "updates"
    updates.mkdir()
    candidate = updates / f"VOLMAR-Setup-{hashlib.sha256(setup).hexdigest()}.exe"
    candidate.write_bytes(setup)

    def run(expires_in: int, wait_seconds: int = 0):
        envelope = tmp_path / "envelope.json"
        envelope.write_bytes(signed_envelope(key, handover_release(setup, expires_in), tmp_path))
        proc = winetools.run([program, "finish", winetools.to_windows(home), winetools.to_windows(envelope),
                              winetools.to_windows(candidate), str(wait_seconds)], timeout=120)
        return proc, candidate

    return run


def test_finish_starts_the_candidate_with_the_exact_command_line(handover, home):
    proc, candidate = handover(expires_in=3600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.split()
    assert lines[-1] == "handed-over", proc.stdout
    pid = int(lines[0][len("pid="):])
    record = candidate.with_name(candidate.name + ".record")
    assert wait_for(record.exists, 60), "the candidate did not run"
    command_line, working_dir = record.read_text(encoding="utf-8").splitlines()
    assert command_line == f'"{winetools.to_windows(candidate)}" --automatic --wait-pid {pid}'
    assert working_dir == winetools.to_windows(home / "updates")
    assert not list((home / "updates").glob("check-*")), "the signal folder is deleted"


def test_finish_refuses_a_release_that_expired_meanwhile(handover):
    proc, candidate = handover(expires_in=3, wait_seconds=6)
    assert proc.returncode == 1
    assert proc.stdout.split("\n")[1].strip() == "error=Release policy rejected", proc.stdout
    time.sleep(2)
    assert not candidate.with_name(candidate.name + ".record").exists()


def test_window_lets_a_ready_update_in_only_when_no_lock_file_is_open(home, wine):
    proof = nonce()
    program = winetools.build_output("volmar-launcher-handover-test.exe")
    with Launcher(home, {"VOLMAR_UPDATE_HEALTH": proof}) as launcher:
        assert wait_for((home / f"health-{proof}.ok").exists, 60)
        folders = list((home / "updates").glob("check-*"))
        assert len(folders) == 1
        signals = folders[0]
        # The game engine holds its lock file open while a game runs.
        holder = subprocess.Popen(["wine", str(program), "hold", winetools.to_windows(home / "game-operation.lock"),
                                   "60"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=winetools.wine_environment(), cwd="/tmp")
        try:
            assert holder.stdout.readline().strip() == b"held"
            (signals / "ready").write_bytes(b"0.2.0")
            time.sleep(6)  # three ticks of the window's timer
            assert not (signals / "apply").exists(), "an update was let in while a game ran"
            assert launcher.proc.poll() is None
        finally:
            holder.kill()
            holder.wait(timeout=60)
        # Free: the window writes `apply`, closes and the launcher ends (it found
        # no candidate of its own, so nothing is started).
        assert wait_for(lambda: launcher.proc.poll() is not None, 30), "the window did not close"
        assert launcher.proc.returncode == 0
    assert not signals.exists(), "the signal folder is deleted at the end"
    assert (home / "app-operation.lock").exists() and (home / "game-operation.lock").exists()
