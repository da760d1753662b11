#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: valid payload archives and hostile ones
(traversal names, links, duplicates, damaged CRCs, lying sizes, ZIP64, data
descriptors, bad manifests), and manifest texts.

Usage: make_seeds.py PAYLOAD_DIR MANIFEST_DIR
"""
import hashlib
import io
import json
import os
import struct
import sys
import zipfile

REQUIRED = {
    "installer/app_update.py": b"print('update')\n",
    "launcher/PlayerLauncher.ps1": b"Write-Host 'x'\r\n",
    "launcher/VOLMAR-Launcher.exe": b"MZ" + bytes(200),
}


def manifest(files, **over):
    doc = {
        "schema": 1,
        "project": "VOLMAR",
        "sequence": 1,
        "launcherVersion": "1.2.3",
        "files": {k: {"sha256": hashlib.sha256(v).hexdigest(), "size": len(v)} for k, v in files.items()},
    }
    doc.update(over)
    return json.dumps(doc, indent=2, sort_keys=True).replace("\n", "\r\n").encode() + b"\r\n"


def archive(entries, method=zipfile.ZIP_DEFLATED, stream=False, zip64=False):
    """entries: list of (name or ZipInfo, bytes)."""
    buf = io.BytesIO()

    class Unseekable(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            return buf.write(b)

    target = Unseekable() if stream else buf
    with zipfile.ZipFile(target, "w", method) as z:
        for name, data in entries:
            info = name if isinstance(name, zipfile.ZipInfo) else zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            if zip64:
                with z.open(info, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                z.writestr(info, data)
    return buf.getvalue()


def payload_entries(files=None, man=None):
    files = dict(REQUIRED if files is None else files)
    entries = sorted(files.items())
    entries.append(("volmar-payload.json", manifest(files) if man is None else man))
    return entries


def patch_central(data, index, offset, fmt, value):
    """Overwrites a field of the index-th central directory header."""
    at = -1
    for _ in range(index + 1):
        at = data.index(b"PK\x01\x02", at + 1)
    data = bytearray(data)
    struct.pack_into(fmt, data, at + offset, value)
    return bytes(data)


def info(name, system, attr):
    i = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
    i.create_system = system
    i.external_attr = attr
    return i


def main():
    out_payload, out_manifest = sys.argv[1], sys.argv[2]
    seeds = {}
    seeds["valid"] = archive(payload_entries())
    seeds["valid-stored"] = archive(payload_entries(), method=zipfile.ZIP_STORED)
    seeds["zip64"] = archive(payload_entries(), zip64=True)
    seeds["data-descriptor"] = archive(payload_entries(), stream=True)
    extra = dict(REQUIRED, **{"client/a/b/c.txt": b"abc" * 50, "vendor/empty": b""})
    seeds["nested"] = archive(payload_entries(extra))
    for tag, name in [("traversal", "../evil.ps1"), ("backslash", "..\\evil.ps1"), ("absolute", "/etc/x"),
                      ("deep-traversal", "a/../../x"), ("reserved", "client/CON.txt"), ("dir", "launcher/")]:
        seeds["name-" + tag] = archive([(name, b"x")] + payload_entries())
    seeds["duplicate"] = archive([("Launcher/a.txt", b"1"), ("launcher/A.TXT", b"2")] + payload_entries())
    seeds["symlink"] = archive([(info("client/link", 3, 0o120777 << 16), b"/etc/passwd")] + payload_entries())
    seeds["dos-dir"] = archive([(info("client/d", 0, 0x10), b"")] + payload_entries())
    valid = seeds["valid"]
    seeds["bad-crc"] = patch_central(valid, 0, 16, "<I", 0x12345678)
    seeds["longer"] = patch_central(valid, 1, 24, "<I", 3)
    seeds["shorter"] = patch_central(valid, 1, 24, "<I", 1000)
    seeds["huge-declared"] = patch_central(valid, 1, 24, "<I", 0xFFFFFFFE)
    seeds["bad-offset"] = patch_central(valid, 2, 42, "<I", 0x7FFFFFFF)
    seeds["missing-manifest"] = archive(sorted(REQUIRED.items()))
    seeds["manifest-mismatch"] = archive(payload_entries(man=manifest({"launcher/PlayerLauncher.ps1": b"no"})))
    seeds["manifest-capital-digest"] = archive(payload_entries(man=manifest(REQUIRED).replace(b'"sha256": "', b'"sha256": "A')))
    seeds["manifest-not-json"] = archive(payload_entries(man=b"{\"schema\": 1.0"))
    no_updater = {k: v for k, v in REQUIRED.items() if k != "installer/app_update.py"}
    seeds["missing-updater"] = archive(payload_entries(no_updater))
    for name, data in seeds.items():
        with open(os.path.join(out_payload, name + ".zip"), "wb") as f:
            f.write(data)

    texts = {
        "shipped": manifest(REQUIRED),
        "cases": b'{"Schema": 1, "\xc5\xbfequence": 2, "files": {"a": null, "a": {"SHA256": "x", "size": -0}}}',
        "null": b"null",
        "types": b'{"schema": "1", "files": [], "project": 5}',
        "numbers": b'{"sequence": 9223372036854775808, "schema": 1e2}',
        "escapes": b'{"project": "\\ud800\\udc00\\ud800\\u0000\\n", "x": [[[{}]]]}',
        "invalid-utf8": b'{"project": "\xff\xfe", "\xc0": 1}',
        "release-inventory": b'{"releaseInventory": {"game": {"forge": "x", "java_major": 17}}, "files": {}}',
    }
    for name, data in texts.items():
        with open(os.path.join(out_manifest, name + ".json"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
