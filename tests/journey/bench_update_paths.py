"""Benchmark, not a test (run it by name: tests/journey/run.sh tests/journey/bench_update_paths.py).

Release 4 is installed once from its setup program and its home kept; then,
in turns, the home is put back as it was and release 5 is installed over it
by its delta setup program and by its full setup program, each run from a
player's Downloads folder. Each run is timed from the setup program's start
(its process's start, from /proc) to the new launcher's health proof (the
proof file's time), the span that an automatic update takes after its
hand-over, less the wait for the old launcher, which is the same on both
paths. Prints every run and the median of each path."""
import os
import pathlib
import shutil
import statistics
import subprocess

import journey
import winetools

ROUNDS = int(os.environ.get("VOLMAR_BENCH_ROUNDS", "9"))


class SetupToProofClock(journey.HandOverClock):
    """The hand-over's clock, started by a setup program run from Downloads."""

    def _setup_started(self):
        for proc in pathlib.Path("/proc").iterdir():
            if proc.name.isdigit() and "\\Downloads\\VOLMAR-Setup.exe" in journey.command_line(int(proc.name)):
                if journey.in_this_prefix(int(proc.name)):
                    self.setup_pid = int(proc.name)
                    return journey._started_at(self.setup_pid)
        return None


def install(bed: journey.Bed, setup: pathlib.Path) -> float:
    shutil.copy2(setup, bed.downloads / "VOLMAR-Setup.exe")
    with SetupToProofClock(bed) as clock:
        result = bed.run_setup(bed.downloads / "VOLMAR-Setup.exe")
    assert result.returncode == 0, result.stdout + result.stderr + bed.diagnostics()
    assert result.stdout.splitlines()[-1] == journey.INSTALLED_LINE
    winetools.run(["taskkill", "/im", "VOLMAR-Launcher.exe"])
    assert journey.wait_for(lambda: not any("VOLMAR-Launcher.exe" in journey.command_line(int(p.name))
                                            for p in pathlib.Path("/proc").iterdir() if p.name.isdigit()), 60)
    return clock.seconds()


def test_setup_start_to_proof(bed, tmp_path):
    bed.provide_runtime()
    install(bed, journey.release_setup(4))
    kept = tmp_path / "home-4"
    shutil.copytree(bed.home, kept, symlinks=True)
    paths = {"delta": journey.delta_setup(5, 4), "full": journey.release_setup(5)}
    times = {name: [] for name in paths}
    for round_ in range(ROUNDS):
        # Which path goes first alternates, so that neither always follows the other.
        for name in (("delta", "full") if round_ % 2 == 0 else ("full", "delta")):
            shutil.rmtree(bed.home)
            shutil.copytree(kept, bed.home, symlinks=True)
            times[name].append(install(bed, paths[name]))
            assert journey.tree(bed.home / "app") == journey.release_files(5)
        print(f"round {round_ + 1}: delta {times['delta'][-1]:.2f} s, full {times['full'][-1]:.2f} s", flush=True)
    print(f"setup start to proof over {ROUNDS} rounds, median: delta {statistics.median(times['delta']):.2f} s, "
          f"full {statistics.median(times['full']):.2f} s", flush=True)
