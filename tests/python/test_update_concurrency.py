"""Operation locks against a real second process holding the byte lock."""

import os
import subprocess
import sys

import pytest

import releases
from releases import install_copy, run_engine, snapshot as tree

engine = releases.load("app_update")

_HOLDER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import app_update
home, which = sys.argv[2], sys.argv[3].split(",")
import contextlib
with contextlib.ExitStack() as stack:
    for name in which:
        stack.enter_context(app_update.lock(home + "/" + name))
    print("held", flush=True)
    sys.stdin.readline()
"""


class Holder:
    """A second process that takes the named lock files of `home` and keeps them."""

    def __init__(self, home, *names):
        self.process = subprocess.Popen(
            [sys.executable, "-c", _HOLDER, str(releases.INSTALLER), str(home), ",".join(names)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        self.line = self.process.stdout.readline().strip()

    def release(self):
        try:
            self.process.stdin.write("\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # it had already given up (a refused lock)
        self.process.wait(timeout=60)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.release()


HELD = [("app-operation.lock",), ("game-operation.lock",),
        ("app-operation.lock", "game-operation.lock")]


@pytest.mark.parametrize("held", HELD, ids=["app", "game", "both"])
def test_update_and_rollback_stop_at_once_while_another_process_holds_a_lock(home, release,
                                                                             held):
    old, new = release(1), release(2)
    install_copy(home, old)
    engine.install(str(new.path), str(home))  # leaves a ticket, so a rollback could run
    newer = release(3)
    before = tree(home)
    with Holder(home, *held) as holder:
        assert holder.line == "held"
        for result in (
            run_engine("app_update.py", "--payload", newer.path, "--home", home),
            run_engine("app_health.py", "--home", home, "--rollback"),
        ):
            assert result.returncode == 1
            assert result.stderr.endswith(engine.MSG_BUSY + "\n")
        assert tree(home) == before
    result = run_engine("app_update.py", "--payload", newer.path, "--home", home)
    assert result.returncode == 0, result.stderr


def test_a_refused_second_lock_releases_the_first(home):
    home.mkdir(parents=True)
    with Holder(home, "game-operation.lock") as holder:
        assert holder.line == "held"
        with pytest.raises(engine.Refusal) as caught:
            with engine.operation_locks(str(home)):
                pass
        assert str(caught.value) == engine.MSG_BUSY
        # This process is still alive: if it still held app-operation.lock, a third process
        # could not take it now.
        with Holder(home, "app-operation.lock") as third:
            assert third.line == "held"


def test_a_second_taker_of_a_held_lock_gets_the_busy_message(home):
    home.mkdir(parents=True)
    with Holder(home, "app-operation.lock", "game-operation.lock") as holder:
        assert holder.line == "held"
        with Holder(home, "app-operation.lock") as second:
            assert second.line == ""  # refused and exited with the busy error
            assert engine.MSG_BUSY in second.process.stderr.read()


@pytest.mark.parametrize("content, expected", [(None, b"0"), (b"", b"0"), (b"xyz", b"xyz")],
                         ids=["missing", "empty", "content"])
def test_lock_file_content(tmp_path, content, expected):
    path = tmp_path / "app-operation.lock"
    if content is not None:
        path.write_bytes(content)
    with engine.lock(path) as held:
        assert held == str(path)
        assert path.read_bytes() == expected
    assert path.read_bytes() == expected


def test_lock_refuses_a_linked_lock_file(tmp_path):
    (tmp_path / "real.lock").write_bytes(b"0")
    os.symlink(tmp_path / "real.lock", tmp_path / "app-operation.lock")
    with pytest.raises(engine.Refusal) as caught:
        with engine.lock(tmp_path / "app-operation.lock"):
            pass
    assert str(caught.value) == engine.MSG_LINK


def test_lock_is_released_when_the_operation_fails(tmp_path):
    with pytest.raises(RuntimeError):
        with engine.lock(tmp_path / "app-operation.lock"):
            raise RuntimeError("operation failed")
    with Holder(tmp_path, "app-operation.lock") as other:
        assert other.line == "held"


class _FakeMsvcrt:
    """Stand-in for msvcrt on this platform: records calls, refuses with a chosen errno."""

    LK_NBLCK, LK_UNLCK = 2, 0

    def __init__(self, refuse_with=None):
        self.refuse_with = refuse_with
        self.calls = []

    def locking(self, fd, mode, size):
        self.calls.append((mode, size, os.lseek(fd, 0, os.SEEK_CUR)))
        if mode == self.LK_NBLCK and self.refuse_with is not None:
            raise OSError(self.refuse_with, "refused")


@pytest.mark.parametrize("code, busy", [(13, True), (36, True), (5, False)])
def test_windows_lock_branch(tmp_path, monkeypatch, code, busy):
    fake = _FakeMsvcrt(refuse_with=code)
    monkeypatch.setattr(engine, "WINDOWS", True)
    monkeypatch.setattr(engine, "msvcrt", fake, raising=False)
    monkeypatch.setattr(engine.errno, "EDEADLOCK", 36, raising=False)
    with pytest.raises((OSError, engine.Refusal)) as caught:
        with engine.lock(tmp_path / "app-operation.lock"):
            pass
    assert isinstance(caught.value, engine.Refusal) is busy
    assert fake.calls == [(fake.LK_NBLCK, 1, 0)]

    granted = _FakeMsvcrt()
    monkeypatch.setattr(engine, "msvcrt", granted, raising=False)
    with engine.lock(tmp_path / "app-operation.lock"):
        pass
    assert granted.calls == [(granted.LK_NBLCK, 1, 0), (granted.LK_UNLCK, 1, 0)]


def test_reparse_points_count_as_links():
    class Entry:
        st_mode = 0o040755
        st_file_attributes = engine.stat.FILE_ATTRIBUTE_REPARSE_POINT | 0x10

    assert engine._is_link(Entry())
    Entry.st_file_attributes = 0x10
    assert not engine._is_link(Entry())
