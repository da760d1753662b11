"""Authenticode signing of the Windows programs with the build's own signing step
(cmake/sign-file.cmake, osslsigncode) and a throw-away certificate made here."""
import pathlib
import shutil
import subprocess

import pefile
import pytest

import winetools
from launcher_home import launcher_exe
from test_setup import CHECKING, INSTALLED, INSTALLING, STAND_IN_OUT

REPO = pathlib.Path(__file__).resolve().parents[2]
SIGN_TIME = "1767225600"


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
    return {"key": key, "cert": cert, "pkcs12": pkcs12, "password": password}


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
