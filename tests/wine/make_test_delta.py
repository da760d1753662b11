#!/usr/bin/env python3
"""Writes a delta payload for setup program tests (docs/delta-payload.md).

    make_test_delta.py OUTPUT.zip ZSTD

The delta goes from the release of make_test_payload.py (sequence 1) to a next
release (sequence 2) in which two files changed (patches made by the zstd
command-line tool ZSTD with --patch-from), one was removed, one is new (carried
whole) and the others stayed (copies). The bytes are deterministic for one
zstd release. Nothing here is a real launcher either.
"""
import hashlib
import json
import pathlib
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_test_payload  # noqa: E402

BASE = make_test_payload.FILES
BASE_MANIFEST = make_test_payload.manifest(BASE)
BASE_VERSION = "0.0.1-test"

TARGET = dict(BASE)
del TARGET["client/config-1.0.json"]
TARGET["client/config-2.0.json"] = b'{"test": 2}\n'
TARGET["launcher/PlayerLauncher.ps1"] = b"# test launcher user interface, release 2\r\n"
TARGET["vendor/deep/nested/folder/data.bin"] = bytes(range(256)) * 7 + bytes(256)
TARGET_MANIFEST = make_test_payload.manifest(TARGET, 2, "0.0.2-test")


def identity(manifest: bytes) -> str:
    return hashlib.sha256(manifest).hexdigest()


def patch(zstd: str, base: bytes, target: bytes, work: pathlib.Path) -> bytes:
    (work / "base").write_bytes(base)
    (work / "target").write_bytes(target)
    subprocess.run([zstd, "-q", "-f", "--patch-from=" + str(work / "base"), str(work / "target"),
                    "-o", str(work / "patch")], check=True)
    return (work / "patch").read_bytes()


def write(path: str, zstd: str) -> None:
    members = {}
    entries = []  # (name, data, method)
    with tempfile.TemporaryDirectory() as work:
        for name in sorted(TARGET):
            data = TARGET[name]
            if BASE.get(name) == data:
                members[name] = {"copy": name}
            elif name in BASE:
                entry = "volmar-delta/%d.zst" % (sum("patch" in m for m in members.values()) + 1)
                members[name] = {"from": name, "patch": entry}
                entries.append((entry, patch(zstd, BASE[name], data, pathlib.Path(work)), zipfile.ZIP_STORED))
            else:
                members[name] = {"whole": name}
                entries.append((name, data, zipfile.ZIP_DEFLATED))
    recipe = {
        "base": {"identity": identity(BASE_MANIFEST), "sequence": 1},
        "files": members,
        "kind": "delta",
        "project": "VOLMAR",
        "schema": 1,
        "target": {"identity": identity(TARGET_MANIFEST), "sequence": 2},
    }
    recipe_bytes = (json.dumps(recipe, indent=2, sort_keys=True) + "\n").replace("\n", "\r\n").encode("ascii")
    entries.append(("volmar-delta.json", recipe_bytes, zipfile.ZIP_DEFLATED))
    entries.append(("volmar-payload.json", TARGET_MANIFEST, zipfile.ZIP_DEFLATED))
    with zipfile.ZipFile(path, "w") as z:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = 0  # MS-DOS
            info.compress_type = method
            info.external_attr = 0x20  # archive bit
            z.writestr(info, data)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_test_delta.py OUTPUT.zip ZSTD")
    write(sys.argv[1], sys.argv[2])
