"""Assembles the payload tree that the native launcher and the archive are built from.

    assemble_payload.py --source payload --tree DIR --public-key PEM
                        --origin URL --key-id ID [--stamp FILE]
                        [--sign-scripts CMAKE SIGN_FILE_SCRIPT SETTING...]

The tree is a fresh copy of the source tree (Python byte-code caches left out)
plus the two files that come from the launcher's trust settings and therefore
differ between builds:

- launcher/release-public.pem: the release-signing public key, copied byte for
  byte (a private key is refused);
- launcher/launcher-config.json: the public configuration, `public_origin` and
  `release_key_id`.

With --sign-scripts every .ps1 file of the tree is signed in place through the
build's signing step (`CMAKE -DFILE=<script> SETTING... -P SIGN_FILE_SCRIPT`,
see cmake/sign-file.cmake) before the stamp is written, so that everything built
from the tree describes the signed scripts. A signature may only append its
block: a script whose own text, byte-order mark or line ends changed is refused.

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
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pack_payload  # noqa: E402
import payload_rules  # noqa: E402
from payload_rules import LAUNCHER_CONFIG, LAUNCHER_EXE, MANIFEST_NAME, PUBLIC_KEY, PayloadError  # noqa: E402

GENERATED = (LAUNCHER_CONFIG, PUBLIC_KEY, LAUNCHER_EXE, MANIFEST_NAME)
SIGNATURE_BEGIN = b"# SIG # Begin signature block"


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


def sign_scripts(tree, files, signer):
    """Sign the tree's .ps1 files in place with `signer` (the build's signing step);
    returns `files` with the signed bytes."""
    cmake, script, settings = signer[0], signer[1], signer[2:]
    signed = dict(files)
    for name, data in sorted(files.items()):
        if not name.endswith(".ps1"):
            continue
        path = os.path.join(os.path.abspath(tree), *name.split("/"))
        done = subprocess.run([cmake, *settings, "-DFILE=" + path, "-P", script],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise PayloadError("signing %s failed:\n%s" % (name, done.stdout.decode("utf-8", "replace").rstrip()))
        with open(path, "rb") as source:
            result = source.read()
        # Signing appends the signature block and nothing else; the script's text,
        # its byte-order mark and line ends are what the tests and the readers know.
        if not result.startswith(data) or SIGNATURE_BEGIN not in result[len(data):]:
            raise PayloadError("signing %s changed the script instead of appending a signature block" % name)
        payload_rules.check_encoding(name, result)
        signed[name] = result
    return signed


def main(argv=None):
    parser = argparse.ArgumentParser(prog="assemble_payload.py", description="Assemble the VOLMAR payload tree.")
    parser.add_argument("--source", required=True, help="payload source tree")
    parser.add_argument("--tree", required=True, help="folder to assemble into (emptied first)")
    parser.add_argument("--public-key", required=True, help="release-signing public key (PEM)")
    parser.add_argument("--origin", required=True, help="release service origin")
    parser.add_argument("--key-id", required=True, help="release key id")
    parser.add_argument("--stamp", help="file to write once the tree is complete")
    parser.add_argument("--sign-scripts", nargs=argparse.REMAINDER, metavar="CMAKE SIGN_FILE_SCRIPT SETTING",
                        help="sign every .ps1 file of the tree with the build's signing step (last option)")
    arguments = parser.parse_args(argv)
    try:
        with open(arguments.public_key, "rb") as source:
            public_key = source.read()
        files = assemble(arguments.source, public_key, arguments.origin, arguments.key_id)
        write_tree(arguments.tree, files)
        if arguments.sign_scripts is not None:
            if len(arguments.sign_scripts) < 2:
                raise PayloadError("--sign-scripts needs the cmake program and the signing script")
            files = sign_scripts(arguments.tree, files, arguments.sign_scripts)
        if arguments.stamp:
            listing = "".join("%s %s\n" % (pack_payload.sha256(data), name) for name, data in sorted(files.items()))
            pack_payload.write_file(arguments.stamp, listing.encode("ascii"))
    except (PayloadError, OSError) as error:
        sys.stderr.write("assemble_payload: refusing the payload: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
