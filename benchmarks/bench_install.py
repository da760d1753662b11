#!/usr/bin/env python3
"""Benchmark of the update engine: a fresh installation and a "verified" reinstallation.

Builds a release of about 250 MiB in about 1,000 files (one of them 64 MiB, to show that
no file is ever held whole in memory), then for each round measures, in the same run:

  baseline   cp -r of the release tree plus three full sha256sum passes over the copy
  install    app_update.py into a fresh home (hashes payload, stage and app: three passes)
  verified   app_update.py again with the same release (payload and app: two passes)

and prints wall times, the install/baseline ratio and each engine run's peak RSS.

    python3 benchmarks/bench_install.py [--rounds 3] [--work /tmp/volmar-bench]
"""

import argparse
import hashlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
ENGINE = REPO / "payload" / "installer" / "app_update.py"
MIB = 1048576

REQUIRED = ["launcher/PlayerLauncher.ps1", "launcher/VOLMAR-Launcher.exe",
            "installer/client_engine.py", "MOD_LOCK.json", "RUNTIME_LOCK.json"]


def build_release(folder, files=1000, total_mib=250, big_mib=64):
    folder.mkdir(parents=True)
    sizes = [big_mib * MIB]
    rest = total_mib * MIB - sizes[0]
    count = files - 1
    # Sizes from small to a few hundred KiB, scaled to fill the rest exactly.
    weights = [1 + (n * 7919) % 97 for n in range(count)]
    scale = rest / sum(weights)
    sizes += [int(w * scale) for w in weights]
    sizes[-1] += total_mib * MIB - sum(sizes)
    names = REQUIRED + ["client/mods/m%03d/file-%04d.bin" % (n % 40, n)
                        for n in range(files - len(REQUIRED))]
    block = os.urandom(MIB)
    entries = {}
    for name, size in zip(names, sizes):
        path = folder.joinpath(*name.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        digest = hashlib.sha256()
        with open(path, "wb") as handle:
            left = size
            salt = name.encode("ascii")
            while left:
                piece = (salt + block)[: min(left, MIB)]
                handle.write(piece)
                digest.update(piece)
                left -= len(piece)
        entries[name] = {"sha256": digest.hexdigest(), "size": size}
    manifest = {"files": entries, "launcherVersion": "1.0.0", "project": "VOLMAR",
                "schema": 1, "sequence": 1}
    text = json.dumps(manifest, indent=2, sort_keys=True).replace("\n", "\r\n") + "\r\n"
    (folder / "volmar-payload.json").write_bytes(text.encode("ascii"))
    return sum(sizes), len(names)


def timed(command):
    """Run a command; gives (wall seconds, peak RSS in MiB, stdout)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    out = process.stdout.read().decode("utf-8")
    err = process.stderr.read().decode("utf-8")
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit("%s failed: %s" % (command[0], err))
    return wall, usage.ru_maxrss / 1024, out


def baseline(release, copy):
    start = time.perf_counter()
    subprocess.run(["cp", "-r", str(release), str(copy)], check=True)
    files = [str(p) for p in copy.rglob("*") if p.is_file()]
    for _ in range(3):
        subprocess.run(["xargs", "-0", "sha256sum"], input="\0".join(files).encode(),
                       stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="/tmp/volmar-bench")
    arguments = parser.parse_args()
    work = pathlib.Path(arguments.work)
    shutil.rmtree(work, ignore_errors=True)
    release = work / "payload"
    size, count = build_release(release)
    print("release: %d files, %.1f MiB" % (count, size / MIB))
    python = [sys.executable, "-X", "utf8", str(ENGINE)]
    rows = []
    for round_number in range(1, arguments.rounds + 1):
        copy, home = work / "copy", work / "home"
        shutil.rmtree(copy, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)
        base = baseline(release, copy)
        install, install_rss, out = timed(python + ["--payload", str(release), "--home", str(home)])
        assert '"installed"' in out, out
        verified, verified_rss, out = timed(python + ["--payload", str(release), "--home", str(home)])
        assert '"verified"' in out, out
        rows.append((base, install, verified, install_rss, verified_rss))
        print("round %d: baseline %.2f s  install %.2f s (x%.2f, peak RSS %.1f MiB)  "
              "verified %.2f s (x%.2f, peak RSS %.1f MiB)"
              % (round_number, base, install, install / base, install_rss, verified,
                 verified / base, verified_rss))
    base = statistics.median(r[0] for r in rows)
    install = statistics.median(r[1] for r in rows)
    verified = statistics.median(r[2] for r in rows)
    print("median: baseline %.2f s  install %.2f s  verified %.2f s  install/baseline %.2f  "
          "verified/baseline %.2f  peak RSS max %.1f MiB"
          % (base, install, verified, install / base, verified / base,
             max(max(r[3], r[4]) for r in rows)))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
