"""The game engine as this build ships it: both operation locks for every
operation, the installed release in its status, and a plain refusal of game
actions."""
import json
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from packing import PAYLOAD

NO_GAME = "В этой сборке VOLMAR игра не настроена."


@pytest.fixture
def installed(tmp_path):
    """A home whose app holds the engine, the shared primitives and a manifest."""
    home = tmp_path / "VOLMAR-Tervane"
    installer = home / "app" / "installer"
    installer.mkdir(parents=True)
    for name in ("client_engine.py", "app_update.py"):
        shutil.copy(PAYLOAD / "installer" / name, installer / name)
    manifest = {"schema": 1, "project": "VOLMAR", "sequence": 4, "launcherVersion": "1.4.0", "files": {}}
    (home / "app" / "volmar-payload.json").write_text(json.dumps(manifest), encoding="utf-8")
    return home


def engine(home, *arguments):
    return subprocess.run(
        [sys.executable, "-X", "utf8", str(home / "app" / "installer" / "client_engine.py"), *arguments],
        capture_output=True,
        encoding="utf-8",
    )


def test_status_reports_the_installed_release_and_no_game(installed):
    done = engine(installed, "--home", str(installed), "status")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "state": "no-game",
        "gameConfigured": False,
        "sequence": 4,
        "launcherVersion": "1.4.0",
        "message": NO_GAME,
    }
    assert done.stdout.count("\n") == 1
    # Both lock files were taken: each holds the single byte "0".
    assert (installed / "app-operation.lock").read_bytes() == b"0"
    assert (installed / "game-operation.lock").read_bytes() == b"0"


@pytest.mark.parametrize("operation", ["install", "launch"])
def test_game_actions_are_refused_plainly(installed, operation):
    done = engine(installed, "--home", str(installed), operation)
    assert done.returncode == 1
    assert done.stderr == "VOLMAR: " + NO_GAME + "\n"
    assert done.stdout == ""


HOLDER = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import app_update
    with app_update.lock(sys.argv[2]):
        print("held", flush=True)
        sys.stdin.read()
    """
)


@pytest.mark.parametrize("lock_name", ["app-operation.lock", "game-operation.lock"])
@pytest.mark.parametrize("operation", ["status", "install"])
def test_every_operation_needs_both_locks(installed, lock_name, operation):
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(installed / "app" / "installer"), str(installed / lock_name)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "held\n"
        done = engine(installed, "--home", str(installed), operation)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert done.returncode == 1
    assert done.stderr == "VOLMAR: VOLMAR уже выполняет операцию или игра ещё запущена\n"


def test_missing_home_and_missing_manifest(installed, tmp_path):
    done = engine(installed, "--home", str(tmp_path / "nowhere"), "status")
    assert (done.returncode, done.stderr) == (1, "VOLMAR: Каталог установки VOLMAR не найден\n")
    (installed / "app" / "volmar-payload.json").unlink()
    done = engine(installed, "--home", str(installed), "status")
    assert (done.returncode, done.stderr) == (1, "VOLMAR: Отсутствует или повреждён документ установки\n")


def test_a_link_in_the_home_is_refused(installed, tmp_path):
    link = tmp_path / "linked-home"
    link.symlink_to(installed, target_is_directory=True)
    done = engine(installed, "--home", str(link), "status")
    assert (done.returncode, done.stderr) == (1, "VOLMAR: Ссылка или junction в каталоге установки\n")
    assert not (installed / "app-operation.lock").exists()


@pytest.mark.parametrize("arguments", [[], ["status"], ["--home", "x"], ["--home", "x", "play"], ["--home", "x", "status", "--apply"]])
def test_wrong_command_line_exits_with_2(installed, arguments):
    done = engine(installed, *arguments)
    assert done.returncode == 2
    assert "usage:" in done.stderr


def test_the_scripts_call_the_engine_with_its_own_command_line():
    sys.path.insert(0, str(PAYLOAD / "installer"))
    import client_engine

    launcher = (PAYLOAD / "launcher" / "PlayerLauncher.ps1").read_text(encoding="utf-8-sig")
    offered = re.search(r"\[ValidateSet\(([^)]*)\)\]", launcher).group(1)
    assert tuple(re.findall(r"'([a-z]+)'", offered)) == client_engine.OPERATIONS
    assert "& $VolmarPython -X utf8 $VolmarEngine --home $VolmarHome $Action" in launcher
    assert "'installer', 'client_engine.py')" in launcher
    assert "'bootstrap', 'python-3.13.7', 'python.exe')" in launcher
    client = (PAYLOAD / "installer" / "Install-Client.ps1").read_text(encoding="utf-8-sig")
    call = re.search(r"'client_engine\.py'\) --home \$\w+ (\w+)", client)
    assert call and call.group(1) in client_engine.OPERATIONS
