#!/usr/bin/env python3
"""Writes a small, valid payload archive for setup program tests.

    make_test_payload.py OUTPUT.zip [--flip-byte OFFSET | --release SEQUENCE VERSION | --near-limit | --pieces]

The archive holds the entries that payload validation requires, a setup script
and a few files in nested folders, and the manifest last, listing every other
file with its SHA-256 and size. The bytes are deterministic. Nothing here is a real launcher: the tests replace PowerShell with
a recording stand-in, so the files only have to be staged.

--flip-byte inverts one byte of the finished archive, for a payload that is
"the same archive with a single byte changed". --release sets the manifest's
sequence and launcher version (default 1 and "0.0.1-test"), for a later release.
--near-limit adds bulk up to close to every size limit: an archive of about
107 MiB, about 244 MiB of entries, the largest 80 MiB.
--pieces adds two entries of a few MiB, so that extraction streams many
pieces on both lanes at once.
"""
import hashlib
import json
import random
import sys
import zipfile

FILES = {
    "launcher/PlayerLauncher.ps1": b"# test launcher user interface\r\n",
    "launcher/VOLMAR-Launcher.exe": b"MZ test stand-in, never run\r\n",
    "installer/app_update.py": b"# test update engine\n",
    "installer/Setup-Player.ps1": b"param([string]$PayloadDir)\r\nexit 0\r\n",
    "vendor/deep/nested/folder/data.bin": bytes(range(256)) * 8,
    "client/config-1.0.json": b'{"test": true}\n',
}


def manifest(files: dict, sequence: int = 1, version: str = "0.0.1-test") -> bytes:
    doc = {
        "files": {
            name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
            for name, data in sorted(files.items())
        },
        "launcherVersion": version,
        "project": "VOLMAR",
        "schema": 1,
        "sequence": sequence,
    }
    return (json.dumps(doc, indent=2, sort_keys=True) + "\n").replace("\n", "\r\n").encode("ascii")


MIB = 1024 * 1024


def near_limit_files() -> dict:
    """About 100 MiB that does not compress and 144 MiB that does."""
    rng = random.Random(20261214)
    words = [b"launcher", b"volmar", b"payload", b"install", b"update", b"\r\n", b"    ", b"{", b"}"]
    files = dict(FILES)
    for i in range(5):
        files[f"client/packs/p{i}.bin"] = rng.randbytes(20 * MIB)
    files["client/world/region.dat"] = bytes(80 * MIB)
    files["client/world/log.txt"] = b" ".join(rng.choices(words, k=6 * MIB))[:40 * MIB]
    files["client/world/zeros.dat"] = bytes(24 * MIB)
    return files


def pieces_files() -> dict:
    """Two entries of several pieces each: one that does not compress, one that does."""
    rng = random.Random(20261215)
    files = dict(FILES)
    files["client/packs/noise.bin"] = rng.randbytes(3 * MIB)
    files["client/packs/text.txt"] = bytes(range(32, 127)) * (2 * MIB // 95)
    return files


def write(path: str, sequence: int = 1, version: str = "0.0.1-test", files: dict = FILES) -> None:
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        entries = sorted(files.items()) + [("volmar-payload.json", manifest(files, sequence, version))]
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = 0  # MS-DOS
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0x20  # archive bit
            z.writestr(info, data)


def flip_byte(path: str, offset: int) -> None:
    data = bytearray(open(path, "rb").read())
    data[offset] ^= 0xFF
    open(path, "wb").write(bytes(data))


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) == 4 and args[1] == "--release":
        write(args[0], int(args[2]), args[3])
    elif len(args) == 3 and args[1] == "--flip-byte":
        write(args[0])
        flip_byte(args[0], int(args[2]))
    elif len(args) == 2 and args[1] == "--near-limit":
        write(args[0], files=near_limit_files())
    elif len(args) == 2 and args[1] == "--pieces":
        write(args[0], files=pieces_files())
    elif len(args) == 1:
        write(args[0])
    else:
        sys.exit("usage: make_test_payload.py OUTPUT.zip [--flip-byte OFFSET | --release SEQUENCE VERSION"
                 " | --near-limit | --pieces]")
