"""payload-extract and the setup program under address-space limits, from
too little to start the extraction at all to enough to finish it.

Every run must end in one of two ways: success, or exit status 1 with
exactly one failure line on standard error; a signal (an uncaught exception
ends in abort) or a second line is a fault. payload-extract's sweep crosses
the archive's mapping, the threads of the lanes and pipelines, the pieces and
the hashing; the setup program must also leave no work folder behind.

Address-space limits do not work with AddressSanitizer, so the programs come
from the build without sanitizers (linux-release).
"""
import hashlib
import io
import json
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


def release_program(relative):
    return buildpaths.built(buildpaths.linux_release_build() / relative, "VOLMAR_LINUX_RELEASE_BUILD")


@pytest.fixture(scope="module")
def tool():
    return release_program("tools/payload-extract/payload-extract")


@pytest.fixture(scope="module")
def setup_program():
    """The setup program around a test payload whose entries take many pieces."""
    return release_program("tests/cpp/setup/volmar-setup-test-pieces")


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


def run_limited(command, limit, env=None):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run([str(part) for part in command], capture_output=True, env=env,
                          preexec_fn=limit_address_space)


def smallest_start(command, status):
    """The smallest limit, in MiB, at which `command` starts and ends with `status`."""
    return next(mib for mib in range(4, 64) if run_limited(command, mib * MIB).returncode == status)


def staged_files(folder):
    return {path.relative_to(folder).as_posix(): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


def test_every_memory_limit_ends_in_success_or_one_failure_line(tool, tmp_path):
    archive, expected = build_archive(payload_files())
    (tmp_path / "payload.zip").write_bytes(archive)

    start = smallest_start([tool], 2)  # its usage line

    outcomes = {}
    for mib in range(start, start + len(archive) // MIB + 60, 2):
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


def test_the_setup_program_under_every_memory_limit_fails_cleanly_or_installs(setup_program, tmp_path):
    temp = tmp_path / "tmp"
    temp.mkdir()
    powershell = tmp_path / "Windows" / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"
    powershell.parent.mkdir(parents=True)
    powershell.write_text("#!/bin/sh\nexit 0\n")
    powershell.chmod(0o755)
    env = {"PATH": "/usr/bin:/bin", "TMPDIR": str(temp), "WINDIR": str(tmp_path / "Windows") + "/"}
    installed = "VOLMAR установлен.\n"

    start = smallest_start([setup_program, "-no-such-flag"], 2)
    outcomes = {}
    for kib in range(start * 1024, (start + 40) * 1024, 256):
        done = run_limited([setup_program], kib * 1024, env)
        out, err = done.stdout.decode("utf-8"), done.stderr.decode("utf-8", "replace")
        where = "limit %d KiB: status %d, stdout %r, stderr %r" % (kib, done.returncode, out, err)
        assert done.returncode in (0, 1), where
        if done.returncode == 0:
            assert err == "" and out.endswith(installed), where
        else:
            assert err.startswith("VOLMAR: ") and err.count("\n") == 1 and err.endswith("\n"), where
        assert list(temp.iterdir()) == [], where
        outcomes[kib] = err.strip() if done.returncode else "installed"

    assert "installed" in outcomes.values(), outcomes
    # The limits met the extraction itself.
    assert "VOLMAR: проверка распаковки: out of memory" in outcomes.values(), outcomes


def test_a_delta_under_every_memory_limit_is_rebuilt_or_fails_for_want_of_memory(tool, tmp_path):
    """A sound delta against its base: where memory runs out, in the base
    file's buffer or in the patch decoder's window, the failure says so, and
    never that the publisher's patch is damaged."""
    rng = random.Random(20270102)
    base = {
        "launcher/PlayerLauncher.ps1": b"# launcher 7\r\n",
        "launcher/VOLMAR-Launcher.exe": b"MZ stand-in\r\n",
        "installer/app_update.py": b"# engine\n",
        "client/noise.bin": rng.randbytes(12 * MIB),
    }
    changed = bytearray(base["client/noise.bin"])
    for at in range(0, len(changed), MIB):
        changed[at] ^= 0xFF
    target = dict(base, **{"client/noise.bin": bytes(changed), "client/new.txt": b"new in 8\n"})

    def manifest(files, sequence):
        doc = {
            "files": {name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
                      for name, data in sorted(files.items())},
            "launcherVersion": "0.0.1-test", "project": "VOLMAR", "schema": 1, "sequence": sequence,
        }
        return json.dumps(doc, indent=2, sort_keys=True).encode("ascii")

    app = tmp_path / "app"
    for name, data in base.items():
        (app / name).parent.mkdir(parents=True, exist_ok=True)
        (app / name).write_bytes(data)
    base_manifest = manifest(base, 7)
    (app / MANIFEST).write_bytes(base_manifest)
    target_manifest = manifest(target, 8)

    (tmp_path / "noise.target").write_bytes(target["client/noise.bin"])
    patch = subprocess.run(["zstd", "-q", "-c", "--patch-from=%s" % (app / "client/noise.bin"),
                            str(tmp_path / "noise.target")], capture_output=True, check=True).stdout
    ways = {name: {"copy": name} for name in base if name != "client/noise.bin"}
    ways["client/noise.bin"] = {"patch": "volmar-delta/1.zst", "from": "client/noise.bin"}
    ways["client/new.txt"] = {"whole": "client/new.txt"}
    recipe = {
        "schema": 1, "project": "VOLMAR", "kind": "delta",
        "base": {"identity": hashlib.sha256(base_manifest).hexdigest(), "sequence": 7},
        "target": {"identity": hashlib.sha256(target_manifest).hexdigest(), "sequence": 8},
        "files": dict(sorted(ways.items())),
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as writer:
        writer.writestr(MANIFEST, target_manifest, compress_type=zipfile.ZIP_DEFLATED)
        writer.writestr("volmar-delta.json", json.dumps(recipe).encode("ascii"), compress_type=zipfile.ZIP_DEFLATED)
        writer.writestr(zipfile.ZipInfo("volmar-delta/1.zst"), patch, compress_type=zipfile.ZIP_STORED)
        writer.writestr("client/new.txt", target["client/new.txt"], compress_type=zipfile.ZIP_DEFLATED)
    (tmp_path / "delta.zip").write_bytes(out.getvalue())
    expected = dict(target, **{MANIFEST: target_manifest})

    start = smallest_start([tool], 2)
    outcomes = {}
    for mib in range(start, start + 60):
        staging = tmp_path / ("staging-%d" % mib)
        done = run_limited([tool, "--base", app, tmp_path / "delta.zip", staging], mib * MIB)
        err = done.stderr.decode("utf-8", "replace")
        where = "limit %d MiB: status %d, stderr %r" % (mib, done.returncode, err)
        assert done.returncode in (0, 1), where
        if done.returncode == 0:
            assert err == "", where
            assert staged_files(staging) == expected, where
        else:
            assert err.endswith("\n") and err.count("\n") == 1, where
            assert not (staging / MANIFEST).exists(), where
        outcomes[mib] = err.strip() if done.returncode else "staged"
        shutil.rmtree(staging, ignore_errors=True)

    assert "staged" in outcomes.values(), outcomes
    failures = {text for text in outcomes.values() if text != "staged"}
    assert failures and failures <= {"out of memory", "manifest: out of memory"}, outcomes
