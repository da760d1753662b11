"""Benchmark, not a test (run it by name: tests/journey/run.sh tests/journey/bench_update_paths.py).

Release 4 is installed once from its setup program and its home kept; then,
in turns, the home is put back as it was and release 5 is installed over it
by its delta setup program and by its full setup program, each run from a
player's Downloads folder. Each run is timed from the setup program's start
(its process's start, from /proc) to the new launcher's health proof (the
proof file's time), the span that an automatic update takes after its
hand-over, less the wait for the old launcher, which is the same on both
paths, and to its line that the payload is proven and staged. Prints every
round and the medians of each path."""
import os
import pathlib
import shutil
import statistics
import subprocess
import time

import journey
import winetools

ROUNDS = int(os.environ.get("VOLMAR_BENCH_ROUNDS", "9"))


def install(bed: journey.Bed, setup: pathlib.Path) -> tuple[float, float]:
    """Installs with `setup`; gives the seconds from its start to its line
    that the payload is proven and staged, and to the new launcher's proof."""
    shutil.copy2(setup, bed.downloads / "VOLMAR-Setup.exe")
    windows = bed.profile_windows + "\\Downloads\\VOLMAR-Setup.exe"
    lines = []
    with journey.HandOverClock(bed, lambda line: "\\Downloads\\VOLMAR-Setup.exe" in line) as clock:
        with subprocess.Popen(["wine", windows], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=winetools.wine_environment(bed.env), cwd="/tmp") as proc:
            for line in proc.stdout:
                lines.append((time.time(), line.decode("utf-8", "replace").rstrip("\n")))
            stderr = proc.stderr.read().decode("utf-8", "replace")
    assert proc.returncode == 0, stderr + bed.diagnostics()
    assert lines[-1][1] == journey.INSTALLED_LINE, lines
    (staged,) = [at for at, text in lines if text == journey.STAGED_LINE]
    journey.close_launcher(bed.records("launcher.jsonl")[-1]["Pid"])
    return staged - clock.handed_over, clock.seconds()


def test_setup_start_to_proof(bed, tmp_path):
    bed.provide_runtime()
    install(bed, journey.release_setup(4))
    kept = tmp_path / "home-4"
    shutil.copytree(bed.home, kept, symlinks=True)
    paths = {"delta": journey.delta_setup(5, 4), "full": journey.release_setup(5)}
    times = {name: {"staged": [], "proof": []} for name in paths}
    for round_ in range(ROUNDS):
        # Which path goes first alternates, so that neither always follows the other.
        for name in (("delta", "full") if round_ % 2 == 0 else ("full", "delta")):
            shutil.rmtree(bed.home)
            shutil.copytree(kept, bed.home, symlinks=True)
            staged, proof = install(bed, paths[name])
            times[name]["staged"].append(staged)
            times[name]["proof"].append(proof)
            assert journey.tree(bed.home / "app") == journey.release_files(5)
        print(f"round {round_ + 1}: " + ", ".join(
            f"{name} staged {times[name]['staged'][-1]:.2f} s, proof {times[name]['proof'][-1]:.2f} s"
            for name in paths), flush=True)
    print(f"from the setup program's start over {ROUNDS} rounds, median: " + "; ".join(
        f"{name}: staged {statistics.median(times[name]['staged']):.2f} s, "
        f"proof {statistics.median(times[name]['proof']):.2f} s" for name in paths), flush=True)
