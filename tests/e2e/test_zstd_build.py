"""zstd for the cross build, compiled from Debian's source package: the rule
that compiles it, on its own in a scratch project, here with the host's
compiler (VOLMAR_ZSTD_FROM_SOURCE; the Windows build always takes this rule).

The library is the release that libzstd-dev was built from, Debian's patches
applied, with the compressor and the decompressor only. A build killed while
the library is being archived must leave nothing that the next build takes as
the finished library. Each test compiles the library (some ten seconds on two
cores).
"""
import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SOURCE = REPO / ".cache" / "libzstd"

pytestmark = pytest.mark.skipif(not (SOURCE / "libzstd_1.5.4+dfsg2.orig.tar.xz").exists()
                                or shutil.which("patch") is None,
                                reason="zstd's source or patch is missing (scripts/install-deps.sh)")

PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(zstd_only C)
include("{repo}/cmake/zstd.cmake")
file(GENERATE OUTPUT library-path.txt CONTENT "$<TARGET_FILE:volmar_zstd>")
"""


def configure(tmp_path, *options):
    source = tmp_path / "project"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(PROJECT.format(repo=REPO.as_posix()))
    build = tmp_path / "build"
    done = subprocess.run(
        ["cmake", "-S", str(source), "-B", str(build), "-G", "Unix Makefiles",
         "-DVOLMAR_ZSTD_FROM_SOURCE=ON", "-DVOLMAR_ZSTD_SOURCE_DIR=%s" % SOURCE, *options],
        capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return build


def build_library(build, **run_options):
    return subprocess.run(["cmake", "--build", str(build), "--target", "volmar_zstd_build", "-j2"],
                          capture_output=True, text=True, **run_options)


def library(build):
    return pathlib.Path((build / "library-path.txt").read_text())


def defined_symbols(build):
    listed = subprocess.run(["nm", "--defined-only", str(library(build))], capture_output=True, text=True)
    return {line.split()[-1] for line in listed.stdout.splitlines() if line.count(" ") >= 2}


def test_the_library_is_debians_release_with_compressor_and_decompressor_only(tmp_path):
    build = configure(tmp_path)
    done = build_library(build)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]

    symbols = defined_symbols(build)
    assert {"ZSTD_compress2", "ZSTD_CCtx_refPrefix", "ZSTD_decompressDCtx", "ZSTD_DCtx_refPrefix"} <= symbols
    # No dictionary builder, no legacy formats.
    assert not [s for s in symbols if s.startswith(("ZDICT_", "ZSTDv0"))]
    # The decompressor carries the security update's change, as Debian's own library does.
    tree = next((build / "third_party").glob("libzstd-1.5.4+dfsg2-5+deb12u1"))
    assert "ZSTD_zeroLiteralsBufferPadding" in (tree / "lib" / "decompress" / "zstd_decompress_block.c").read_text()


def script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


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
    assert "ZSTD_decompressDCtx" in defined_symbols(build)
