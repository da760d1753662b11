#!/usr/bin/python3
"""Packs a journey release that carries a game: the payload tree and the
launcher as tools/pack_payload.py packs them, plus the game files of the delta
benchmark's release pair (b) (benchmarks/bench_delta.py: some 300 files and
58 MiB, one asset pack of 40 MiB).

    pack_game_release.py --tree DIR --launcher EXE --sequence N --version V \
        --game base|patch --out ZIP

`base` is the benchmark's base release, `patch` its game patch made from it
(5 % of the files replaced, 1 % of the asset changed in place, 3 files added,
2 removed), both from the benchmark's fixed seed. Only the game's files are
taken from the benchmark: the chain's own files and the launcher are this
build's, so the release installs and its launcher runs like any other.

Needs NumPy (Debian's python3-numpy), as the benchmark does. Prints what
pack_payload.py prints; a refusal is "pack_game_release: refusing the payload:
<reason>" and exit status 1, with nothing written.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "benchmarks"))

import bench_delta  # noqa: E402
import pack_payload  # noqa: E402
from payload_rules import LAUNCHER_EXE, PayloadError  # noqa: E402


def game_files(which):
    """{name: bytes} of the game's files in the benchmark's base or patched release."""
    base = bench_delta.base_release(bench_delta.DEFAULT_SEED)
    files = base if which == "base" else bench_delta.patch_release(base, bench_delta.DEFAULT_SEED)
    chain = bench_delta.chain_files()
    return {name: data for name, data in files.items() if name not in chain and name != LAUNCHER_EXE}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="pack_game_release.py")
    parser.add_argument("--tree", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--sequence", required=True, type=pack_payload.parse_sequence)
    parser.add_argument("--version", required=True)
    parser.add_argument("--game", required=True, choices=("base", "patch"))
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args(argv)
    try:
        with open(arguments.launcher, "rb") as source:
            launcher = source.read()
        files = pack_payload.read_tree(arguments.tree)
        game = game_files(arguments.game)
        clash = sorted(set(files) & set(game))
        if clash:
            raise PayloadError("the game and the payload tree both have %s" % clash[0])
        files.update(game)
        archive, _, entries = pack_payload.build(files, launcher, arguments.sequence, arguments.version)
        pack_payload.write_file(arguments.out, archive)
    except (PayloadError, OSError) as error:
        sys.stderr.write("pack_game_release: refusing the payload: %s\n" % error)
        return 1
    print("payload archive %s: %d bytes, %d entries, sha256 %s"
          % (arguments.out, len(archive), len(entries) + 1, pack_payload.sha256(archive)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
