"""Recovery (`recover`) against hostile or inconsistent journals, and its own decisions."""

import json
import os
import shutil

import pytest

import releases
from releases import DELETE, edited as _with, install_copy, intact

engine = releases.load("app_update")

TOKEN = "0123456789abcdef0123456789abcdef"
OTHER = "fedcba9876543210fedcba9876543210"
NONCE = "aa" * 16


def tree(folder):
    return sorted(
        os.path.relpath(os.path.join(root, name), folder)
        for root, folders, files in os.walk(folder)
        for name in folders + files
    )


@pytest.fixture
def updating(home, release):
    """A home with release 1 active and release 2 staged, journal not yet written."""
    old, new = release(1), release(2)
    marker = install_copy(home, old)
    shutil.copytree(new.path, home / ("app-stage-" + TOKEN))
    ticket = {"schema": 1, "nonce": NONCE, "sequence": 2, "payloadSha256": new.identity,
              "previous": "app-previous-" + TOKEN, "before": marker}
    journal = {"previous": "app-previous-" + TOKEN, "staged": "app-stage-" + TOKEN,
               "sequence": 2, "payloadSha256": new.identity, "hadApp": True, "health": ticket}
    return home, old, new, journal


def _journal(home, journal):
    text = journal if isinstance(journal, (str, bytes)) else json.dumps(journal)
    if isinstance(text, str):
        text = text.encode("utf-8")
    (home / "app-update.json").write_bytes(text)


J = engine.MSG_JOURNAL
T = engine.MSG_JOURNAL_TICKET

HOSTILE = [
    ("extra-key", _with(["extra"], 1), J),
    ("missing-hadApp", _with(["hadApp"], DELETE), J),
    ("missing-sequence", _with(["sequence"], DELETE), J),
    ("hadApp-string", _with(["hadApp"], "true"), J),
    ("hadApp-int", _with(["hadApp"], 1), J),
    ("previous-upper", _with(["previous"], "app-previous-" + TOKEN.upper()), J),
    ("previous-traversal", _with(["previous"], "../app-previous-" + TOKEN), J),
    ("previous-suffix", _with(["previous"], "app-previous-" + TOKEN + "/x"), J),
    ("previous-number", _with(["previous"], 7), J),
    ("staged-app", _with(["staged"], "app"), J),
    ("staged-short", _with(["staged"], "app-stage-" + TOKEN[:-1]), J),
    ("array", lambda j: [j], J),
    ("ticket-array", _with(["health"], []), T),
    ("ticket-extra-key", _with(["health", "extra"], 1), T),
    ("ticket-no-before", _with(["health", "before"], DELETE), T),
    ("ticket-schema", _with(["health", "schema"], 2), T),
    ("ticket-nonce-upper", _with(["health", "nonce"], NONCE.upper()), T),
    ("ticket-nonce-short", _with(["health", "nonce"], "ab"), T),
    ("ticket-other-sequence", _with(["health", "sequence"], 3), T),
    ("ticket-sequence-float", _with(["health", "sequence"], 2.0), T),
    ("ticket-other-release", _with(["health", "payloadSha256"], "0" * 64), T),
    ("ticket-other-previous", _with(["health", "previous"], "app-previous-" + OTHER), T),
    ("ticket-before-list", _with(["health", "before"], [1]), T),
    ("tokens-differ", _with(["staged"], "app-stage-" + OTHER), engine.MSG_JOURNAL_TOKENS),
]


@pytest.mark.parametrize("change, message", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_journal_is_refused_and_nothing_moves(updating, change, message):
    home, old, new, journal = updating
    _journal(home, change(journal))
    before = tree(home)
    with pytest.raises(engine.Refusal) as caught:
        engine.recover(home)
    assert str(caught.value) == message
    assert tree(home) == before
    assert intact(home / "app", old)


@pytest.mark.parametrize(
    "raw, error",
    [(b"\xef\xbb\xbf{}", "BOM"), (b"{", "Expecting"), (b" " * (engine.DOCUMENT_LIMIT + 1),
                                                          engine.MSG_DOCUMENT)],
    ids=["bom", "truncated", "oversize"],
)
def test_unreadable_journal_is_refused(updating, raw, error):
    home = updating[0]
    _journal(home, raw)
    with pytest.raises(ValueError) as caught:
        engine.recover(home)
    assert error in str(caught.value)
    assert (home / "app-update.json").read_bytes() == raw


def test_journal_without_health_key_reads_as_no_ticket(updating):
    home, old, new, journal = updating
    del journal["health"]
    _journal(home, journal)
    engine.recover(home)
    assert not (home / "app-update.json").exists()
    assert intact(home / "app", old) and intact(home / ("app-stage-" + TOKEN), new)


def test_uncommitted_update_with_previous_folder_is_undone(updating):
    home, old, new, journal = updating
    _journal(home, journal)
    os.rename(home / "app", home / ("app-previous-" + TOKEN))
    os.rename(home / ("app-stage-" + TOKEN), home / "app")
    engine.write(home / "app-health.json", journal["health"])
    engine.recover(home)
    rejected = [n for n in os.listdir(home) if n.startswith("app-rejected-")]
    assert len(rejected) == 1 and intact(home / rejected[0], new)
    assert intact(home / "app", old)
    assert not (home / "app-health.json").exists()
    assert not (home / "app-update.json").exists()


def test_uncommitted_update_keeps_a_ticket_of_another_update(updating):
    home, old, new, journal = updating
    _journal(home, journal)
    other_ticket = dict(journal["health"], nonce="bb" * 16)
    engine.write(home / "app-health.json", other_ticket)
    engine.recover(home)
    assert engine.read(home / "app-health.json") == other_ticket


@pytest.mark.parametrize(
    "remove, message",
    [("app", engine.MSG_APP_MISSING), ("stage", engine.MSG_STAGE_MISSING)],
)
def test_uncommitted_update_that_cannot_be_confirmed_stops(updating, remove, message):
    home, old, new, journal = updating
    _journal(home, journal)
    os.rename(home / ("app" if remove == "app" else "app-stage-" + TOKEN), home / "moved-away")
    with pytest.raises(engine.Refusal) as caught:
        engine.recover(home)
    assert str(caught.value) == message
    assert (home / "app-update.json").exists()


def _commit(home, journal, new):
    os.rename(home / "app", home / ("app-previous-" + TOKEN))
    os.rename(home / ("app-stage-" + TOKEN), home / "app")
    engine.write(home / "active-app.json", {
        "schema": 1, "sequence": 2, "payloadSha256": new.identity, "launcherVersion": "1.0.0",
        "transactionId": TOKEN})


def test_committed_update_gets_its_ticket_again(updating):
    home, old, new, journal = updating
    _journal(home, journal)
    _commit(home, journal, new)
    engine.recover(home)
    assert engine.read(home / "app-health.json") == journal["health"]
    assert not (home / "app-update.json").exists()
    assert intact(home / "app", new) and intact(home / ("app-previous-" + TOKEN), old)


@pytest.mark.parametrize(
    "damage, message",
    [
        ("app", engine.MSG_DAMAGED_FILE + "MOD_LOCK.json"),
        ("app-manifest", engine.MSG_COMMITTED_DAMAGED),
        ("previous", engine.MSG_PREVIOUS_DAMAGED),
    ],
)
def test_committed_update_with_damage_stops(updating, release, damage, message):
    home, old, new, journal = updating
    _journal(home, journal)
    _commit(home, journal, new)
    if damage == "app":
        (home / "app" / "MOD_LOCK.json").write_bytes(b"changed")
    else:
        # Another valid release in the folder: it passes its own check but is not the one.
        other = release(7)
        folder = home / ("app" if damage == "app-manifest" else "app-previous-" + TOKEN)
        shutil.rmtree(folder)
        shutil.copytree(other.path, folder)
    with pytest.raises(engine.Refusal) as caught:
        engine.recover(home)
    assert str(caught.value) == message
    assert (home / "app-update.json").exists()
    assert not (home / "app-health.json").exists()


def test_marker_that_only_partly_matches_is_not_a_commit(updating):
    home, old, new, journal = updating
    _journal(home, journal)
    os.rename(home / "app", home / ("app-previous-" + TOKEN))
    os.rename(home / ("app-stage-" + TOKEN), home / "app")
    engine.write(home / "active-app.json", {
        "schema": 1, "sequence": 2, "payloadSha256": new.identity, "launcherVersion": "1.0.0",
        "transactionId": OTHER})
    engine.recover(home)
    assert intact(home / "app", old)
