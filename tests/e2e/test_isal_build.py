"""ISA-L, which every build compiles from Debian's source, is compiled with
the C compiler the build was configured with, as CMake holds it.

A compiler given with a launcher or flags in front of it (CC="ccache gcc",
CC="gcc -m64") is split by CMake into the program and the rest; the library
must be compiled by both together, as every other C file of the build is.
The launcher here is a stand-in that notes each compile and then runs it.
This test compiles the library once (about a minute on one core).
"""
import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
TARBALL = REPO / ".cache" / "libisal" / "libisal_2.30.0.orig.tar.xz"

PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(isal_only C)
include("{repo}/cmake/isal.cmake")
"""


@pytest.mark.skipif(not TARBALL.exists() or shutil.which("nasm") is None,
                    reason="ISA-L's source or nasm is missing (scripts/install-deps.sh)")
def test_isal_is_compiled_by_the_configured_compiler_command(tmp_path):
    source = tmp_path / "project"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(PROJECT.format(repo=REPO.as_posix()))
    calls = tmp_path / "launcher-calls.txt"
    launcher = tmp_path / "launcher"
    launcher.write_text('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "$@"\n' % calls)
    launcher.chmod(0o755)
    build = tmp_path / "build"

    configure = subprocess.run(
        ["cmake", "-S", str(source), "-B", str(build), "-G", "Unix Makefiles",
         "-DVOLMAR_ISAL_TARBALL=%s" % TARBALL],
        capture_output=True, text=True, env={"PATH": "/usr/bin:/bin", "CC": "%s gcc" % launcher},
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    done = subprocess.run(["cmake", "--build", str(build), "--target", "volmar_isal_build", "-j2"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]

    assert (build / "third_party" / "libisal-2.30.0" / "bin" / "isa-l.a").stat().st_size > 0
    # The inflater's C sources went through the launcher, to gcc.
    compiled = calls.read_text().splitlines() if calls.exists() else []
    assert any(line.startswith("gcc ") and "igzip/igzip_inflate.c" in line for line in compiled), compiled
