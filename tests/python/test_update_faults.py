"""File-system faults at every call of a whole installation.

An antivirus scanner or another program holding a file open makes single file-system calls
fail with "access denied" on Windows. The harness below counts every file-system call that
the engine makes (os.lstat, os.open, os.read, os.rename, ... and the byte lock) and makes
the Nth one raise PermissionError, for every N from the first call to the last. After each
run the home must hold the old release active and intact or the new one committed, the
failure must be the engine's own line and status, and a clean rerun must succeed.
"""

import contextlib
import io
import os
import shutil

import pytest

import releases
from releases import install_copy, intact

engine = releases.load("app_update")

FILE_SYSTEM_CALLS = (
    "lstat", "stat", "fstat", "open", "read", "write", "fsync", "replace", "rename", "mkdir",
    "unlink", "rmdir", "statvfs",
)


class Faults:
    def __init__(self, fail_at):
        self.fail_at = fail_at
        self.calls = 0
        self.failed = None

    def wrap(self, name, function):
        def counted(*args, **kwargs):
            self.calls += 1
            if self.calls == self.fail_at:
                self.failed = name
                raise PermissionError(13, "Access is denied (injected)", str(args[0]) if args
                                      else None)
            if name == "fsync":
                return None  # counted and faultable, but the sweep need not wait for the disk
            return function(*args, **kwargs)
        return counted


@contextlib.contextmanager
def inject_faults(fail_at):
    """Count file-system calls; the `fail_at`-th one (1-based; 0 for none) is refused."""
    faults = Faults(fail_at)
    patched = [(os, name) for name in FILE_SYSTEM_CALLS if hasattr(os, name)]
    if not engine.WINDOWS:
        patched.append((engine.fcntl, "lockf"))
    saved = [(module, name, getattr(module, name)) for module, name in patched]
    for module, name, function in saved:
        setattr(module, name, faults.wrap(name, function))
    try:
        yield faults
    finally:
        for module, name, function in saved:
            setattr(module, name, function)


def run_main(main, argv, fail_at=0):
    """Run an engine's main in-process; gives (status, stdout, stderr, faults)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        with inject_faults(fail_at) as faults:
            status = main([str(a) for a in argv])
    return status, out.getvalue(), err.getvalue(), faults


def sweep(template, work, main, argv_for, check):
    """Fault every call of one run from `template`, for every N; gives the number of points."""
    shutil.copytree(template, work)
    status, _, _, faults = run_main(main, argv_for(work))
    assert status == 0
    total = faults.calls
    shutil.rmtree(work)
    for fail_at in range(1, total + 1):
        shutil.copytree(template, work)
        status, out, err, faults = run_main(main, argv_for(work), fail_at)
        assert faults.failed is not None
        check(work, fail_at, status, out, err)
        shutil.rmtree(work)
    return total


def _check_install(old, new):
    def check(home, fail_at, status, out, err):
        where = "fault %d" % fail_at
        assert status in (0, 1), where
        if status == 1:
            assert out == "" and err.startswith("VOLMAR: ") and err.count("\n") == 1, (where, err)
        names = os.listdir(home)
        assert "app-update.json" not in names, where
        marker = engine.active(home)
        committed = marker is not None and marker["payloadSha256"] == new.identity
        if committed:
            assert intact(home / "app", new), where
            if "app-health.json" in names:
                ticket = engine.read(home / "app-health.json")
                assert ticket["payloadSha256"] == new.identity
                assert intact(home / ticket["previous"], old), where
        else:
            assert status == 1, where
            assert "app-health.json" not in names, where
            if old is None:
                assert marker is None and "app" not in names, where
            else:
                assert marker["payloadSha256"] == old.identity, where
                assert intact(home / "app", old), where
        if old is not None:
            assert any(intact(home / n, old) for n in names if n.startswith("app")), where
        if status == 1:
            status, out, err, _ = run_main(engine.main, ["--payload", new.path, "--home", home])
            assert status == 0, (where, err)
        assert engine.active(home)["payloadSha256"] == new.identity
        assert intact(home / "app", new), where
    return check


def small(release, sequence):
    """The required files and the launcher configuration: every kind of step, few calls."""
    keep = set(engine.REQUIRED) | {"launcher/launcher-config.json"}
    files = {k: v for k, v in releases.default_files(sequence).items() if k in keep}
    return release(sequence, files=files)


@pytest.mark.parametrize("first", [False, True], ids=["update", "first-install"])
def test_a_fault_at_every_file_system_call_of_install(tmp_path, release, first):
    old, new = (None if first else small(release, 1)), small(release, 2)
    template = tmp_path / "template"
    template.mkdir()
    if old is not None:
        install_copy(template, old)
    total = sweep(template, tmp_path / "work", engine.main,
                  lambda home: ["--payload", new.path, "--home", home], _check_install(old, new))
    print("install (%s): %d fault points tried" % ("first" if first else "update", total))
    assert total > 100
