"""payload-extract under address-space limits, from too little to start the
extraction at all to enough to finish it.

Every run must end in one of two ways: exit status 0 with the staged tree
byte for byte the archive, or exit status 1 with exactly one line on standard
error and no manifest staged. A signal (an uncaught exception ends in abort)
or a second line is a fault. The sweep crosses the archive's mapping, the
threads of the lanes and pipelines, the pieces and the hashing.

Address-space limits do not work with AddressSanitizer, so the tool comes
from the build without sanitizers (linux-release).
"""
import hashlib
import io
import json
import os
import pathlib
import random
import resource
import shutil
import subprocess
import sys
import zipfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))

import buildpaths  # noqa: E402

MIB = 1024 * 1024
MANIFEST = "volmar-payload.json"


@pytest.fixture(scope="module")
def tool():
    path = buildpaths.linux_release_build() / "tools" / "payload-extract" / "payload-extract"
    if not path.exists():
        message = "payload-extract (linux-release) is not built: %s" % path
        if "VOLMAR_LINUX_RELEASE_BUILD" in os.environ:
            pytest.fail(message)
        pytest.skip(message)
    return path


def payload_files():
    """A large entry that does not compress, one that does, and many small ones."""
    rng = random.Random(20261215)
    files = {
        "launcher/PlayerLauncher.ps1": b"# launcher\r\n",
        "launcher/VOLMAR-Launcher.exe": b"MZ stand-in\r\n",
        "installer/app_update.py": b"# engine\n",
        "client/noise.bin": rng.randbytes(12 * MIB),
        "client/text.txt": b" ".join(rng.choices([b"volmar", b"payload", b"\r\n", b"{}"], k=2 * MIB))[: 8 * MIB],
    }
    for i in range(40):
        files["client/small/f%02d.dat" % i] = rng.randbytes(rng.randrange(1, 300 * 1024))
    return files


def build_archive(files):
    doc = {
        "files": {name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)} for name, data in files.items()},
        "launcherVersion": "0.0.1-test",
        "project": "VOLMAR",
        "schema": 1,
        "sequence": 1,
    }
    manifest = json.dumps(doc, indent=2, sort_keys=True).encode("ascii")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as writer:
        for name, data in files.items():
            method = zipfile.ZIP_STORED if name == "client/noise.bin" else zipfile.ZIP_DEFLATED
            writer.writestr(zipfile.ZipInfo(name), data, compress_type=method, compresslevel=1)
        writer.writestr(MANIFEST, manifest, compress_type=zipfile.ZIP_DEFLATED)
    return out.getvalue(), dict(files, **{MANIFEST: manifest})


def run_limited(command, limit):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run([str(part) for part in command], capture_output=True, preexec_fn=limit_address_space)


def staged_files(folder):
    return {path.relative_to(folder).as_posix(): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


def test_every_memory_limit_ends_in_success_or_one_failure_line(tool, tmp_path):
    archive, expected = build_archive(payload_files())
    (tmp_path / "payload.zip").write_bytes(archive)

    # The smallest limit at which the program starts at all (its usage line).
    start = next(mib for mib in range(4, 64) if run_limited([tool], mib * MIB).returncode == 2)

    outcomes = {}
    for mib in range(start, start + len(archive) // MIB + 80, 2):
        staging = tmp_path / ("staging-%d" % mib)
        done = run_limited([tool, tmp_path / "payload.zip", staging], mib * MIB)
        err = done.stderr.decode("utf-8", "replace")
        where = "limit %d MiB: status %d, stderr %r" % (mib, done.returncode, err)
        assert done.returncode in (0, 1), where
        assert done.stdout == b"", where
        if done.returncode == 0:
            assert err == "", where
            assert staged_files(staging) == expected, where
        else:
            assert err.endswith("\n") and err.count("\n") == 1, where
            assert not (staging / MANIFEST).exists(), where
        outcomes[mib] = err.strip() if done.returncode else "staged"
        shutil.rmtree(staging, ignore_errors=True)

    # The sweep went from failing to succeeding, and the failures it met were
    # for want of memory.
    assert "staged" in outcomes.values(), outcomes
    assert outcomes[start] != "staged", outcomes
    failures = {text for text in outcomes.values() if text != "staged"}
    assert failures <= {"out of memory", "manifest: out of memory"}, outcomes
