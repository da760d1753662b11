"""Windows rules that Wine lets us exercise: a launcher mutex made by an elevated
launcher, WinHTTP's error texts, and what a hidden start does to a child's
first window."""
import re
import shutil
import subprocess

import winetools
from launcher_home import launcher_exe, make_home

ALREADY_RUNNING = "VOLMAR Launcher уже запущен."
LAUNCHER_MUTEX = "Local\\VOLMAR_Tervane_PlayerLauncher"


def helper():
    return winetools.build_output("volmar-wine-helper.exe")


def test_mutex_that_only_lets_others_wait_is_another_launchers(wine, tmp_path):
    # A launcher once started "as administrator" leaves a mutex that a normal
    # start may not open with full access: CreateMutexW fails with access denied.
    home = make_home(tmp_path)
    holder = subprocess.Popen(["wine", str(helper()), "hold-mutex-denied", LAUNCHER_MUTEX, "60"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              env=winetools.wine_environment(), cwd="/tmp")
    try:
        assert holder.stdout.readline().strip() == b"held"
        with winetools.DialogWatcher("VOLMAR Launcher", seconds=60) as box:
            proc = winetools.run([home / "app" / "launcher" / "VOLMAR-Launcher.exe"], timeout=90)
        assert proc.returncode == 0
        assert box.shown and box.value("text") == [ALREADY_RUNNING]
        assert not (home / "logs").exists(), "no failure was logged"
    finally:
        holder.kill()
        holder.wait(timeout=60)


def test_winhttp_error_texts_come_from_system32_winhttp(wine, tmp_path):
    # Wine's winhttp.dll has no message table; a stand-in with one takes its
    # place in System32 for the duration, and the loader is told to prefer a
    # native file. A copy beside the program is never read.
    system32 = winetools.prefix() / "drive_c" / "windows" / "system32"
    target = system32 / "winhttp.dll"
    backup = target.with_name("winhttp.dll.volmar-test-backup")
    messages = wine.build_output("volmar-winhttp-messages.dll")
    program = tmp_path / "helper.exe"
    shutil.copy2(helper(), program)
    shutil.copy2(messages, tmp_path / "winhttp.dll")

    def text(code):
        proc = wine.run([program, "message", str(code)],
                        env={"WINEDLLOVERRIDES": "mscoree,mshtml=;winhttp=n,b"})
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.strip()

    assert text(12029) == "Windows error 12029"
    assert text(5) != "Windows error 5", "system codes keep the system's texts"
    shutil.copy2(target, backup)
    try:
        shutil.copy2(messages, target)
        cases = {12029: "Stand-in WinHTTP text for 12029", 12002: "Stand-in WinHTTP text for 12002",
                 12175: "Windows error 12175"}
        assert {code: text(code) for code in cases} == cases
    finally:
        shutil.copy2(backup, target)
        backup.unlink()


def test_first_window_of_a_hidden_start(wine):
    # The setup program starts PowerShell with STARTF_USESHOWWINDOW and SW_HIDE.
    # Windows applies that value to the child's first ShowWindow; Wine does
    # not: under Wine a child's first window started through the very same code
    # is visible, so only Windows can show whether the setup window needs a
    # second ShowWindow (the native launcher's window makes one).
    proc = wine.run([helper(), "start-hidden", wine.to_windows(helper()), "first-show"])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["visible=1"]


def test_work_folder_grants_only_the_user_and_system(wine, windows_temp):
    # The work folder takes an access list of its own, not the temporary
    # folder's. Wine keeps the entries but not the "protected" flag, which only
    # Windows can show.
    folder = windows_temp / "volmar-acl-test"
    shutil.rmtree(folder, ignore_errors=True)
    try:
        proc = wine.run([helper(), "make-private-dir", wine.to_windows(folder)])
        assert proc.returncode == 0, proc.stderr
        values = dict(line.split("=", 1) for line in proc.stdout.splitlines())
        dacl = values["dacl"]
        assert dacl.startswith("D:"), dacl
        aces = sorted(re.findall(r"\(([^)]*)\)", dacl))
        assert aces == sorted(["A;OICI;FA;;;SY", f"A;OICI;FA;;;{values['user']}"]), dacl
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_replacement_waits_out_a_file_held_open_for_a_moment(wine, tmp_path):
    # What a real-time scanner does to a fresh file: another process has it
    # open (without delete sharing) for a moment. The launcher's replacement
    # retries and succeeds once the file is free. (Wine has no FileRenameInfoEx,
    # so a replacement while a reader keeps the file open for good is Windows'
    # alone to show.)
    program = wine.build_output("volmar-launcher-handover-test.exe")
    target = tmp_path / "checked"
    target.write_bytes(b"old")
    holder = subprocess.Popen(["wine", str(program), "hold", wine.to_windows(target), "3"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              env=winetools.wine_environment(), cwd="/tmp")
    try:
        assert holder.stdout.readline().strip() == b"held"
        assert holder.poll() is None
        proc = wine.run([program, "replace", wine.to_windows(target), "unavailable"])
        assert proc.stdout.strip() == "replaced", proc.stdout
        assert proc.returncode == 0
        assert target.read_bytes() == b"unavailable"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["checked"], "no temporary file is left"
    finally:
        holder.wait(timeout=60)
