"""Crash at every named point of an update (and of recovery), then check what follows.

Each case kills a real engine process at one point, checks what the crash left, lets the
next run's recovery settle it, and checks the result against the update's state table:
the old release active and intact, or the new one committed with its ticket; no file of
either release lost; stray temporaries only beside documents whose write was cut short.
"""

import os
import re
import time

import pytest

import releases
from releases import install_copy, intact, run_engine

engine = releases.load("app_update")

ALLOWED = re.compile(
    r"app|app-(previous|stage|rejected)-[0-9a-f]{32}|active-app\.json|app-health\.json"
    r"|(app|game)-operation\.lock|launcher-config\.json"
)
TEMPORARY = re.compile(r"[a-z-]+\.json\.new-[0-9a-f]{32}")


def armed(point):
    deadline = int(time.time()) + 300
    return {engine.CRASH_POINT_VARIABLE: point,
            engine.CRASH_SEAL_VARIABLE: engine.crash_seal(point, deadline)}


def crash(payload, home, point):
    result = run_engine("app_update.py", "--payload", payload, "--home", home, env=armed(point))
    assert result.returncode == -9, (point, result.returncode, result.stderr)


def settle(home):
    with engine.operation_locks(str(home)):
        engine.recover(str(home))


def check_home(home, old, new, committed, temporaries):
    """The invariants after recovery; gives the folder that holds the new release."""
    names = os.listdir(home)
    strays = [n for n in names if TEMPORARY.fullmatch(n)]
    assert all(ALLOWED.fullmatch(n) or n in strays for n in names), names
    assert len(strays) <= (1 if temporaries else 0), strays
    assert "app-update.json" not in names
    marker = engine.active(home)
    if committed:
        assert marker["payloadSha256"] == new.identity
        assert intact(home / "app", new)
        if old is not None:
            ticket = engine.read(home / "app-health.json")
            assert ticket["payloadSha256"] == new.identity
            assert intact(home / ticket["previous"], old)
        return home / "app"
    assert "app-health.json" not in names
    if old is None:
        assert marker is None and "app" not in names
    else:
        assert marker["payloadSha256"] == old.identity
        assert intact(home / "app", old)
    holders = [n for n in names if n.startswith(("app-stage-", "app-rejected-")) and
               intact(home / n, new)]
    assert holders, "the new release was lost"
    return home / holders[0]


UNCOMMITTED = [
    "install.after-stage",
    "write.launcher-config.json",
    "write.app-update.json",
    "install.after-journal",
    "install.after-app-renamed",
    "install.after-stage-renamed",
    "install.after-validate",
    "write.app-health.json",
    "install.after-ticket",
    "write.active-app.json",
]
COMMITTED = ["install.after-marker", "install.after-journal-delete"]


# A first installation has no old application folder to rename and issues no ticket.
NOT_IN_FIRST = ("install.after-app-renamed", "install.after-ticket", "write.app-health.json")
CASES = [(False, p) for p in UNCOMMITTED + COMMITTED] + [
    (True, p) for p in UNCOMMITTED + COMMITTED if p not in NOT_IN_FIRST
]


@pytest.mark.parametrize(
    "first, point", CASES, ids=["%s-%s" % ("first" if f else "update", p) for f, p in CASES]
)
def test_crash_then_next_run(home, release, point, first):
    old, new = (None if first else release(1)), release(2)
    if old is not None:
        install_copy(home, old)
    if not first and point == "write.launcher-config.json":
        (home / "launcher-config.json").unlink(missing_ok=True)
    crash(new.path, home, point)
    journal = home / "app-update.json"
    if point in ("install.after-stage", "write.launcher-config.json", "write.app-update.json",
                 "install.after-journal-delete"):
        assert not journal.exists()
    else:
        recorded = engine.read(journal)
        assert recorded["hadApp"] is (not first)
        assert (recorded["health"] is None) is first
    temporaries = point.startswith("write.")
    settle(home)
    check_home(home, old, new, point in COMMITTED, temporaries)
    crashed_token = None
    if point in COMMITTED:
        crashed_token = engine.active(home)["transactionId"]
    result = run_engine("app_update.py", "--payload", new.path, "--home", home)
    assert result.returncode == 0, result.stderr
    if point in COMMITTED:
        assert result.stdout == '{"state": "verified", "sequence": 2}\n'
        assert engine.active(home)["transactionId"] == crashed_token
    else:
        assert '"state": "installed"' in result.stdout
        check_home(home, old, new, True, temporaries)


RECOVERY_CASES = [
    ("install.after-stage-renamed", "recover.after-reject"),
    ("install.after-stage-renamed", "recover.after-restore"),
    ("install.after-app-renamed", "recover.after-restore"),
    ("install.after-ticket", "recover.after-ticket-delete"),
    ("install.after-ticket", "recover.after-restore"),
    ("install.after-marker", "write.app-health.json"),
    ("install.after-marker", "recover.after-ticket"),
]


@pytest.mark.parametrize("first_crash, second_crash", RECOVERY_CASES)
def test_crash_inside_recovery_then_next_run(home, release, first_crash, second_crash):
    old, new = release(1), release(2)
    install_copy(home, old)
    crash(new.path, home, first_crash)
    crash(new.path, home, second_crash)
    assert (home / "app-update.json").exists()  # recovery never finished: it runs again
    committed = first_crash == "install.after-marker"
    settle(home)
    check_home(home, old, new, committed, second_crash.startswith("write."))
    result = run_engine("app_update.py", "--payload", new.path, "--home", home)
    assert result.returncode == 0, result.stderr
    check_home(home, old, new, True, second_crash.startswith("write."))


def test_crash_in_a_document_write_keeps_the_old_document(home, release):
    old, new = release(1), release(2)
    install_copy(home, old)
    marker_before = (home / "active-app.json").read_bytes()
    crash(new.path, home, "write.active-app.json")
    assert (home / "active-app.json").read_bytes() == marker_before
    strays = [n for n in os.listdir(home) if n.startswith("active-app.json.new-")]
    assert len(strays) == 1
    assert engine.read(home / strays[0])["payloadSha256"] == new.identity


def test_after_undoing_an_update_the_next_run_uses_a_new_token(home, release):
    old, new = release(1), release(2)
    install_copy(home, old)
    crash(new.path, home, "install.after-stage-renamed")
    crashed = engine.read(home / "app-update.json")["staged"][len("app-stage-"):]
    result = run_engine("app_update.py", "--payload", new.path, "--home", home)
    assert result.returncode == 0
    assert engine.active(home)["transactionId"] != crashed
