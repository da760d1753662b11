"""Authenticode signing of the Windows programs and of the payload's PowerShell
scripts with the build's own signing step (cmake/sign-file.cmake, osslsigncode)
and a throw-away certificate made here."""
import json
import pathlib
import re
import shutil
import subprocess
import sys

import pefile
import pytest

import winetools
from launcher_home import launcher_exe
from test_setup import CHECKING, INSTALLED, INSTALLING, STAND_IN_OUT

REPO = pathlib.Path(__file__).resolve().parents[2]
SIGN_TIME = "1767225600"
PWSH = REPO / ".tools" / "pwsh" / "pwsh"
BOM = b"\xef\xbb\xbf"
# Reports every syntax error of the scripts it is given, one line each.
PARSE = ("foreach ($f in $args) { $t = $null; $e = $null; "
         "[void][System.Management.Automation.Language.Parser]::ParseFile($f, [ref]$t, [ref]$e); "
         "foreach ($x in $e) { '{0}: {1}' -f $f, $x.Message } }")


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("signing")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "30", "-subj", "/CN=VOLMAR test signing"], check=True, capture_output=True)
    password = folder / "password.txt"
    password.write_text("correct horse")
    pkcs12 = folder / "signing.p12"
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pkcs12,
                    "-passout", "pass:correct horse"], check=True, capture_output=True)
    public = folder / "release-public.pem"
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", public], check=True, capture_output=True)
    return {"key": key, "cert": cert, "pkcs12": pkcs12, "password": password, "public": public}


def sign(file: pathlib.Path, *settings: str) -> subprocess.CompletedProcess:
    return subprocess.run(["cmake", "-DTOOL=" + shutil.which("osslsigncode"), f"-DFILE={file}", *settings,
                           "-P", str(REPO / "cmake" / "sign-file.cmake")], capture_output=True, text=True)


def verify(file: pathlib.Path, cert: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(file)],
                          capture_output=True, text=True)


def has_signature(file: pathlib.Path) -> bool:
    pe = pefile.PE(str(file), fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return entry.Size > 0


def pem(c):
    return [f"-DCERT={c['cert']}", f"-DKEY={c['key']}", f"-DSIGN_TIME={SIGN_TIME}"]


def pkcs12(c):
    return [f"-DPKCS12={c['pkcs12']}", f"-DPASSWORD_FILE={c['password']}", f"-DSIGN_TIME={SIGN_TIME}"]


def test_default_build_is_unsigned(wine):
    for program in (wine.build_output("VOLMAR-Setup.exe"), launcher_exe()):
        assert not has_signature(program), program.name


@pytest.mark.parametrize("credentials", [pem, pkcs12], ids=["pem", "pkcs12"])
def test_signed_programs_verify_and_signing_is_reproducible(wine, tmp_path, certificate, credentials):
    for source in (wine.build_output("VOLMAR-Setup.exe"), launcher_exe()):
        first, second = tmp_path / ("a-" + source.name), tmp_path / ("b-" + source.name)
        shutil.copy2(source, first)
        shutil.copy2(source, second)
        for file in (first, second):
            done = sign(file, *credentials(certificate))
            assert done.returncode == 0, done.stderr
        assert has_signature(first)
        checked = verify(first, certificate["cert"])
        assert checked.returncode == 0 and "Succeeded" in checked.stdout, checked.stdout + checked.stderr
        assert first.read_bytes() == second.read_bytes(), "same certificate, same time: same bytes"
        assert verify(source, certificate["cert"]).returncode != 0, "the unsigned file does not verify"


def test_failed_signing_leaves_no_unsigned_program(wine, tmp_path, certificate):
    program = tmp_path / "VOLMAR-Setup.exe"
    shutil.copy2(wine.build_output("VOLMAR-Setup.exe"), program)
    wrong = tmp_path / "wrong.txt"
    wrong.write_text("wrong")
    done = sign(program, f"-DPKCS12={certificate['pkcs12']}", f"-DPASSWORD_FILE={wrong}", f"-DSIGN_TIME={SIGN_TIME}")
    assert done.returncode != 0
    assert "Signing" in done.stderr and "failed" in done.stderr, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["wrong.txt"]


def test_signed_setup_program_still_proves_its_payload(wine, tmp_path, certificate, recorder, no_leftovers):
    good = tmp_path / "VOLMAR-Setup.exe"
    bad = tmp_path / "VOLMAR-Setup-baddigest.exe"
    shutil.copy2(wine.build_output("VOLMAR-Setup-test.exe"), good)
    shutil.copy2(wine.build_output("VOLMAR-Setup-test-baddigest.exe"), bad)
    for file in (good, bad):
        assert sign(file, *pem(certificate)).returncode == 0
    result = wine.run([good], env=recorder.env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == CHECKING + INSTALLING + STAND_IN_OUT + INSTALLED
    result = wine.run([bad], env=recorder.env)
    assert result.returncode == 1
    assert result.stderr == "VOLMAR: embedded payload SHA-256 mismatch\n"


def signs_scripts() -> bool:
    found = re.match(r"osslsigncode (\d+)\.(\d+)", subprocess.run(["osslsigncode", "--version"],
                                                                   capture_output=True, text=True).stdout)
    return bool(found) and (int(found.group(1)), int(found.group(2))) >= (2, 8)


scripts_signable = pytest.mark.skipif(not signs_scripts(), reason="this osslsigncode cannot sign PowerShell scripts")


def assemble(tree: pathlib.Path, c, *signing: str) -> subprocess.CompletedProcess:
    """The payload build's assembly step, signing the scripts with `signing` settings if given."""
    sign = ["--sign-scripts", "cmake", str(REPO / "cmake" / "sign-file.cmake"),
            "-DTOOL=" + shutil.which("osslsigncode"), *signing] if signing else []
    return subprocess.run([sys.executable, str(REPO / "tools" / "assemble_payload.py"),
                           "--source", str(REPO / "payload"), "--tree", str(tree), "--public-key", str(c["public"]),
                           "--origin", "https://updates.volmar.invalid/", "--key-id", "volmar-test",
                           "--stamp", str(tree) + ".stamp", *sign], capture_output=True, text=True)


def files_of(tree: pathlib.Path) -> dict:
    return {p.relative_to(tree).as_posix(): p.read_bytes() for p in sorted(tree.rglob("*")) if p.is_file()}


@scripts_signable
def test_payload_scripts_are_signed_while_the_tree_is_assembled(tmp_path, certificate):
    source = files_of(REPO / "payload")
    trees = {}
    for run in ("unsigned", "first", "second"):
        trees[run] = tmp_path / run
        done = assemble(trees[run], certificate, *([] if run == "unsigned" else pem(certificate)))
        assert done.returncode == 0, done.stderr
    unsigned, first, second = (files_of(trees[run]) for run in ("unsigned", "first", "second"))
    scripts = sorted(name for name in source if name.endswith(".ps1"))
    assert len(scripts) >= 5
    # Without signing the tree is the source, byte for byte.
    assert {name: unsigned[name] for name in source} == source
    assert first == second, "same certificate, same time: same scripts"
    for name, data in first.items():
        if name not in scripts:
            assert data == unsigned[name], name
            continue
        # The signature only appends its block: the byte-order mark and the text stay.
        assert data.startswith(BOM) and data.startswith(source[name]), name
        assert data[len(source[name]):].startswith(b"\r\n# SIG # Begin signature block\r\n"), name
        checked = verify(trees["first"] / name, certificate["cert"])
        assert checked.returncode == 0 and "Succeeded" in checked.stdout, name + checked.stdout + checked.stderr
        assert verify(trees["unsigned"] / name, certificate["cert"]).returncode != 0, name
    # PowerShell's own parser reads every signed script without an error, which
    # includes its check that nothing follows the signature block as code.
    assert PWSH.is_file(), "PowerShell is missing: run scripts/install-deps.sh"
    parse = tmp_path / "parse.ps1"
    parse.write_text(PARSE)
    parsed = subprocess.run([PWSH, "-NoProfile", "-NonInteractive", "-File", parse,
                             *(trees["first"] / name for name in scripts)], capture_output=True, text=True)
    assert parsed.returncode == 0 and parsed.stdout == "", parsed.stdout + parsed.stderr
    # The parse check fails on a broken script.
    broken = tmp_path / "broken.ps1"
    broken.write_bytes(first[scripts[0]] + b"\r\nWrite-Host 'after the signature'\r\n")
    parsed = subprocess.run([PWSH, "-NoProfile", "-NonInteractive", "-File", parse, broken],
                            capture_output=True, text=True)
    assert "Executable script code found in signature block" in parsed.stdout, parsed.stdout + parsed.stderr
    # The manifest packed from the tree describes the signed scripts.
    archive = tmp_path / "payload.zip"
    packed = subprocess.run([sys.executable, str(REPO / "tools" / "pack_payload.py"), "--tree", str(trees["first"]),
                             "--launcher", str(launcher_exe()), "--sequence", "7", "--version", "1.2.3",
                             "--out", str(archive), "--write-tree"], capture_output=True, text=True)
    assert packed.returncode == 0, packed.stderr
    manifest = json.loads((trees["first"] / "volmar-payload.json").read_bytes())
    for name in scripts:
        assert manifest["files"][name]["size"] == len(first[name]) > len(source[name]), name


@scripts_signable
def test_failed_script_signing_stops_the_assembly(tmp_path, certificate):
    wrong = tmp_path / "wrong.txt"
    wrong.write_text("wrong")
    tree = tmp_path / "tree"
    done = assemble(tree, certificate, f"-DPKCS12={certificate['pkcs12']}", f"-DPASSWORD_FILE={wrong}",
                    f"-DSIGN_TIME={SIGN_TIME}")
    assert done.returncode == 1
    assert done.stderr.startswith("assemble_payload: refusing the payload: signing Install-Player.ps1 failed:\n")
    assert not pathlib.Path(str(tree) + ".stamp").exists(), "no stamp: the next build assembles again"
