"""The Windows build's zstd, compiled from Debian's source inside the build,
makes a patch against a reference and reads it back to the target's bytes,
as a delta setup program will."""
import re


def test_a_patch_made_and_applied_by_the_windows_build_of_zstd(wine):
    proc = wine.run([wine.build_output("volmar-zstd-roundtrip.exe")])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    found = re.search(r"^zstd 1\.5\.4 patch (\d+) bytes\r?$", proc.stdout, re.M)
    assert found, proc.stdout
    # 1 KiB changed in 1 MiB that does not compress: the patch is a few KiB at most.
    assert int(found.group(1)) < 8192, proc.stdout
