"""Two clean builds of the shipped payload archive give the same bytes.

Two fresh cross builds (mingw-w64, Release), in two differently named folders,
with the same release-signing public key, build the target
`volmar_payload_archive`: the native launcher compiled against the assembled
tree, the manifest and the archive. The archives must be identical, and so must
their SHA-256, the digest that is published and compiled into the setup program.

A build without a configured key makes a fresh development key pair in its
folder, which differs by design; a release build names its key, so the test does.
This test builds the launcher twice and takes a few minutes on two cores.
"""
import hashlib
import io
import os
import pathlib
import shutil
import subprocess
import zipfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
TOOLCHAIN = REPO / "cmake" / "mingw-w64-x86_64.cmake"


def build(folder, key):
    configure = subprocess.run(
        ["cmake", "-S", str(REPO), "-B", str(folder), "-G", "Unix Makefiles",
         "-DCMAKE_TOOLCHAIN_FILE=%s" % TOOLCHAIN, "-DCMAKE_BUILD_TYPE=Release",
         "-DVOLMAR_RELEASE_PUBLIC_KEY=%s" % key],
        capture_output=True, text=True,
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    done = subprocess.run(
        ["cmake", "--build", str(folder), "--target", "volmar_payload_archive", "-j2"],
        capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return (folder / "payload" / "payload.zip").read_bytes()


def differing_entries(first, second):
    with zipfile.ZipFile(io.BytesIO(first)) as a, zipfile.ZipFile(io.BytesIO(second)) as b:
        names = sorted(set(a.namelist()) | set(b.namelist()))
        return [name for name in names if name not in a.namelist() or name not in b.namelist()
                or a.read(name) != b.read(name)]


@pytest.mark.skipif(shutil.which("x86_64-w64-mingw32-g++-posix") is None, reason="mingw-w64 is not installed")
def test_two_clean_cross_builds_give_the_same_archive(tmp_path):
    private = tmp_path / "release-private.pem"
    key = tmp_path / "release-public.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072",
                    "-out", str(private)], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-out", str(key)], check=True,
                   capture_output=True)
    os.unlink(private)  # nothing here signs; only the public half goes into the payload
    first = build(tmp_path / "one" / "build", key)
    second = build(tmp_path / "second-build-elsewhere", key)
    assert differing_entries(first, second) == []
    assert hashlib.sha256(first).hexdigest() == hashlib.sha256(second).hexdigest()
    assert first == second
