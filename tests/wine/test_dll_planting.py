"""DLL planting: a DLL left beside the setup program (the Downloads folder) or
beside the launcher must never be loaded. Every DLL the programs import or
delay-load that is not one of Windows' known DLLs is planted beside them, the
loader is told to prefer native DLLs, and each program runs its help, a failing
run and a real run; the planted DLL marks every process that maps it."""
import pathlib
import re
import shutil
import uuid

import pefile
import pytest

import winetools
from launcher_home import Launcher, launcher_exe, make_home, wait_for

# Windows maps these from its KnownDLLs section, never from a program's folder.
KNOWN_DLLS = {"advapi32.dll", "comdlg32.dll", "gdi32.dll", "imm32.dll", "kernel32.dll",
              "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "sechost.dll",
              "shell32.dll", "shlwapi.dll", "user32.dll", "ws2_32.dll"}
# Loaded at the first call, after the program has restricted the search.
DELAY_LOADED = {"VOLMAR-Setup.exe": {"bcrypt.dll"},
                "VOLMAR-Launcher.exe": {"bcrypt.dll", "winhttp.dll"}}


def imports(exe: pathlib.Path) -> tuple[set[str], set[str]]:
    """The DLLs in the import table, and those the program names anywhere else:
    GNU ld leaves the delay-import directory entry empty, so the delay-loaded
    ones are found by the names their descriptors carry."""
    pe = pefile.PE(str(exe), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    direct = {e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    named = {m.group(1).decode().lower()
             for m in re.finditer(rb"\x00([A-Za-z0-9_.-]+\.[dD][lL][lL])\x00", exe.read_bytes())}
    return direct, named - direct


def setup_exe() -> pathlib.Path:
    return winetools.build_output("VOLMAR-Setup.exe")


def plant(folder: pathlib.Path, names) -> list[pathlib.Path]:
    source = winetools.build_output("volmar-planted.dll")
    planted = []
    for name in sorted(names):
        shutil.copy2(source, folder / name)
        planted.append(folder / name)
    return planted


def loaded(planted) -> list[str]:
    return [p.name for p in planted if p.with_name(p.name + ".loaded").exists()]


def prefer_native(names, extra: dict | None = None) -> dict:
    stems = ",".join(sorted(pathlib.Path(n).stem for n in names))
    env = {"WINEDLLOVERRIDES": f"mscoree,mshtml=;{stems}=n,b"}
    env.update(extra or {})
    return env


@pytest.mark.parametrize("exe", [setup_exe, launcher_exe], ids=["setup", "launcher"])
def test_import_table_holds_only_known_dlls(wine, exe):
    path = exe()
    direct, delayed = imports(path)
    assert direct <= KNOWN_DLLS, f"{path.name} imports {sorted(direct - KNOWN_DLLS)} directly"
    assert delayed == DELAY_LOADED[path.name]


def test_planted_dll_is_found_when_nothing_restricts_the_search(wine, tmp_path):
    # The control: under these settings a plain load by name takes the planted
    # file, so the absence of a mark below means something.
    program = tmp_path / "load-by-name.exe"
    shutil.copy2(wine.build_output("volmar-load-by-name.exe"), program)
    planted = plant(tmp_path, {"bcrypt.dll", "winhttp.dll"})
    proc = wine.run([program, "bcrypt.dll", "winhttp.dll"], env=prefer_native(["bcrypt", "winhttp"]))
    assert proc.stdout.splitlines() == ["bcrypt.dll loaded", "winhttp.dll loaded"], proc.stdout
    assert loaded(planted) == ["bcrypt.dll", "winhttp.dll"]


def test_delay_load_takes_system32_even_when_the_search_is_not_restricted(wine, tmp_path):
    # Should restricting the search ever fail, the delay-loaded DLLs must still
    # come from System32: the program here never restricts it.
    program = tmp_path / "delay-load-unrestricted.exe"
    shutil.copy2(wine.build_output("volmar-delay-load-unrestricted.exe"), program)
    planted = plant(tmp_path, {"bcrypt.dll"})
    proc = wine.run([program], env=prefer_native(["bcrypt"]))
    assert loaded(planted) == []
    assert (proc.returncode, proc.stdout.splitlines()) == (0, ["bcrypt ok"]), proc.stderr


def test_setup_program_loads_no_planted_dll(wine, tmp_path, recorder, no_leftovers):
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    direct, delayed = imports(setup_exe())
    names = (direct - KNOWN_DLLS) | delayed | {"winhttp.dll"}
    planted = plant(downloads, names)
    good = downloads / "VOLMAR-Setup.exe"
    bad = downloads / "VOLMAR-Setup-baddigest.exe"
    shutil.copy2(wine.build_output("VOLMAR-Setup-test.exe"), good)
    shutil.copy2(wine.build_output("VOLMAR-Setup-test-baddigest.exe"), bad)
    env = prefer_native(names, recorder.env)

    runs = [([good, "-h"], 0, "Usage of "),
            ([bad], 1, "VOLMAR: embedded payload SHA-256 mismatch"),
            ([good], 0, "")]
    for args, status, stderr_start in runs:
        proc = wine.run(args, env=env)
        assert proc.returncode == status, (args, proc.stderr)
        assert proc.stderr.startswith(stderr_start), (args, proc.stderr)
        assert loaded(planted) == [], f"{args[1:]} loaded a planted DLL"
    assert recorder.exists(), "the real run did not reach PowerShell"


def test_launcher_loads_no_planted_dll(wine, tmp_path):
    home = make_home(tmp_path)
    folder = home / "app" / "launcher"
    direct, delayed = imports(launcher_exe())
    names = (direct - KNOWN_DLLS) | delayed
    planted = plant(folder, names)
    proof = uuid.uuid4().hex
    env = prefer_native(names, {"VOLMAR_UPDATE_HEALTH": proof})
    # A real run: the installed-file check hashes (bcrypt), the window renders,
    # and the update check asks the network (winhttp).
    with Launcher(home, env) as launcher:
        assert wait_for((home / f"health-{proof}.ok").exists, 60), "no health proof"
        assert wait_for(lambda: any((home / "updates").glob("check-*/checked")), 60), "no update check"
        assert launcher.proc.poll() is None
    assert loaded(planted) == []
    # A failing run: a changed installed file.
    target = home / "app" / "MOD_LOCK.json"
    target.write_bytes(target.read_bytes() + b" ")
    proc = wine.run([folder / "VOLMAR-Launcher.exe"], env=env)
    assert proc.returncode == 1
    assert "IntegrityError" in (home / "logs" / "launcher-host.log").read_text(encoding="utf-8")
    assert loaded(planted) == []
