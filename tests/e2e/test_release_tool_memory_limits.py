"""volmar-release signing and publishing a release with deltas under
address-space limits, from too little to read the setup programs to enough to
finish.

Every run must end in success or in exit status 1 with exactly one line on
standard error; a signal (an uncaught exception ends in abort) is a fault. A
publish that fails leaves no setup program and no document in the root, and a
sign that fails leaves no document.

Address-space limits do not work with AddressSanitizer, so the tool comes from
the build without sanitizers (linux-release).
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
ORIGIN = "https://updates.example.test/"
LOCK = "v1/launcher-updates/.volmar-release.lock"


@pytest.fixture(scope="module")
def tool():
    return buildpaths.built(buildpaths.release_tool(buildpaths.linux_release_build()), "VOLMAR_LINUX_RELEASE_BUILD")


def framed(archive):
    """A setup program as the build lays one out around its payload archive."""
    program = b"MZ" + bytes(62) + archive
    program += bytes(-len(program) % 8)
    program += len(archive).to_bytes(8, "little")
    program += b"digest=" + hashlib.sha256(archive).hexdigest().encode("ascii") + bytes(100)
    return program


def full_setup(sequence, version, kept, changed):
    files = {
        "installer/app_update.py": b"import sys\n",
        "launcher/PlayerLauncher.ps1": b"Write-Host 'launcher'\r\n",
        "launcher/VOLMAR-Launcher.exe": b"MZ\x90\x00" + b"x" * 3000,
        "client/kept.bin": kept,
        "client/changed.bin": changed,
    }
    doc = {
        "files": {name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
                  for name, data in sorted(files.items())},
        "launcherVersion": version, "project": "VOLMAR", "schema": 1, "sequence": sequence,
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as writer:
        for name, data in files.items():
            writer.writestr(zipfile.ZipInfo(name), data, compress_type=zipfile.ZIP_STORED)
        writer.writestr(MANIFEST, json.dumps(doc, indent=2, sort_keys=True).encode("ascii"),
                        compress_type=zipfile.ZIP_DEFLATED)
    return framed(out.getvalue())


def run(tool, *args, limit=None):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run([str(tool), *map(str, args)], capture_output=True,
                          preexec_fn=limit_address_space if limit else None)


@pytest.fixture(scope="module")
def release(tool, tmp_path_factory):
    """Release 9 (10 MiB) and its deltas from 7 and from 8 (4 MiB each)."""
    d = tmp_path_factory.mktemp("release")
    rng = random.Random(20270301)
    kept = rng.randbytes(6 * MIB)
    for sequence, version in ((7, "1.4.0"), (8, "1.5.0"), (9, "1.6.0")):
        (d / ("s%d.exe" % sequence)).write_bytes(full_setup(sequence, version, kept, rng.randbytes(4 * MIB)))
    deltas = []
    for base in (7, 8):
        made = run(tool, "delta", "--from", d / ("s%d.exe" % base), "--to", d / "s9.exe", "--out", d / "delta.zip")
        assert made.returncode == 0, made.stderr
        (d / ("d%d.exe" % base)).write_bytes(framed((d / "delta.zip").read_bytes()))
        deltas.append((d / ("d%d.exe" % base), ORIGIN + "deltas/9/from-%d.exe" % base))
    keys = run(tool, "keygen", "--out", d / "keys", "--bits", "3072")
    assert keys.returncode == 0, keys.stderr
    sign = ["sign", "--setup", d / "s9.exe", "--key", d / "keys/release-private.pem", "--key-id", "release-key",
            "--channel", "beta", "--url", ORIGIN + "files/VOLMAR-Setup-9.exe", "--expires-in", "3600",
            "--origin", ORIGIN, "--public-key", d / "keys/release-public.pem"]
    for path, url in deltas:
        sign += ["--delta", path, "--delta-url", url]
    publish = ["publish", "--envelope", d / "e9.json", "--setup", d / "s9.exe", "--public-key",
               d / "keys/release-public.pem", "--delta", d / "d7.exe", "--delta", d / "d8.exe"]
    signed = run(tool, *sign, "--out", d / "e9.json")
    assert signed.returncode == 0, signed.stderr
    return sign, publish


def files_under(folder):
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()) if folder.exists() else []


def sweep(tool, command, check):
    """`command` under each limit from where the tool starts on; the outcome of each."""
    start = next(mib for mib in range(4, 64) if run(tool, limit=mib * MIB).returncode == 2)
    outcomes = {}
    for mib in range(start, start + 70):
        done = run(tool, *command(mib), limit=mib * MIB)
        err = done.stderr.decode("utf-8", "replace")
        where = "limit %d MiB: status %d, stderr %r" % (mib, done.returncode, err)
        assert done.returncode in (0, 1), where
        if done.returncode == 1:
            assert err.startswith("volmar-release: ") and err.count("\n") == 1 and err.endswith("\n"), where
        else:
            assert err == "", where
        check(mib, done.returncode, where)
        outcomes[mib] = err.strip() if done.returncode else "done"
    assert "done" in outcomes.values(), outcomes
    failures = {text for text in outcomes.values() if text != "done"}
    assert failures and all(text.endswith("out of memory") for text in failures), outcomes


def test_a_publish_with_deltas_under_every_memory_limit_goes_through_or_fails_in_one_line(tool, release, tmp_path):
    _, publish = release
    expected = ["files/VOLMAR-Setup-9.exe", "deltas/9/from-7.exe", "deltas/9/from-8.exe",
                "v1/launcher-updates/current", LOCK]

    def check(mib, status, where):
        root = tmp_path / ("root-%d" % mib)
        left = files_under(root)
        if status == 0:
            assert left == sorted(expected), where
        else:
            assert set(left) <= {LOCK}, where + ": " + repr(left)
        shutil.rmtree(root, ignore_errors=True)

    sweep(tool, lambda mib: publish + ["--root", tmp_path / ("root-%d" % mib)], check)


def test_a_sign_with_deltas_under_every_memory_limit_writes_its_document_or_fails_in_one_line(tool, release,
                                                                                                  tmp_path):
    sign, _ = release

    def check(mib, status, where):
        out = tmp_path / ("out-%d" % mib)
        assert files_under(out) == (["e.json"] if status == 0 else []), where
        shutil.rmtree(out, ignore_errors=True)

    def command(mib):
        out = tmp_path / ("out-%d" % mib)
        out.mkdir()
        return sign + ["--out", out / "e.json"]

    sweep(tool, command, check)
