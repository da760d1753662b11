"""The rollback script: return to the ticket's earlier release, resumable after a crash."""

import json
import os
import shutil
import time

import pytest

import releases
from releases import install_copy, intact, run_engine, snapshot as tree

engine = releases.load("app_update")
health = releases.load("app_health")


@pytest.fixture
def unproven(home, release):
    """Release 1 was active; release 2 is installed by the engine and holds a ticket."""
    old, new = release(1), release(2)
    marker = install_copy(home, old)
    engine.install(str(new.path), str(home))
    ticket = engine.read(home / "app-health.json")
    assert ticket["before"] == marker
    return home, old, new, ticket


def rollback(home):
    return run_engine("app_health.py", "--home", home, "--rollback")


def failed_folders(home):
    return sorted(n for n in os.listdir(home) if n.startswith("app-failed-"))


def check_rolled_back(home, old, new, ticket, failed_holds_new=True):
    assert intact(home / "app", old)
    marker = engine.read(home / "active-app.json")
    assert marker == ticket["before"] and list(marker) == list(ticket["before"])
    assert engine.read(home / "launcher-update-failure.json") == {
        "sequence": new.sequence, "payloadSha256": new.identity}
    assert list(engine.read(home / "launcher-update-failure.json")) == [
        "sequence", "payloadSha256"]
    assert not (home / "app-health.json").exists()
    assert not (home / ticket["previous"]).exists()
    if failed_holds_new:
        assert any(intact(home / n, new) for n in failed_folders(home))


def test_rollback(unproven):
    home, old, new, ticket = unproven
    result = rollback(home)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == '{"state": "rolled-back", "sequence": 1}\n'
    check_rolled_back(home, old, new, ticket)
    assert len(failed_folders(home)) == 1
    again = rollback(home)
    assert (again.returncode, again.stdout) == (1, "")
    assert again.stderr == engine.MSG_DOCUMENT + "\n"


def test_a_release_whose_launcher_is_missing_is_rolled_back_whole(unproven):
    home, old, new, ticket = unproven
    (home / "app" / "launcher" / "VOLMAR-Launcher.exe").unlink()
    assert rollback(home).returncode == 0
    check_rolled_back(home, old, new, ticket, failed_holds_new=False)
    failed = home / failed_folders(home)[0]
    assert not (failed / "launcher" / "VOLMAR-Launcher.exe").exists()
    assert (failed / releases.MANIFEST).read_bytes() == new.manifest_bytes


def test_without_an_application_folder_the_previous_one_becomes_it(unproven):
    home, old, new, ticket = unproven
    shutil.rmtree(home / "app")
    assert rollback(home).returncode == 0
    check_rolled_back(home, old, new, ticket, failed_holds_new=False)
    assert failed_folders(home) == []


def test_an_application_folder_that_already_holds_the_earlier_release_is_completed(unproven):
    home, old, new, ticket = unproven
    os.rename(home / "app", home / "app-failed-0123456789abcdef0123456789abcdef")
    os.rename(home / ticket["previous"], home / "app")
    result = rollback(home)
    assert result.returncode == 0, result.stderr
    check_rolled_back(home, old, new, ticket)
    assert failed_folders(home) == ["app-failed-0123456789abcdef0123456789abcdef"]


def _marker(home, **change):
    marker = engine.read(home / "active-app.json")
    marker.update(change)
    engine.write(home / "active-app.json", marker)


def _ticket(home, **change):
    ticket = engine.read(home / "app-health.json")
    ticket.update(change)
    for key, value in list(ticket.items()):
        if value is DELETE:
            del ticket[key]
    engine.write(home / "app-health.json", ticket)


DELETE = object()


def _link_app(home):
    os.rename(home / "app", home / "app-elsewhere")
    os.symlink(home / "app-elsewhere", home / "app")


def _replace_previous_with(release_factory):
    def damage(home, ticket):
        other = release_factory(5)
        shutil.rmtree(home / ticket["previous"])
        shutil.copytree(other.path, home / ticket["previous"])
    return damage


REFUSALS = [
    ("stale-sequence", lambda h, t: _marker(h, sequence=3), health.MSG_STALE),
    ("stale-identity", lambda h, t: _marker(h, payloadSha256="0" * 64), health.MSG_STALE),
    ("stale-type", lambda h, t: _marker(h, sequence=2.0), health.MSG_STALE),
    ("folder-name", lambda h, t: _ticket(h, previous="app"), health.MSG_BAD_FOLDER),
    ("folder-traversal", lambda h, t: _ticket(h, previous="../" + t["previous"]),
     health.MSG_BAD_FOLDER),
    ("folder-number", lambda h, t: _ticket(h, previous=5), health.MSG_BAD_FOLDER),
    ("previous-file-changed",
     lambda h, t: (h / t["previous"] / "MOD_LOCK.json").write_bytes(b"changed"),
     engine.MSG_DAMAGED_FILE + "MOD_LOCK.json"),
    ("previous-missing", lambda h, t: shutil.rmtree(h / t["previous"]), engine.MSG_DOCUMENT),
    ("previous-other-release", "other", health.MSG_PREVIOUS_BROKEN),
    ("app-other-release",
     lambda h, t: (h / "app" / releases.MANIFEST).write_bytes(b'{"other": 1}'),
     health.MSG_CURRENT_CHANGED),
    ("app-without-manifest", lambda h, t: (h / "app" / releases.MANIFEST).unlink(),
     "No such file or directory"),
    ("ticket-missing", lambda h, t: (h / "app-health.json").unlink(), engine.MSG_DOCUMENT),
    ("marker-missing", lambda h, t: (h / "active-app.json").unlink(), engine.MSG_DOCUMENT),
    ("ticket-array", lambda h, t: (h / "app-health.json").write_text("[]"), engine.MSG_DOCUMENT),
    ("ticket-bom", lambda h, t: (h / "app-health.json").write_bytes(
        b"\xef\xbb\xbf" + (h / "app-health.json").read_bytes()), "BOM"),
    ("ticket-before-list", lambda h, t: _ticket(h, before=[1]), engine.MSG_DOCUMENT),
    ("ticket-before-no-identity",
     lambda h, t: _ticket(h, before={"sequence": 1}), "'payloadSha256'"),
    ("ticket-no-nonce", lambda h, t: _ticket(h, nonce=DELETE), "'nonce'"),
    # The checks run in their order: a stale ticket or a malformed folder name is reported
    # before the link check of `app`, and the link check before anything is read there.
    ("app-link", lambda h, t: _link_app(h), engine.MSG_LINK),
    ("app-link-stale", lambda h, t: (_link_app(h), _marker(h, sequence=3)), health.MSG_STALE),
    ("app-link-folder-name", lambda h, t: (_link_app(h), _ticket(h, previous="app")),
     health.MSG_BAD_FOLDER),
]


@pytest.mark.parametrize("damage, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_change_nothing(unproven, release, damage, message):
    home, old, new, ticket = unproven
    if damage == "other":
        damage = _replace_previous_with(release)
    damage(home, ticket)
    before = tree(home)
    result = rollback(home)
    assert (result.returncode, result.stdout) == (1, "")
    assert message in result.stderr and not result.stderr.startswith("VOLMAR: ")
    after = tree(home)
    assert after == before


@pytest.mark.parametrize("same", [True, False])
def test_journal_clean_up_takes_only_the_journal_of_this_update(unproven, same):
    home, old, new, ticket = unproven
    journal = {"previous": ticket["previous"], "staged": "app-stage-" + ticket["previous"][-32:],
               "sequence": ticket["sequence"], "payloadSha256": ticket["payloadSha256"],
               "hadApp": True, "health": dict(ticket)}
    if not same:
        journal["health"]["nonce"] = "cd" * 16
    (home / "app-update.json").write_text(json.dumps(journal))
    # The journal would be settled by recovery first in a real update; here the rollback
    # script meets it directly, as it does when an update engine crashed before it.
    assert rollback(home).returncode == 0
    assert (home / "app-update.json").exists() is not same


def test_clear_matching_journal_table(tmp_path):
    ticket = {"sequence": 2, "payloadSha256": "b" * 64, "previous": "app-previous-" + "c" * 32,
              "nonce": "d" * 32}
    base = {"previous": ticket["previous"], "staged": "app-stage-" + "c" * 32, "sequence": 2,
            "payloadSha256": "b" * 64, "hadApp": True, "health": {"nonce": "d" * 32}}
    cases = [
        (base, True),
        (dict(base, health=None), False),
        ({k: v for k, v in base.items() if k != "health"}, False),
        (dict(base, sequence=3), False),
        (dict(base, sequence=2.0), False),
        (dict(base, payloadSha256="e" * 64), False),
        (dict(base, previous="app-previous-" + "f" * 32), False),
        (dict(base, health={"nonce": "e" * 32}), False),
        ([base], False),
    ]
    for journal, deleted in cases:
        path = tmp_path / "app-update.json"
        path.write_text(json.dumps(journal))
        health.clear_matching_journal(str(tmp_path), ticket)
        assert path.exists() is not deleted, journal
    path.unlink()
    health.clear_matching_journal(str(tmp_path), ticket)  # no journal: nothing to do


def test_without_the_switch_nothing_happens(unproven):
    home = unproven[0]
    before = tree(home)
    result = run_engine("app_health.py", "--home", home)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert tree(home) == before


@pytest.mark.parametrize(
    "arguments",
    [[], ["--rollback"], ["--home", "H", "--unknown"], ["--home", "H", "--rollback", "x"],
     ["--hom", "H"], ["-h"], ["--home"]],
)
def test_usage_errors(tmp_path, arguments):
    result = run_engine("app_health.py", *arguments, cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == "" and "usage:" in result.stderr
    assert os.listdir(tmp_path) == []


def test_link_in_the_home_path_is_refused(unproven, tmp_path):
    home = unproven[0]
    os.symlink(home.parent, tmp_path / "linked")
    result = rollback(tmp_path / "linked" / home.name)
    assert (result.returncode, result.stderr) == (1, engine.MSG_LINK + "\n")
    assert (home / "app-health.json").exists()


# ----------------------------------------------------------------------------- crashes

POINTS = [
    "rollback.after-app-renamed",
    "rollback.after-previous-renamed",
    "write.active-app.json",
    "rollback.after-marker",
    "write.launcher-update-failure.json",
    "rollback.after-failure-record",
    "rollback.after-journal-cleanup",
]


@pytest.mark.parametrize("point", POINTS)
def test_crash_then_rollback_again(unproven, point):
    home, old, new, ticket = unproven
    armed = {engine.CRASH_POINT_VARIABLE: point,
             engine.CRASH_SEAL_VARIABLE: engine.crash_seal(point, int(time.time()) + 300)}
    crashed = run_engine("app_health.py", "--home", home, "--rollback", env=armed)
    assert crashed.returncode == -9
    # Whatever the crash left, no file of either release is gone.
    names = os.listdir(home)
    assert any(intact(home / n, old) for n in names if n.startswith("app"))
    assert any(intact(home / n, new) for n in names if n.startswith("app"))
    result = rollback(home)
    assert result.returncode == 0, result.stderr
    assert result.stdout == '{"state": "rolled-back", "sequence": 1}\n'
    check_rolled_back(home, old, new, ticket)
    strays = [n for n in os.listdir(home) if ".json.new-" in n]
    assert len(strays) == (1 if point.startswith("write.") else 0)
