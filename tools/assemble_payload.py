"""Assembles the payload tree that the native launcher and the archive are built from.

    assemble_payload.py --source payload --tree DIR --public-key PEM
                        --origin URL --key-id ID [--stamp FILE]

The tree is a fresh copy of the source tree (Python byte-code caches left out)
plus the two files that come from the launcher's trust settings and therefore
differ between builds:

- launcher/release-public.pem: the release-signing public key, copied byte for
  byte (a private key is refused);
- launcher/launcher-config.json: the public configuration, `public_origin` and
  `release_key_id`.

Everything that can be checked before the launcher exists is checked here (names,
path rules, encodings, required entries, sizes), so that a bad payload stops the
build before the launcher is compiled against it; pack_payload.py checks the whole
again with the launcher in place. The folder is emptied first, so the tree never
keeps a file that the source no longer has. The stamp is written last.
"""
import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pack_payload  # noqa: E402
import payload_rules  # noqa: E402
from payload_rules import LAUNCHER_CONFIG, LAUNCHER_EXE, MANIFEST_NAME, PUBLIC_KEY, PayloadError  # noqa: E402

GENERATED = (LAUNCHER_CONFIG, PUBLIC_KEY, LAUNCHER_EXE, MANIFEST_NAME)


def launcher_config(origin, key_id):
    if not origin or not key_id:
        raise PayloadError("the launcher's public origin and release key id must not be empty")
    document = {"public_origin": origin, "release_key_id": key_id}
    return (json.dumps(document, sort_keys=True, indent=2, ensure_ascii=True) + "\n").encode("ascii")


def assemble(source, public_key, origin, key_id):
    """{name: bytes} of the assembled tree, checked."""
    files = pack_payload.read_tree(source, keep_generated=True)
    for name in GENERATED:
        if name in files:
            raise PayloadError("%s must not be in the source tree; the build makes it" % name)
    files[PUBLIC_KEY] = public_key
    files[LAUNCHER_CONFIG] = launcher_config(origin, key_id)
    # The launcher does not exist yet; a stand-in lets every other rule be checked now.
    trial = sorted(list(files.items()) + [(LAUNCHER_EXE, b"")])
    payload_rules.check_entries(trial)
    return files


def write_tree(tree, files):
    tree = os.path.abspath(tree)
    if os.path.islink(tree):
        raise PayloadError("%s is a link" % tree)
    if os.path.exists(tree):
        shutil.rmtree(tree)
    for name, data in sorted(files.items()):
        pack_payload.write_file(os.path.join(tree, *name.split("/")), data)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="assemble_payload.py", description="Assemble the VOLMAR payload tree.")
    parser.add_argument("--source", required=True, help="payload source tree")
    parser.add_argument("--tree", required=True, help="folder to assemble into (emptied first)")
    parser.add_argument("--public-key", required=True, help="release-signing public key (PEM)")
    parser.add_argument("--origin", required=True, help="release service origin")
    parser.add_argument("--key-id", required=True, help="release key id")
    parser.add_argument("--stamp", help="file to write once the tree is complete")
    arguments = parser.parse_args(argv)
    try:
        with open(arguments.public_key, "rb") as source:
            public_key = source.read()
        files = assemble(arguments.source, public_key, arguments.origin, arguments.key_id)
        write_tree(arguments.tree, files)
        if arguments.stamp:
            listing = "".join("%s %s\n" % (pack_payload.sha256(data), name) for name, data in sorted(files.items()))
            pack_payload.write_file(arguments.stamp, listing.encode("ascii"))
    except (PayloadError, OSError) as error:
        sys.stderr.write("assemble_payload: refusing the payload: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
