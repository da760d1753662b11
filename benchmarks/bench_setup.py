#!/usr/bin/env python3
"""Setup pipeline benchmark (prints figures; not a test).

For a ~10 MB payload of mixed files, for one near the limits (archive close
to 110 MiB, ~245 MiB uncompressed, largest entry 80 MiB) and for one whose
80 MiB entry of text and random data carries most of the work, runs side by
side on the same archive, in turns, each into a fresh folder:

  payload-extract ARCHIVE DIR      (Release build: validates, hashes and writes)
  payload-extract of --old         (an earlier build, when given)
  bsdtar -xf ARCHIVE -C DIR        (Debian libarchive-tools)
  7z x ARCHIVE -oDIR               (Debian p7zip-full)
  unzip -qo ARCHIVE -d DIR
  floor: zip-inflate ARCHIVE       (our reader alone, as staging reads: ISA-L's
                                    streaming inflate and CRC-32 only, one thread,
                                    nothing hashed, nothing written)
  floor: zip-inflate --zlib        (the same reader with zlib's inflate alone)
  floor: zip-inflate --libdeflate  (libdeflate's whole-buffer inflate and CRC-32, every entry whole)

and prints, for each, the median wall time (from the command's start to its
reaping, taken by benchmarks/run-timed), its ratio to payload-extract, the
median CPU time (user + system; steadier than the wall time on a busy machine)
and the peak RSS (targets: payload-extract at most 0.4 times bsdtar on the
near-limit payloads and 0.6 times on the ~10 MB one, peak RSS at most
archive + 32 MiB). Then payload-extract and bsdtar again, each with one core
kept busy by `yes > /dev/null` beside it (target: at most 1.0 times bsdtar
under the same load). Then, as before, the whole setup pipeline against a
reference:

  setup:     sha256sum ARCHIVE  +  payload-extract ARCHIVE DIR
  reference: sha256sum ARCHIVE  +  unzip -qo ARCHIVE -d DIR   (target <= 1.25)

Usage: benchmarks/bench_setup.py [--build DIR] [--old PAYLOAD_EXTRACT] [--runs N] [--work DIR]
  --build  a Release build folder that has tools/payload-extract/payload-extract,
           benchmarks/zip-inflate and benchmarks/run-timed; without it one is configured and built in
           /tmp/volmar-bench-build.
  --work   where the archives and output go (created when missing).
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1024 * 1024


def build_tools(build):
    if build is None:
        build = "/tmp/volmar-bench-build"
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j2", "--target", "payload-extract", "zip-inflate", "run-timed"],
                       check=True, stdout=subprocess.DEVNULL)
    tools = (os.path.join(build, "tools", "payload-extract", "payload-extract"),
             os.path.join(build, "benchmarks", "zip-inflate"),
             os.path.join(build, "benchmarks", "run-timed"))
    for tool in tools:
        if not os.access(tool, os.X_OK):
            sys.exit(os.path.basename(tool) + " not found in " + build)
    return tools


def text_blob(rng, size):
    words = [b"launcher", b"volmar", b"payload", b"install", b"update", b"rollback", b"\r\n", b"    ", b"{", b"}"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def write_payload(path, files):
    """files: dict name -> bytes or (name -> callable giving bytes). Sorted, manifest last, deflated."""
    digests = {}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for name in sorted(files):
            data = files[name]
            info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
            digests[name] = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        doc = {"files": digests, "launcherVersion": "1.0.0", "project": "VOLMAR", "schema": 1, "sequence": 1}
        manifest = json.dumps(doc, indent=2, sort_keys=True).replace("\n", "\r\n").encode() + b"\r\n"
        info = zipfile.ZipInfo("volmar-payload.json", (2020, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, manifest)
    return max(len(v) for v in files.values())


def required(rng):
    return {
        "installer/app_update.py": text_blob(rng, 40000),
        "launcher/PlayerLauncher.ps1": text_blob(rng, 60000),
        "launcher/VOLMAR-Launcher.exe": rng.randbytes(900000),
    }


def mixed_payload(path, rng):
    files = required(rng)
    for i in range(150):
        files["client/scripts/s%03d.py" % i] = text_blob(rng, rng.randint(1000, 40000))
    for i in range(60):
        files["client/assets/a%02d.bin" % i] = rng.randbytes(rng.randint(50000, 200000))
    for i in range(10):
        files["vendor/lib/l%d.dll" % i] = rng.randbytes(200000) + bytes(300000)
    return write_payload(path, files)


def limit_payload(path, rng):
    files = required(rng)
    # ~100 MiB that does not compress, ~145 MiB that compresses well.
    for i in range(5):
        files["client/packs/p%d.bin" % i] = rng.randbytes(20 * MIB)
    files["client/world/region.dat"] = bytes(80 * MIB)
    files["client/world/log.txt"] = text_blob(rng, 40 * MIB)
    files["client/world/zeros.dat"] = bytes(20 * MIB)
    for i in range(100):
        files["vendor/py/m%03d.py" % i] = text_blob(rng, 30000)
    return write_payload(path, files)


def big_entry_payload(path, rng):
    files = required(rng)
    # One 80 MiB entry of text and random data in turns (about half of each),
    # beside ~75 MiB more of either: one entry carries most of the work.
    blocks = []
    for i in range(80):
        blocks.append(rng.randbytes(MIB) if i % 2 else text_blob(rng, MIB))
    files["client/world/big.pak"] = b"".join(blocks)
    for i in range(3):
        files["client/packs/p%d.bin" % i] = rng.randbytes(18 * MIB)
    files["client/world/notes.txt"] = text_blob(rng, 20 * MIB)
    for i in range(60):
        files["vendor/py/m%03d.py" % i] = text_blob(rng, 30000)
    return write_payload(path, files)


RUN_TIMED = None  # set by main: the path of run-timed


def timed(cmd):
    """Runs cmd; returns (wall seconds, CPU seconds of user and system, peak RSS in KiB).

    Through run-timed, a small program: a child forked straight from this
    interpreter would report the interpreter's size as its peak, and its wall
    time would hold the interpreter's own spawning. run-timed times the
    command alone, from its start to its reaping."""
    r = subprocess.run([RUN_TIMED] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        raise subprocess.CalledProcessError(r.returncode, cmd)
    wall, used, peak = r.stderr.strip().splitlines()[-1].split()[1:]
    return float(wall), float(used), int(peak)


def extractors(archive, out, tool, old, floor):
    """(label, command) for every row; each command extracts into `out`, which exists and is empty."""
    staging = os.path.join(out, "payload")
    rows = [("payload-extract", [tool, archive, staging])]
    if old:
        rows.append(("payload-extract (old)", [old, archive, staging]))
    rows += [
        ("bsdtar -xf", ["bsdtar", "-xf", archive, "-C", out]),
        ("7z x", ["7z", "x", "-y", "-bd", "-o" + out, archive]),
        ("unzip -qo", ["unzip", "-qo", archive, "-d", out]),
        ("floor: ISA-L + CRC", [floor, archive]),
        ("floor: zlib + CRC", [floor, "--zlib", archive]),
        ("floor: libdeflate + CRC", [floor, "--libdeflate", archive]),
    ]
    return [(label, cmd) for label, cmd in rows if shutil.which(cmd[0])]


class BusyCore:
    """`yes > /dev/null` beside the runs: one core taken by another process."""

    def __enter__(self):
        self.proc = subprocess.Popen(["yes"], stdout=subprocess.DEVNULL)
        time.sleep(0.2)  # let it settle on a core
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def bench(name, archive, tool, old, floor, work, runs, target):
    out = os.path.join(work, "out")

    def fresh():
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)

    rows = extractors(archive, out, tool, old, floor)
    setup = ["sh", "-c", 'sha256sum "$1" >/dev/null && "$2" "$1" "$3"', "sh", archive, tool,
             os.path.join(out, "payload")]
    reference = ["sh", "-c", 'sha256sum "$1" >/dev/null && unzip -qo "$1" -d "$2"', "sh", archive, out]
    pipelines = [("setup", setup), ("reference", reference)]
    times = {label: [] for label, _ in rows + pipelines}
    cpu = {label: [] for label, _ in rows}
    rss = {label: 0 for label, _ in rows}
    fresh()
    timed(reference)  # warm the page cache once
    for _ in range(runs):
        for label, cmd in rows + pipelines:
            fresh()
            wall, used, peak = timed(cmd)
            times[label].append(wall)
            if label in cpu:
                cpu[label].append(used)
                rss[label] = max(rss[label], peak)
    busy = [(label, cmd) for label, cmd in rows if label in ("payload-extract", "bsdtar -xf")]
    busy_times = {label: [] for label, _ in busy}
    with BusyCore():
        for _ in range(runs):
            for label, cmd in busy:
                fresh()
                busy_times[label].append(timed(cmd)[0])
    shutil.rmtree(out, ignore_errors=True)

    size = os.path.getsize(archive)
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
    total = sum(i.file_size for i in infos)
    largest = max(i.file_size for i in infos)
    median = {label: statistics.median(t) for label, t in times.items()}
    ours = median["payload-extract"]
    print("%s: archive %.1f MiB, %d entries, %.1f MiB uncompressed, largest entry %.1f MiB"
          % (name, size / MIB, len(infos), total / MIB, largest / MIB))
    print("  %-22s %8s %10s %8s %10s   %s" % ("", "wall s", "ours/this", "CPU s", "peak RSS", "wall of each run (s)"))
    for label, _ in rows:
        print("  %-22s %8.3f %10.2f %8.3f %6.1f MiB   %s" % (
            label, median[label], ours / median[label], statistics.median(cpu[label]), rss[label] / 1024,
            " ".join("%.3f" % t for t in times[label])))
    budget = size + 32 * MIB
    if "bsdtar -xf" in median:
        ratio = ours / median["bsdtar -xf"]
        print("  payload-extract / bsdtar -xf: %.2f (target <= %.1f): %s"
              % (ratio, target, "met" if ratio <= target else "NOT met"))
    print("  one core busy (yes > /dev/null beside each run):")
    for label, _ in busy:
        print("  %-22s %8.3f   %s" % (label, statistics.median(busy_times[label]),
                                     " ".join("%.3f" % t for t in busy_times[label])))
    if "bsdtar -xf" in busy_times:
        ratio = statistics.median(busy_times["payload-extract"]) / statistics.median(busy_times["bsdtar -xf"])
        print("  payload-extract / bsdtar -xf, one core busy: %.2f (target <= 1.0): %s"
              % (ratio, "met" if ratio <= 1.0 else "NOT met"))
    print("  peak RSS of payload-extract: %.1f MiB (budget archive + 32 MiB = %.1f MiB): %s"
          % (rss["payload-extract"] / 1024, budget / MIB, "met" if rss["payload-extract"] * 1024 <= budget else "NOT met"))
    s, r = median["setup"], median["reference"]
    print("  setup pipeline (sha256sum + payload-extract): median %.3f s  (runs: %s)"
          % (s, " ".join("%.3f" % t for t in times["setup"])))
    print("  reference (sha256sum + unzip -qo):            median %.3f s  (runs: %s)"
          % (r, " ".join("%.3f" % t for t in times["reference"])))
    print("  ratio %.2f (target <= 1.25): %s" % (s / r, "met" if s / r <= 1.25 else "NOT met"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--old", help="an earlier payload-extract to measure side by side")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work")
    args = ap.parse_args()
    global RUN_TIMED
    tool, floor, RUN_TIMED = build_tools(args.build)
    if args.old and not os.access(args.old, os.X_OK):
        sys.exit("not an executable: " + args.old)
    if args.work:
        os.makedirs(args.work, exist_ok=True)
    work = args.work or tempfile.mkdtemp(prefix="volmar-bench-")
    try:
        rng = random.Random(20261214)
        mixed = os.path.join(work, "mixed.zip")
        mixed_payload(mixed, rng)
        bench("mixed ~10 MB", mixed, tool, args.old, floor, work, args.runs, 0.6)
        limit = os.path.join(work, "limit.zip")
        limit_payload(limit, rng)
        bench("near the limits", limit, tool, args.old, floor, work, args.runs, 0.4)
        big = os.path.join(work, "big-entry.zip")
        big_entry_payload(big, rng)
        bench("one 80 MiB entry of mixed data", big, tool, args.old, floor, work, args.runs, 0.4)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
