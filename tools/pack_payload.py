"""Packs a payload tree and a native launcher into the setup program's payload archive.

    pack_payload.py --tree DIR --launcher EXE --sequence N --version V --out ZIP
                    [--write-tree] [--partial]

The tree is an assembled payload (tools/assemble_payload.py); `EXE` becomes
launcher/VOLMAR-Launcher.exe. In this order the tool

1. reads every file of the tree (a launcher or manifest that an earlier run left
   there is replaced, Python byte-code caches are skipped, links are refused);
2. checks every rule that a reader of the payload applies (payload_rules.py) and
   refuses, naming the problem, before anything is written;
3. writes the manifest volmar-payload.json in its shipped form: keys sorted at
   every level, two-space indentation, ": ", CRLF line ends with a final CRLF,
   ASCII only;
4. packs the files in ascending byte order of their names with the manifest last
   (payload_zip.py), and writes the archive in one rename.

With --write-tree the launcher and then, last, the manifest are also written into
the tree, which then holds the release exactly as the setup program stages it.
--partial is for test payloads only: it drops the check that the chain's own
scripts are present; every other rule still holds.

On success it prints the archive's size, entry count and SHA-256; on a refusal it
prints "pack_payload: refusing the payload: <reason>" and exits with 1.
"""
import argparse
import hashlib
import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import payload_rules  # noqa: E402
import payload_zip  # noqa: E402
from payload_rules import LAUNCHER_EXE, MANIFEST_NAME, PROJECT, PayloadError  # noqa: E402

SCHEMA = 1

# Left behind by running Python from the source tree; never part of a release.
SKIPPED_FOLDERS = ("__pycache__",)
SKIPPED_SUFFIXES = (".pyc",)


def read_tree(tree, keep_generated=False):
    """{name: bytes} for every file of the tree, names relative with "/".

    Unless `keep_generated` is set, a launcher or manifest found in the tree is
    dropped: it comes from an earlier --write-tree run and is made anew.
    """
    tree = os.path.abspath(tree)
    if not os.path.isdir(tree) or os.path.islink(tree):
        raise PayloadError("%s is not a folder" % tree)
    files = {}
    for folder, subfolders, names in os.walk(tree):
        for sub in list(subfolders):
            path = os.path.join(folder, sub)
            if os.path.islink(path):
                raise PayloadError("%s is a link; the payload holds regular files only" % path)
            if sub in SKIPPED_FOLDERS:
                subfolders.remove(sub)
        for name in names:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            if not stat.S_ISREG(mode):
                raise PayloadError("%s is not a regular file; the payload holds regular files only" % path)
            if name.endswith(SKIPPED_SUFFIXES):
                continue
            relative = os.path.relpath(path, tree).replace(os.sep, "/")
            with open(path, "rb") as source:
                files[relative] = source.read()
    if not keep_generated:
        files.pop(MANIFEST_NAME, None)
        files.pop(LAUNCHER_EXE, None)
    return files


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def manifest_bytes(entries, sequence, version):
    """The manifest in its shipped form for `entries`, a sequence of (name, bytes)."""
    contents = dict(entries)
    document = {
        "schema": SCHEMA,
        "project": PROJECT,
        "sequence": sequence,
        "launcherVersion": version,
        "files": {name: {"sha256": sha256(data), "size": len(data)} for name, data in entries},
        # What the game engine reads about this release. This build has no game, so
        # it names only the launcher and the two lock files the engine is bound to.
        "releaseInventory": {
            "launcherVersion": version,
            "modLockSha256": sha256(contents["MOD_LOCK.json"]),
            "runtimeLockSha256": sha256(contents["RUNTIME_LOCK.json"]),
        },
    }
    text = json.dumps(document, sort_keys=True, indent=2, separators=(",", ": "), ensure_ascii=True)
    # JSON strings never hold a raw line feed, so every "\n" here is a line end.
    return (text.replace("\n", "\r\n") + "\r\n").encode("ascii")


def build(files, launcher, sequence, version, partial=False):
    """(archive bytes, manifest bytes, sorted entries) for the tree's files and the launcher."""
    payload_rules.check_version(sequence, version)
    files = dict(files)
    files[LAUNCHER_EXE] = launcher
    # Names are ASCII (checked below), so sorting the text sorts the bytes.
    entries = sorted(files.items(), key=lambda item: item[0].encode("utf-8", "surrogateescape"))
    payload_rules.check_entries(entries, partial=partial)
    manifest = manifest_bytes(entries, sequence, version)
    payload_rules.check_manifest_size(manifest)
    archive = payload_zip.pack(entries + [(MANIFEST_NAME, manifest)])
    payload_rules.check_archive_size(archive)
    return archive, manifest, entries


def write_file(path, data):
    """Write a whole file through a temporary sibling and one rename."""
    path = os.path.abspath(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp-%d" % os.getpid()
    try:
        with open(temporary, "wb") as target:
            target.write(data)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)


def parse_sequence(text):
    if not text.isdigit():
        raise argparse.ArgumentTypeError("not a decimal number: %r" % text)
    return int(text)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="pack_payload.py", description="Pack the VOLMAR payload archive.")
    parser.add_argument("--tree", required=True, help="assembled payload tree")
    parser.add_argument("--launcher", required=True, help="native launcher to ship as " + LAUNCHER_EXE)
    parser.add_argument("--sequence", required=True, type=parse_sequence, help="release sequence number")
    parser.add_argument("--version", required=True, help="launcher version, e.g. 1.2.3")
    parser.add_argument("--out", required=True, help="archive to write")
    parser.add_argument("--write-tree", action="store_true", help="also put the launcher and manifest into the tree")
    parser.add_argument("--partial", action="store_true", help="test payloads: skip the chain-scripts check")
    arguments = parser.parse_args(argv)
    try:
        with open(arguments.launcher, "rb") as source:
            launcher = source.read()
        files = read_tree(arguments.tree)
        archive, manifest, entries = build(files, launcher, arguments.sequence, arguments.version, arguments.partial)
    except (PayloadError, OSError) as error:
        sys.stderr.write("pack_payload: refusing the payload: %s\n" % error)
        return 1
    try:
        if arguments.write_tree:
            write_file(os.path.join(arguments.tree, *LAUNCHER_EXE.split("/")), launcher)
            write_file(os.path.join(arguments.tree, MANIFEST_NAME), manifest)
        write_file(arguments.out, archive)
    except OSError as error:
        sys.stderr.write("pack_payload: cannot write the payload: %s\n" % error)
        return 1
    print(
        "payload archive %s: %d bytes, %d entries, sha256 %s"
        % (arguments.out, len(archive), len(entries) + 1, sha256(archive))
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
