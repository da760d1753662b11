"""When the launcher was built (cmake/release.cmake), on its own in a scratch
project that writes the compiled-in value as native-launcher/ does: taken from
the sources' own history, so that one commit gives one value wherever and
however it is built.
"""
import os
import pathlib
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]
FALLBACK = 1798918582  # the fixed time in cmake/release.cmake

PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(built_at_only NONE)
include("{repo}/cmake/release.cmake")
file(WRITE "${{CMAKE_BINARY_DIR}}/built-at.txt" "${{VOLMAR_BUILT_AT_SECONDS}}")
"""


def env(**extra):
    e = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH" and not k.startswith("GIT_")}
    e.update(GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", GIT_AUTHOR_NAME="n",
             GIT_AUTHOR_EMAIL="n@example.test", GIT_COMMITTER_NAME="n", GIT_COMMITTER_EMAIL="n@example.test")
    e.update(extra)
    return e


def git(folder, *args, at=None, **extra):
    more = {"GIT_COMMITTER_DATE": f"@{at} +0000", "GIT_AUTHOR_DATE": f"@{at} +0000"} if at else {}
    subprocess.run(["git", *args], cwd=folder, check=True, capture_output=True, env=env(**more, **extra))


def project(folder):
    folder.mkdir(parents=True)
    (folder / "CMakeLists.txt").write_text(PROJECT.format(repo=REPO.as_posix()))
    return folder


def built_at(source, build, command=None, **extra):
    done = subprocess.run(command or ["cmake", "-S", str(source), "-B", str(build)],
                          capture_output=True, text=True, env=env(**extra))
    assert done.returncode == 0, done.stdout + done.stderr
    return int((build / "built-at.txt").read_text())


def committed_project(folder, at):
    """A project in a repository of its own, its one commit made at `at`."""
    source = project(folder)
    git(source, "init", "-q")
    git(source, "add", ".")
    git(source, "commit", "-qm", "one", at=at)
    return source


def test_the_sources_own_commit_time_and_nothing_else(tmp_path):
    own = committed_project(tmp_path / "own", 1700000000)
    # Sources without their own history, unpacked inside another repository.
    outer = tmp_path / "outer"
    outer.mkdir()
    git(outer, "init", "-q")
    git(outer, "commit", "-q", "--allow-empty", "-m", "outer", at=1600000000)
    unpacked = project(outer / "volmar")
    # Sources without any history.
    bare = project(tmp_path / "tarball")
    assert built_at(own, tmp_path / "b-own") == 1700000000
    assert built_at(unpacked, tmp_path / "b-unpacked") == FALLBACK
    assert built_at(bare, tmp_path / "b-bare") == FALLBACK
    assert built_at(own, tmp_path / "b-epoch", SOURCE_DATE_EPOCH="1650000000") == 1650000000


def test_a_signed_commit_under_log_show_signature_gives_its_time(tmp_path):
    # A release engineer who has git show signatures in every log.
    key = tmp_path / "key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    allowed = tmp_path / "allowed"
    allowed.write_text("n@example.test " + (tmp_path / "key.pub").read_text())
    source = project(tmp_path / "signed")
    git(source, "init", "-q")
    for name, value in [("gpg.format", "ssh"), ("user.signingkey", str(key)),
                        ("gpg.ssh.allowedSignersFile", str(allowed))]:
        git(source, "config", name, value)
    git(source, "add", ".")
    git(source, "commit", "-q", "-S", "-m", "signed", at=1700000000)
    shown = {"GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "log.showSignature", "GIT_CONFIG_VALUE_0": "true"}
    assert built_at(source, tmp_path / "build", **shown) == 1700000000


def test_a_build_folder_follows_a_new_commit_as_a_fresh_one_would(tmp_path):
    source = committed_project(tmp_path / "source", 1700000000)
    build = tmp_path / "build"
    assert built_at(source, build) == 1700000000
    (source / "notes.txt").write_text("two\n")
    git(source, "add", ".")
    git(source, "commit", "-qm", "two", at=1700000500)
    assert built_at(source, build, ["cmake", "--build", str(build)]) == 1700000500
    git(source, "checkout", "-q", "HEAD~1")
    assert built_at(source, build, ["cmake", "--build", str(build)]) == 1700000000
    assert built_at(source, tmp_path / "fresh") == 1700000000
