#!/usr/bin/python3
"""Delta payload benchmark (prints figures; not a test).

Builds, in a temporary folder and from a fixed seed, a release of some 300
files and 60 MiB (jars that are ZIP files themselves, text configuration,
binaries of structured records, the native launcher, the chain's own scripts
from payload/ and one asset pack of 40 MiB tuned so that the full setup
program comes close to, and stays below, the launchers' 32 MiB) and four next
releases:

  (a) launcher    the launcher rebuilt with a small code change, two scripts edited
  (b) game patch  5 % of the files replaced, 1 % of the asset changed in place
                  (scattered blocks), 3 files added, 2 removed
  (c) rename      one folder renamed, nothing else
  (d) all new     every generated file new: no delta is made (the 60 % rule)

Each release is packed as the build packs it (tools/pack_payload.py, so its
manifest and archive are the shipped ones). For each pair it runs

  volmar-release delta --from BASE.zip --to NEW.zip --out DELTA.zip

and prints the delta's size, the full setup program's, their ratio against
the pair's target, and the floor: for every file of the new release that the
base does not hold byte for byte (at any path), `zstd -19 --long=31
--patch-from=BASE_FILE NEW_FILE --single-thread` when the base has a file at
the same path,
else `zstd -19 NEW_FILE`, plus `zstd -19` of the new manifest, which every
delta carries whole (target: delta at most 1.25 times the floor).

Then the rebuild, best of --runs, each into a fresh staging folder, in turns:

  payload-extract --base APP DELTA.zip STAGING   (APP: the base laid out as an installed `app`)
  payload-extract NEW.zip STAGING                (the new full archive)

with the wall time (from the command's start to its reaping) and the peak
RSS taken by benchmarks/run-timed from wait4. Targets: the rebuild at most the
full staging's wall time, and its peak RSS within the full staging's bound
(the full archive + 32 MiB, as benchmarks/bench_setup.py holds it) plus the
largest base file that the rebuild holds whole (the largest that a patch
refers to; copies are streamed). Every rebuilt staging folder is compared
with the new release once.

Usage: benchmarks/bench_delta.py [--build DIR] [--setup SETUP_EXE] [--runs N] [--work DIR] [--seed N]
  --build  a Release build folder with cmd/volmar-release/volmar-release,
           tools/payload-extract/payload-extract and benchmarks/run-timed
           (default build/linux-release).
  --setup  a built VOLMAR-Setup.exe (default build/windows/cmd/setup/VOLMAR-Setup.exe):
           its size less its embedded payload is the setup program's fixed part,
           added to every full archive's size; without one the archive's size is taken.
  --work   where the releases and deltas go (kept; default a temporary folder, removed).
"""
import argparse
import concurrent.futures
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))

import pack_payload  # noqa: E402
from payload_rules import LAUNCHER_CONFIG, LAUNCHER_EXE, MANIFEST_NAME, PUBLIC_KEY  # noqa: E402

KIB = 1024
MIB = 1024 * 1024
DOWNLOAD_LIMIT = 32 * MIB
ASSET = "client/assets/world.pak"
ASSET_SIZE = 40 * MIB
# The share of the asset's blocks that are already compressed (textures,
# sounds); the rest are mesh-like records. Chosen so that the full archive of
# the base release, with the setup program around it, stays just below the
# launchers' 32 MiB.
ASSET_COMPRESSED_SHARE = 0.09
RENAMED_FOLDER = ("client/resourcepacks/", "client/packs/")
# The releases come from this seed unless --seed names another (the journey
# suite packs pair (b) of this seed as its releases with a game).
DEFAULT_SEED = 20260301

RELEASE_PUBLIC_KEY = (
    b"-----BEGIN PUBLIC KEY-----\n"
    b"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    b"-----END PUBLIC KEY-----\n"
)

WORDS = ("volmar render shader texture chunk entity player world biome sound mesh font "
         "network timeout retry enabled disabled width height scale quality level server "
         "client cache limit buffer queue thread worker memory frames vsync locale").split()


# ---------------------------------------------------------------------------------------
# Contents. Every generator takes its own numpy Generator, so a file's bytes
# depend on the seed and its name only.

def rng_for(seed, name):
    digest = hashlib.sha256(("%d:%s" % (seed, name)).encode()).digest()
    return np.random.default_rng(int.from_bytes(digest[:8], "little"))


def records(rng, size):
    """Binary of structured records (ids, types, quantised coordinates, a name by
    index and its hash, a value): deflate makes some two fifths of it."""
    count = size // 32 + 1
    dtype = np.dtype([("id", "<u4"), ("kind", "<u2"), ("flags", "<u2"), ("xyz", "<i2", 3),
                      ("name", "<u2"), ("hash", "<u4"), ("value", "<f4"), ("pad", "<u8")])
    a = np.zeros(count, dtype)
    a["id"] = np.arange(count, dtype=np.uint32) + rng.integers(0, 1 << 20)
    a["kind"] = rng.integers(0, 12, count)
    a["flags"] = rng.choice(np.array([0, 1, 3, 0x80], np.uint16), count)
    a["xyz"] = np.cumsum(rng.integers(-64, 64, (count, 3)), axis=0).astype(np.int16)
    a["name"] = rng.integers(0, 400, count)
    a["hash"] = rng.integers(0, 1 << 32, 600, dtype=np.uint64).astype(np.uint32)[a["name"]]
    a["value"] = np.round(rng.normal(1.0, 0.5, count), 2)
    return a.tobytes()[:size]


def code(rng, size):
    """Machine-code-like bytes: instructions from a small set, the common ones far
    more often than the rest, a third of them with a 2-byte operand that is mostly
    one of a few stack offsets and constants."""
    table = rng.integers(0, 256, (180, 3)).astype(np.uint8)
    lengths = rng.integers(1, 4, 180)
    weights = 1.0 / np.arange(1, 181)
    count = size // 2 + 16
    picks = rng.choice(180, count, p=weights / weights.sum())
    slots = np.zeros((count, 5), np.uint8)
    slots[:, :3] = table[picks]
    common = rng.integers(0, 1 << 16, 48)
    operands = np.where(rng.random(count) < 0.7, common[rng.integers(0, 48, count)], rng.integers(0, 1 << 16, count))
    slots[:, 3] = operands & 0xFF
    slots[:, 4] = operands >> 8
    length = lengths[picks]
    column = np.arange(5)
    # the opcode's own bytes, then the operand's two where it has one
    keep = (column[None, :] < length[:, None]) | ((column[None, :] >= 3) & (picks[:, None] % 3 == 0))
    return (b"MZ\x90\x00" + bytes(60) + slots[keep].tobytes())[:size]


def text(rng, size, kind):
    lines = []
    n = 0
    while n < size:
        key = "%s.%s" % (WORDS[rng.integers(len(WORDS))], WORDS[rng.integers(len(WORDS))])
        value = int(rng.integers(0, 5000))
        line = {"properties": "%s=%d\n", "cfg": "%s = %d\n", "txt": "%s: %d\n",
                "xml": '  <option name="%s" value="%d"/>\n'}[kind] % (key, value)
        lines.append(line)
        n += len(line)
    body = "".join(lines)
    if kind == "xml":
        body = '<?xml version="1.0" encoding="UTF-8"?>\n<options>\n' + body + "</options>\n"
    return body.encode()


def json_config(rng, size):
    document = {}
    while len(json.dumps(document)) < size:
        section = document.setdefault(WORDS[rng.integers(len(WORDS))], {})
        section[WORDS[rng.integers(len(WORDS))] + str(int(rng.integers(100)))] = int(rng.integers(0, 10000))
    return (json.dumps(document, indent=2, sort_keys=True) + "\n").encode()


def jar(rng, size):
    """A jar: a ZIP file of class-like entries and a manifest, deflated."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("META-INF/MANIFEST.MF", (2024, 1, 1, 0, 0, 0)),
                   b"Manifest-Version: 1.0\r\nCreated-By: volmar-build\r\n\r\n")
        n = 0
        i = 0
        while n < size * 2:
            part = int(rng.integers(2 * KIB, 24 * KIB))
            body = b"\xca\xfe\xba\xbe" + records(rng, part // 2) + code(rng, part // 2)
            info = zipfile.ZipInfo("net/volmar/c%04d.class" % i, (2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, body)
            n += part
            i += 1
    return buffer.getvalue()


def asset_block(rng, size):
    """A block of the asset pack: already compressed data, or mesh-like records."""
    if rng.random() < ASSET_COMPRESSED_SHARE:
        return rng.integers(0, 256, size, dtype=np.uint8).tobytes()
    return records(rng, size)


def asset(seed):
    rng = rng_for(seed, ASSET)
    block = 64 * KIB
    return b"".join(asset_block(rng, block) for _ in range(ASSET_SIZE // block))


def generated(seed, name):
    """The bytes of the generated file `name`; its kind and size come from its name."""
    rng = rng_for(seed, name)
    size_rng = rng_for(0, name)  # the size is the same in every release
    base, ext = os.path.splitext(name)
    if name == ASSET:
        return asset(seed)
    if name == LAUNCHER_EXE:
        return code(rng, 2 * MIB + 600 * KIB)
    if ext == ".jar":
        return jar(rng, int(size_rng.integers(16 * KIB, 80 * KIB)))
    if ext in (".dll", ".bin", ".dat"):
        return records(rng, int(size_rng.integers(16 * KIB, 260 * KIB)))
    if ext == ".json":
        return json_config(rng, int(size_rng.integers(1 * KIB, 12 * KIB)))
    if ext == ".py":
        return ("# generated module %s\n" % name).encode() + text(rng, int(size_rng.integers(2 * KIB, 20 * KIB)), "txt").replace(b": ", b" = ")
    return text(rng, int(size_rng.integers(1 * KIB, 16 * KIB)), ext[1:])


def generated_names():
    names = [ASSET, LAUNCHER_EXE]
    names += ["client/lib/%s-%d.%d.jar" % (WORDS[i % len(WORDS)], i // len(WORDS) + 1, i % 7) for i in range(30)]
    names += ["%sp%02d.jar" % (RENAMED_FOLDER[0], i) for i in range(12)]
    names += ["client/natives/n%02d.dll" % i for i in range(20)]
    names += ["client/data/d%03d.dat" % i for i in range(52)]
    names += ["client/bin/b%02d.bin" % i for i in range(15)]
    kinds = ("properties", "cfg", "txt", "xml", "json")
    names += ["client/config/%s/%s%02d.%s" % (WORDS[i % 9], WORDS[(i * 7) % len(WORDS)], i, kinds[i % 5])
              for i in range(145)]
    names += ["vendor/python/m%02d.py" % i for i in range(12)]
    return names


def chain_files():
    """The chain's own files, as the build assembles them from payload/."""
    files = pack_payload.read_tree(os.path.join(REPO, "payload"), keep_generated=True)
    files[PUBLIC_KEY] = RELEASE_PUBLIC_KEY
    files[LAUNCHER_CONFIG] = b'{\n  "public_origin": "https://updates.example.com/",\n  "release_key_id": "volmar-0123456789abcdef"\n}\n'
    return files


def base_release(seed):
    files = chain_files()
    for name in generated_names():
        files[name] = generated(seed, name)
    return files


def edit_bytes(data, rng, changes, insertion):
    """`changes` scattered 4-byte operands changed and one insertion of `insertion` bytes."""
    data = bytearray(data)
    for at in sorted(rng.integers(64, len(data) - 8, changes)):
        data[at:at + 4] = rng.integers(0, 256, 4, dtype=np.uint8).tobytes()
    at = int(rng.integers(64, len(data)))
    return bytes(data[:at]) + code(rng, insertion) + bytes(data[at:])


def launcher_release(base, seed):
    rng = rng_for(seed, "launcher release")
    files = dict(base)
    files[LAUNCHER_EXE] = edit_bytes(base[LAUNCHER_EXE], rng, 12, 1800)
    script = "launcher/PlayerLauncher.ps1"
    files[script] = base[script].replace(b"\n", b"\n# Checks once more before the hand-over.\n", 1)
    engine = "installer/app_update.py"
    files[engine] = base[engine].replace(b"\n", b"\n# The journal is forced to disk before the switch.\n", 3)
    return files


def patch_release(base, seed):
    rng = rng_for(seed, "game patch")
    files = dict(base)
    candidates = sorted(n for n in base if n.startswith("client/") and n != ASSET)
    replaced = sorted(str(n) for n in rng.choice(candidates, round(0.05 * len(base)), replace=False))
    for name in replaced:
        files[name] = generated(seed + 1, name)
    data = bytearray(base[ASSET])
    block = 4 * KIB
    count = ASSET_SIZE // 100 // block
    for at in sorted(rng.choice(ASSET_SIZE // block, count, replace=False)):
        data[at * block:(at + 1) * block] = asset_block(rng, block)
    files[ASSET] = bytes(data)
    removed = [n for n in candidates if n not in replaced][:2]
    for name in removed:
        del files[name]
    for name in ("client/lib/volmar-events-1.0.jar", "client/config/render/shadows.json", "client/data/d900.dat"):
        files[name] = generated(seed + 1, name)
    return files


def rename_release(base):
    old, new = RENAMED_FOLDER
    return {(new + n[len(old):] if n.startswith(old) else n): data for n, data in base.items()}


def all_new_release(base, seed):
    files = dict(base)
    for name in generated_names():
        files[name] = generated(seed + 2, name)
    return files


# ---------------------------------------------------------------------------------------
# Measuring.

RUN_TIMED = None


def timed(cmd):
    """(wall s, CPU s, peak RSS KiB) of cmd, run under run-timed: the wall time from its
    start to its reaping, the user + system CPU time and the peak RSS from wait4."""
    r = subprocess.run([RUN_TIMED] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        raise subprocess.CalledProcessError(r.returncode, cmd)
    wall, used, peak = r.stderr.strip().splitlines()[-1].split()[1:]
    return float(wall), float(used), int(peak)


def embedded_payload_size(program):
    """The length of the payload archive embedded in a setup program: the last ZIP end
    record followed, at the next multiple of 8, by the archive's length (the build's framing)."""
    at = len(program)
    while True:
        at = program.rfind(b"PK\x05\x06", 0, at)
        if at < 0:
            return None
        if at + 22 <= len(program):
            size, offset, comment = struct.unpack_from("<IIH", program, at + 12)
            end = at + 22 + comment
            start = at - size - offset
            length_at = (end + 7) & ~7
            if start >= 0 and length_at + 8 <= len(program) and \
                    struct.unpack_from("<Q", program, length_at)[0] == end - start:
                return end - start


def zstd_size(args):
    # --single-thread: the tool's own best patch (its multi-threaded mode, even on one
    # worker, cuts the input into jobs and says so on standard error).
    return len(subprocess.run(["zstd", "-q", "-c", "--single-thread"] + args, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout)


def floor_parts(base, new, base_dir, new_dir):
    """{path: (what, zstd bytes)} for every file of `new` that the base lacks byte for byte."""
    digests = {hashlib.sha256(d).digest() for d in base.values()}
    jobs = {}
    for name, data in new.items():
        if hashlib.sha256(data).digest() in digests:
            continue  # a copy of a base file, wherever it is
        target = os.path.join(new_dir, name)
        if name in base:
            jobs[name] = ("patch", ["-19", "--long=31", "--patch-from=" + os.path.join(base_dir, name), target])
        else:
            jobs[name] = ("whole", ["-19", target])
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        sizes = dict(zip(jobs, pool.map(zstd_size, [args for _, args in jobs.values()])))
    return {name: (jobs[name][0], sizes[name]) for name in jobs}


def write_tree(folder, files):
    for name, data in files.items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def read_tree(folder):
    out = {}
    for root, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(root, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder).replace(os.sep, "/")] = f.read()
    return out


def supports_base(extract, work):
    """Whether `extract` takes --base: one without it answers five arguments with its
    usage (exit status 2); one with it goes on and fails on the missing archive (1)."""
    missing = os.path.join(work, "no-such")
    r = subprocess.run([extract, "--base", missing, missing + ".zip", missing], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode != 2


def delta_entries(path):
    with zipfile.ZipFile(path) as z:
        recipe = json.loads(z.read("volmar-delta.json"))
        sizes = {i.filename: i.compress_size + 30 + len(i.filename) for i in z.infolist()}
    made_by = {}
    for target, way in recipe["files"].items():
        entry = way.get("patch") or way.get("whole")
        if entry:
            made_by[entry] = target
    return sizes, made_by, recipe


def pack(path, files, sequence, version):
    files = dict(files)
    launcher = files.pop(LAUNCHER_EXE)
    archive, manifest, _ = pack_payload.build(files, launcher, sequence, version)
    with open(path, "wb") as f:
        f.write(archive)
    files[LAUNCHER_EXE] = launcher
    files[MANIFEST_NAME] = manifest
    return files


def mib(n):
    return "%.2f MiB" % (n / MIB) if n >= MIB else "%.1f KiB" % (n / KIB)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build", "linux-release"))
    ap.add_argument("--setup", default=os.path.join(REPO, "build", "windows", "cmd", "setup", "VOLMAR-Setup.exe"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work")
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = ap.parse_args()
    global RUN_TIMED
    release_tool = os.path.join(args.build, "cmd", "volmar-release", "volmar-release")
    extract = os.path.join(args.build, "tools", "payload-extract", "payload-extract")
    RUN_TIMED = os.path.join(args.build, "benchmarks", "run-timed")
    for tool in (release_tool, extract, RUN_TIMED):
        if not os.access(tool, os.X_OK):
            sys.exit("%s not found: cmake --build --preset linux-release --target volmar-release payload-extract run-timed"
                     % tool)
    for tool in ("zstd",):
        if not shutil.which(tool):
            sys.exit("zstd not found (Debian's zstd)")
    if args.work:
        os.makedirs(args.work, exist_ok=True)
    work = args.work or tempfile.mkdtemp(prefix="volmar-bench-delta-")
    try:
        run(args, work, release_tool, extract)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def run(args, work, release_tool, extract):
    overhead, overhead_note = 0, "the setup program's fixed part not measured (no %s): full size = archive size" % args.setup
    if os.path.isfile(args.setup):
        with open(args.setup, "rb") as f:
            program = f.read()
        embedded = embedded_payload_size(program)
        if embedded:
            overhead = len(program) - embedded
            overhead_note = "setup program's fixed part: %s (%s, %d bytes, less its %d-byte payload); full = archive + that" % (
                mib(overhead), os.path.relpath(args.setup, REPO), len(program), embedded)

    # What an earlier run with the same --work left is made anew.
    for folder in ("base-tree", "home", "staging") + tuple("new-%s-tree" % c for c in "abcd"):
        shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
    base = base_release(args.seed)
    pairs = [
        ("(a) launcher", launcher_release(base, args.seed), 3.0),
        ("(b) game patch", patch_release(base, args.seed), 10.0),
        ("(c) rename", rename_release(base), 1.0),
        ("(d) all new", all_new_release(base, args.seed), None),
    ]
    base_zip = os.path.join(work, "base.zip")
    base_files = pack(base_zip, base, 7, "1.7.0")
    base_size = os.path.getsize(base_zip)
    base_dir = os.path.join(work, "base-tree")
    write_tree(base_dir, base_files)
    app = os.path.join(work, "home", "app")  # the base as an installed `app`, manifest included
    shutil.copytree(base_dir, app)
    raw = sum(len(d) for n, d in base_files.items() if n != MANIFEST_NAME)
    print("base release: %d files, %s; full payload archive %s (%d bytes); full setup program %s, "
          "the launchers' limit %s: %s"
          % (len(base_files) - 1, mib(raw), mib(base_size), base_size, mib(base_size + overhead),
             mib(DOWNLOAD_LIMIT), "below" if base_size + overhead < DOWNLOAD_LIMIT else "NOT below"))
    print("asset %s: %s, %.0f %% of its blocks already compressed" % (ASSET, mib(ASSET_SIZE), 100 * ASSET_COMPRESSED_SHARE))
    print(overhead_note)
    has_base = supports_base(extract, work)
    if not has_base:
        print("rebuild: not available: payload-extract has no --base")

    rows = []
    for i, (label, files, target) in enumerate(pairs):
        name = "new-%s" % "abcd"[i]
        new_zip = os.path.join(work, name + ".zip")
        new_files = pack(new_zip, files, 8, "1.7.1" if i == 0 else "1.7.0")
        new_dir = os.path.join(work, name + "-tree")
        write_tree(new_dir, new_files)
        delta = os.path.join(work, name + "-delta.zip")
        if os.path.exists(delta):
            os.unlink(delta)
        made = subprocess.run([release_tool, "delta", "--from", base_zip, "--to", new_zip, "--out", delta],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        full = os.path.getsize(new_zip) + overhead
        parts = floor_parts(base_files, {n: d for n, d in new_files.items() if n != MANIFEST_NAME}, base_dir, new_dir)
        manifest_floor = zstd_size(["-19", os.path.join(new_dir, MANIFEST_NAME)])
        floor = sum(s for _, s in parts.values()) + manifest_floor
        row = {"label": label, "target": target, "full": full, "floor": floor, "parts": parts,
               "manifest_floor": manifest_floor, "made": made, "delta": None, "delta_path": delta,
               "new_zip": new_zip, "new_files": new_files}
        if made.returncode == 0:
            row["delta"] = os.path.getsize(delta)
            _, _, recipe = delta_entries(delta)
            row["held"] = max([len(base_files[way["from"]]) for way in recipe["files"].values() if "patch" in way],
                              default=0)
        rows.append(row)

    # The rebuild against the full staging, in turns, each into a fresh folder.
    staging = os.path.join(work, "staging")
    for row in rows:
        row["times"] = {"rebuild": [], "full": []}
        row["cpu"] = {"rebuild": [], "full": []}
        row["rss"] = {"rebuild": 0, "full": 0}
    commands = []
    for row in rows:
        commands.append((row, "full", [extract, row["new_zip"], staging]))
        if has_base and row["delta"] is not None:
            commands.append((row, "rebuild", [extract, "--base", app, row["delta_path"], staging]))
    rebuilt_ok = {}
    for run_no in range(args.runs + 1):  # the first round warms the page cache and checks the output
        for row, kind, cmd in commands:
            shutil.rmtree(staging, ignore_errors=True)
            wall, used, peak = timed(cmd)
            if run_no == 0:
                if kind == "rebuild":
                    rebuilt_ok[row["label"]] = read_tree(staging) == row["new_files"]
                continue
            row["times"][kind].append(wall)
            row["cpu"][kind].append(used)
            row["rss"][kind] = max(row["rss"][kind], peak)
    shutil.rmtree(staging, ignore_errors=True)

    print()
    head = ("pair", "delta", "full setup", "ratio", "target", "", "floor", "delta/floor", "<= 1.25",
            "rebuild s", "full s", "", "rebuild RSS", "full RSS", "bound", "held", "+ held", "")
    form = "%-14s %10s %10s %7s %6s %-7s %10s %11s %-7s %9s %7s %-7s %11s %9s %9s %9s %9s %-7s"
    print(form % head)

    def verdict(ok):
        return "met" if ok else "NOT met"

    for row in rows:
        delta = row["delta"]
        target = row["target"]
        bound = (os.path.getsize(row["new_zip"]) + 32 * MIB) / KIB
        best_full = min(row["times"]["full"])
        full_rss = "%.1f MiB" % (row["rss"]["full"] / KIB)
        if delta is None:
            # Only a pair without a target is meant to be refused, and by the 60 % rule.
            refused = target is None and "larger than 60 %" in row["made"].stderr
            cells = (row["label"], "none", mib(row["full"]), "> 60 %", "refuse", verdict(refused), mib(row["floor"]),
                     "-", "", "-", "%.3f" % best_full, "", "-", full_rss, "%.1f MiB" % (bound / KIB), "-", "-", "")
            print(form % cells)
            continue
        ratio = 100.0 * delta / row["full"]
        over = delta / row["floor"] if row["floor"] else float("inf")
        if row["times"]["rebuild"]:
            best = min(row["times"]["rebuild"])
            rss = row["rss"]["rebuild"]
            rebuild = ("%.3f" % best, verdict(best <= best_full), "%.1f MiB" % (rss / KIB),
                       verdict(rss <= bound + row["held"] / KIB))
        else:
            rebuild = ("n/a", "", "n/a", "")
        cells = (row["label"], mib(delta), mib(row["full"]), "%.2f %%" % ratio,
                 "%.0f %%" % target if target is not None else "none",
                 verdict(target is not None and ratio <= target), mib(row["floor"]), "%.2f" % over,
                 verdict(over <= 1.25), rebuild[0], "%.3f" % best_full, rebuild[1], rebuild[2],
                 full_rss, "%.1f MiB" % (bound / KIB), mib(row["held"]), "%.1f MiB" % (bound / KIB + row["held"] / MIB),
                 rebuild[3])
        print(form % cells)
    print()
    print("best of %d runs each; wall time from start to reaping and peak RSS from wait4 (run-timed)" % args.runs)
    print("full setup = the new full payload archive%s; bound = that archive + 32 MiB"
          % (" + the setup program's fixed part" if overhead else ""))
    print("held = the largest base file that the rebuild holds whole (the largest a patch refers to; copies are "
          "streamed); the rebuild's RSS target: bound + held")
    for row in rows:
        print()
        print("%s:" % row["label"])
        made = row["made"]
        for line in (made.stdout + made.stderr).strip().splitlines():
            print("  volmar-release delta: %s" % line)
        for kind, what in (("rebuild", "rebuild (payload-extract --base)"), ("full", "full staging (payload-extract)")):
            if row["times"][kind]:
                print("  %-33s wall %s s, CPU %s s" % (what, " ".join("%.3f" % t for t in row["times"][kind]),
                                                      " ".join("%.3f" % t for t in row["cpu"][kind])))
        if row["label"] in rebuilt_ok:
            print("  rebuilt staging folder equals the new release: %s" % ("yes" if rebuilt_ok[row["label"]] else "NO"))
        if row["delta"] is None:
            continue
        sizes, made_by, recipe = delta_entries(row["delta_path"])
        ways = {}
        for way in recipe["files"].values():
            kind = next(iter(way))
            ways[kind] = ways.get(kind, 0) + 1
        print("  recipe: %s" % ", ".join("%d %s" % (n, k) for k, n in sorted(ways.items())))
        print("  largest entries of the delta (bytes in the archive, with local header) against their floor:")
        for entry, size in sorted(sizes.items(), key=lambda kv: -kv[1])[:4]:
            path = made_by.get(entry, entry)
            if entry == MANIFEST_NAME:
                what = "manifest, zstd -19 whole %d" % row["manifest_floor"]
            elif path in row["parts"]:
                kind, floor_size = row["parts"][path]
                what = "%s: floor %s %d (x%.2f)" % (path, kind, floor_size, size / floor_size if floor_size else 0)
            else:
                what = "no floor"
            print("    %-28s %9d  %s" % (entry, size, what))


if __name__ == "__main__":
    main()
