"""The real setup program (Windows build) under Wine, built around a small test
payload, with a recording stand-in in place of powershell.exe."""
import re
import shutil
import time

import pytest

import winetools

CHECKING = "VOLMAR Setup — проверка пакета...\n"
INSTALLING = "Проверка прошла. Устанавливаю VOLMAR в ваш профиль Windows...\n"
INSTALLED = "VOLMAR установлен.\n"
STAND_IN_OUT = "stand-in powershell: stdout\n"
STAND_IN_ERR = "stand-in powershell: stderr\n"
DIALOG_CAPTION = "VOLMAR — обновление"
DIALOG_TEXT = ("Обновление не завершено. Ваши данные сохранены. Запустите VOLMAR снова; "
               "если ошибка повторится, переустановите лаунчер с сайта.")
TEST_PAYLOAD_FILES = sorted([
    "client/config-1.0.json",
    "installer/Setup-Player.ps1",
    "installer/app_update.py",
    "launcher/PlayerLauncher.ps1",
    "launcher/VOLMAR-Launcher.exe",
    "vendor/deep/nested/folder/data.bin",
    "volmar-payload.json",
])
NEAR_LIMIT_FILES = sorted(TEST_PAYLOAD_FILES + ["client/packs/p%d.bin" % i for i in range(5)] + [
    "client/world/log.txt",
    "client/world/region.dat",
    "client/world/zeros.dat",
])
POWERSHELL_FLAGS = ["-NoProfile", "-NonInteractive", "-STA", "-WindowStyle", "Hidden",
                    "-ExecutionPolicy", "RemoteSigned", "-File"]


@pytest.fixture(scope="module")
def setup_exe(wine):
    return wine.build_output("VOLMAR-Setup-test.exe")


def env_names(record):
    return [entry.split("=", 1)[0] for entry in record["environment"] if not entry.startswith("=")]


def check_handover(record, windows_temp, wine, files=TEST_PAYLOAD_FILES):
    """The stand-in was started as the setup script's interpreter on a complete
    staging directory inside a fresh work directory of the temporary folder."""
    argv = record["argv"]
    assert argv[0].lower() == "c:\\windows\\system32\\windowspowershell\\v1.0\\powershell.exe"
    assert argv[1:9] == POWERSHELL_FLAGS
    staging = argv[11]
    assert argv[10] == "-PayloadDir"
    assert argv[9] == staging + "\\installer\\Setup-Player.ps1"
    temp = wine.windows_env("TEMP")
    match = re.fullmatch(re.escape(temp) + r"\\volmar-installer-(0|[1-9][0-9]*)\\payload", staging)
    assert match, staging
    assert int(match.group(1)) < 2**32
    assert record["cwd"].rstrip("\\").lower() == temp.lower()
    assert sorted(record["payloadFiles"]) == files
    return staging


def test_manual_install_hands_over_and_cleans_up(wine, setup_exe, recorder, windows_temp,
                                                 no_leftovers):
    result = wine.run([setup_exe], env=recorder.env)
    assert result.returncode == 0, result.stderr
    # The child writes to the very same handles as the setup program.
    assert result.stdout == CHECKING + INSTALLING + STAND_IN_OUT + INSTALLED
    assert result.stderr == STAND_IN_ERR
    record = recorder.read()
    check_handover(record, windows_temp, wine)
    assert "VOLMAR_AUTOMATIC_UPDATE" not in [n.upper() for n in env_names(record)]


def test_work_folder_removed_while_a_scanner_holds_a_staged_file(wine, setup_exe, recorder, tmp_path,
                                                                 no_leftovers):
    # A scanner still has a staged script open, without delete sharing, when the
    # run ends: the removal fails at first and succeeds once the file is let go.
    log = tmp_path / "hold.log"
    hold = "%s|1500|%s" % (winetools.to_windows(wine.build_output("volmar-hold-file.exe")),
                           winetools.to_windows(log))
    result = wine.run([setup_exe], env=dict(recorder.env, VOLMAR_TEST_HOLD_STAGED=hold))
    assert result.returncode == 0, result.stderr
    assert result.stdout == CHECKING + INSTALLING + STAND_IN_OUT + INSTALLED
    assert result.stderr == STAND_IN_ERR
    assert log.read_text() == "held\nreleased\n"


def test_payload_near_every_size_limit(wine, recorder, windows_temp, no_leftovers):
    # About 105 MiB embedded, 238 MiB staged, an 80 MiB entry: every byte is
    # proven against the manifest before the hand-over.
    setup_exe = wine.build_output("VOLMAR-Setup-test-nearlimit.exe")
    result = wine.run([setup_exe], env=recorder.env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == CHECKING + INSTALLING + STAND_IN_OUT + INSTALLED
    check_handover(recorder.read(), windows_temp, wine, NEAR_LIMIT_FILES)


def test_run_without_standard_handles(wine, setup_exe, recorder, windows_temp, no_leftovers):
    # Started from the shell or by the native launcher, the program has no
    # streams to write to; the run goes on all the same.
    result = wine.run_with_windows_env(setup_exe, [], no_handles=True, env=recorder.env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    check_handover(recorder.read(), windows_temp, wine)


def test_temp_folder_with_blank_and_cyrillic(wine, setup_exe, recorder, tmp_path, no_leftovers):
    # A user name such as "Иван Петров" puts both into every path of the run.
    temp = tmp_path / "Иван Петров"
    temp.mkdir()
    result = wine.run_with_windows_env(setup_exe, [], [f"TMP={wine.to_windows(temp)}"],
                                       env=recorder.env)
    assert result.returncode == 0, result.stderr
    record = recorder.read()
    staging = record["argv"][11]
    assert staging.startswith(wine.to_windows(temp) + "\\volmar-installer-")
    assert f'-PayloadDir "{staging}"' in record["commandLine"]
    assert list(temp.iterdir()) == []


@pytest.mark.parametrize("code, text", [
    (1, "exit status 1"),
    (65535, "exit status 65535"),
    (65536, "exit status 0x10000"),
    (3221225477, "exit status 0xc0000005"),
])
def test_setup_script_failure(wine, setup_exe, recorder, no_leftovers, code, text):
    result = wine.run([setup_exe], env={**recorder.env, "VOLMAR_TEST_EXIT_CODE": str(code)})
    assert result.returncode == 1
    assert result.stdout == CHECKING + INSTALLING + STAND_IN_OUT
    assert result.stderr == STAND_IN_ERR + "VOLMAR: установка завершилась ошибкой: " + text + "\n"


def test_digest_mismatch_creates_nothing(wine, recorder, windows_temp):
    before = sorted(p.name for p in windows_temp.iterdir())
    result = wine.run([wine.build_output("VOLMAR-Setup-test-baddigest.exe")], env=recorder.env)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "VOLMAR: embedded payload SHA-256 mismatch\n"
    assert sorted(p.name for p in windows_temp.iterdir()) == before
    assert not recorder.exists()


@pytest.mark.parametrize("change", ["WINDIR=", "-WINDIR"])
def test_windows_folder_missing(wine, setup_exe, recorder, no_leftovers, change):
    # A manual run shows no dialog: the program ends by itself.
    with winetools.DialogWatcher(DIALOG_CAPTION, seconds=5) as dialog:
        result = wine.run_with_windows_env(setup_exe, [], [change], env=recorder.env)
    assert not dialog.shown
    assert result.returncode == 1
    assert result.stdout == CHECKING
    assert result.stderr == "VOLMAR: Windows folder missing\n"
    assert not recorder.exists()


def test_powershell_missing(wine, setup_exe, recorder, no_leftovers):
    result = wine.run_with_windows_env(setup_exe, [], ["WINDIR=C:\\users"], env=recorder.env)
    assert result.returncode == 1
    assert result.stdout == CHECKING
    line = "VOLMAR: PowerShell: stat C:\\users\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: "
    assert result.stderr.startswith(line), result.stderr
    assert len(result.stderr) > len(line) + 1  # the system's own message follows
    assert result.stderr.count("\n") == 1
    assert not recorder.exists()


def test_temp_folder_that_cannot_be_entered(wine, setup_exe, recorder, tmp_path):
    missing = wine.to_windows(tmp_path) + "\\missing"
    result = wine.run_with_windows_env(setup_exe, [], [f"TMP={missing}"], env=recorder.env)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(
        f"VOLMAR: не удалось освободить каталог старого лаунчера: chdir {missing}: "), result.stderr
    assert not recorder.exists()


@pytest.mark.parametrize("args", [["--automatic"], ["-automatic", "-wait-pid", "0"],
                                  ["-automatic=true", "--wait-pid=0x0"]])
def test_automatic_without_pid_reports_and_shows_dialog(wine, setup_exe, recorder, windows_temp,
                                                        args):
    before = sorted(p.name for p in windows_temp.iterdir())
    with winetools.DialogWatcher(DIALOG_CAPTION) as dialog:
        result = wine.run([setup_exe, *args], env=recorder.env)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "VOLMAR: missing previous launcher PID\n"
    assert dialog.shown
    assert dialog.value("text") == [DIALOG_TEXT]
    assert dialog.value("button") == ["OK"]  # the single OK button
    assert dialog.value("icon") == ["1"]
    assert sorted(p.name for p in windows_temp.iterdir()) == before
    assert not recorder.exists()


def test_automatic_refuses_process_of_another_image(wine, setup_exe, recorder, no_leftovers):
    with wine.windows_sleeper(seconds=120) as (pid, sleeper):
        with winetools.DialogWatcher(DIALOG_CAPTION) as dialog:
            result = wine.run([setup_exe, "--automatic", "--wait-pid", pid], env=recorder.env)
        still_running = sleeper.poll() is None
    assert result.returncode == 1
    assert result.stderr == "VOLMAR: unexpected launcher process\n"
    assert result.stdout == ""
    assert dialog.shown and dialog.value("text") == [DIALOG_TEXT]
    assert still_running, "the other process must be left alone"
    assert not recorder.exists()


def check_automatic_success(result, recorder, windows_temp, wine):
    assert result.returncode == 0, result.stderr
    assert result.stdout == CHECKING + INSTALLING + STAND_IN_OUT + INSTALLED
    record = recorder.read()
    check_handover(record, windows_temp, wine)
    entries = [e for e in record["environment"]
               if e.split("=", 1)[0].upper() == "VOLMAR_AUTOMATIC_UPDATE"]
    # Exactly one, whatever letter case the caller's variable had. (Wine builds a
    # process's first block from the Linux environment, unsorted, so its place
    # in the order is checked by the unit tests only.)
    assert entries == ["VOLMAR_AUTOMATIC_UPDATE=1"]
    return record


def test_automatic_with_ended_process(wine, setup_exe, recorder, windows_temp, no_leftovers):
    # The id belongs to a process that has ended while a handle to it is still
    # open; a variable of the same name in other letters is replaced.
    result = wine.run_with_windows_env(
        setup_exe, ["--automatic", "--wait-pid", "{held-pid}"],
        ["volmar_Automatic_Update=0"], hold_exited=True, env=recorder.env)
    check_automatic_success(result, recorder, windows_temp, wine)


def test_automatic_with_unused_id(wine, setup_exe, recorder, windows_temp, no_leftovers):
    result = wine.run([setup_exe, "-automatic", "-wait-pid", "0x7ffffff0"], env=recorder.env)
    check_automatic_success(result, recorder, windows_temp, wine)


@pytest.fixture
def installed_launcher(wine):
    """A copy of the sleeper at the installed native launcher's path."""
    local = wine.windows_env("LOCALAPPDATA")
    home = wine.to_unix(local) / "VOLMAR-Tervane"
    target = home / "app" / "launcher" / "VOLMAR-Launcher.exe"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(wine.build_output("volmar-wine-helper.exe"), target)
    yield local, target
    shutil.rmtree(home, ignore_errors=True)


@pytest.mark.parametrize("letter_case", ["as-is", "upper"])
def test_automatic_waits_for_installed_launcher(wine, setup_exe, recorder, windows_temp,
                                                installed_launcher, no_leftovers, letter_case):
    local, launcher = installed_launcher
    changes = [f"LOCALAPPDATA={local.upper()}"] if letter_case == "upper" else []
    with wine.windows_sleeper(launcher, seconds=4) as (pid, sleeper):
        started = time.monotonic()
        result = wine.run_with_windows_env(setup_exe, ["--automatic", "--wait-pid", str(pid)],
                                           changes, env=recorder.env)
        launcher_ended = sleeper.poll() is not None
    check_automatic_success(result, recorder, windows_temp, wine)
    assert launcher_ended, "the setup program went on before the launcher had exited"
    assert time.monotonic() - started >= 2


def test_automatic_gives_up_on_a_launcher_that_does_not_exit(wine, setup_exe, recorder,
                                                            installed_launcher, windows_temp):
    """The installed launcher still runs after 90 seconds: the run ends with a
    failure and nothing is written. (This test waits the full 90 seconds.)"""
    _, launcher = installed_launcher
    before = sorted(p.name for p in windows_temp.iterdir())
    with wine.windows_sleeper(launcher, seconds=300) as (pid, sleeper):
        with winetools.DialogWatcher(DIALOG_CAPTION, seconds=150) as dialog:
            started = time.monotonic()
            result = wine.run([setup_exe, "--automatic", "--wait-pid", pid], env=recorder.env,
                              timeout=240)
            waited = time.monotonic() - started
        still_running = sleeper.poll() is None
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "VOLMAR: launcher is still running\n"
    assert dialog.shown and dialog.value("text") == [DIALOG_TEXT]
    assert 89 <= waited < 200
    assert still_running, "the launcher must not be ended by the setup program"
    assert sorted(p.name for p in windows_temp.iterdir()) == before
    assert not recorder.exists()


@pytest.mark.parametrize("args, code, first_line", [
    (["-h"], 0, "Usage of "),
    (["--help"], 0, "Usage of "),
    (["--wait-pid"], 2, "flag needs an argument: -wait-pid"),
    (["-nope"], 2, "flag provided but not defined: -nope"),
])
def test_command_line_problems(wine, setup_exe, recorder, args, code, first_line):
    result = wine.run([setup_exe, *args], env=recorder.env)
    assert result.returncode == code
    assert result.stdout == ""
    assert result.stderr.splitlines()[0].startswith(first_line)
    assert result.stderr.endswith("  -wait-pid uint\n    \twait for the previous launcher to exit\n")
    assert not recorder.exists()

