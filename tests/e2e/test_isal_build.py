"""ISA-L, which every build compiles from Debian's source: the rule that
compiles it, on its own in a scratch project.

A compiler given with a launcher or flags in front of it (CC="ccache gcc")
is split by CMake into the program and the rest; the library must be
compiled by both together, as every other C file of the build is. A build
killed while the library is being archived must leave nothing that the next
build takes as the finished library. Each test compiles the library (some
seconds on two cores).
"""
import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
TARBALL = REPO / ".cache" / "libisal" / "libisal_2.30.0.orig.tar.xz"

pytestmark = pytest.mark.skipif(not TARBALL.exists() or shutil.which("nasm") is None,
                                reason="ISA-L's source or nasm is missing (scripts/install-deps.sh)")

PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(isal_only C)
include("{repo}/cmake/isal.cmake")
file(GENERATE OUTPUT library-path.txt CONTENT "$<TARGET_FILE:volmar_isal>")
"""


def configure(tmp_path, *options, env=None):
    source = tmp_path / "project"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(PROJECT.format(repo=REPO.as_posix()))
    build = tmp_path / "build"
    done = subprocess.run(
        ["cmake", "-S", str(source), "-B", str(build), "-G", "Unix Makefiles",
         "-DVOLMAR_ISAL_TARBALL=%s" % TARBALL, *options],
        capture_output=True, text=True, env=env,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return build


def build_library(build, **run_options):
    return subprocess.run(["cmake", "--build", str(build), "--target", "volmar_isal_build", "-j2"],
                          capture_output=True, text=True, **run_options)


def archived_members(build):
    library = (build / "library-path.txt").read_text()
    listed = subprocess.run(["ar", "t", str(library)], capture_output=True, text=True)
    return listed.stdout.split() if listed.returncode == 0 else []


def script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def test_isal_is_compiled_by_the_configured_compiler_command(tmp_path):
    calls = tmp_path / "launcher-calls.txt"
    launcher = script(tmp_path / "launcher", '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "$@"\n' % calls)
    build = configure(tmp_path, env={"PATH": "/usr/bin:/bin", "CC": "%s gcc" % launcher})

    done = build_library(build)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]

    assert "igzip_inflate.o" in archived_members(build)
    # The inflater's C sources went through the launcher, to gcc.
    compiled = calls.read_text().splitlines() if calls.exists() else []
    assert any(line.startswith("gcc ") and "igzip/igzip_inflate.c" in line for line in compiled), compiled


def test_a_build_killed_while_archiving_is_finished_by_the_next(tmp_path):
    # The archiver has opened the library and written part of it when the
    # whole build is killed; the next build runs the archiver as it is.
    killed_once = tmp_path / "killed-once"
    archiver = script(tmp_path / "archiver", (
        '#!/bin/sh\n'
        'if [ ! -e "{marker}" ]; then : > "{marker}"; printf "!<arch>\\n" > "$2"; kill -KILL 0; fi\n'
        'exec ar "$@"\n').format(marker=killed_once))
    build = configure(tmp_path, "-DCMAKE_AR=%s" % archiver)

    killed = build_library(build, start_new_session=True)
    assert killed.returncode != 0 and killed_once.exists(), killed.stdout[-4000:] + killed.stderr[-4000:]

    done = build_library(build)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "igzip_inflate.o" in archived_members(build)
