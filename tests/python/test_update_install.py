"""The update engine's `install`: release rules, ownership, ticket, receipt, command line."""

import json
import os
import re

import pytest

import releases
from releases import install_copy, intact, run_engine, snapshot

engine = releases.load("app_update")


def install(payload, home):
    return engine.install(str(payload), str(home))


def refused(payload, home, message):
    with pytest.raises(engine.Refusal) as caught:
        install(payload, home)
    assert str(caught.value) == message


def entries(home, prefix):
    return sorted(n for n in os.listdir(home) if n.startswith(prefix))


def test_first_installation(home, release):
    rel = release(1, launcher_version="2.0.1")
    result = install(rel.path, home)
    assert result == {"state": "installed", "sequence": 1, "previous": None}
    assert intact(home / "app", rel)
    marker_text = (home / "active-app.json").read_bytes().decode("utf-8")
    marker = json.loads(marker_text)
    assert list(marker) == ["schema", "sequence", "payloadSha256", "launcherVersion",
                            "transactionId"]
    assert marker["schema"] == 1 and marker["sequence"] == 1
    assert marker["payloadSha256"] == rel.identity
    assert marker["launcherVersion"] == "2.0.1"
    assert re.fullmatch(r"[0-9a-f]{32}", marker["transactionId"])
    assert "\r\n" in marker_text
    names = set(os.listdir(home))
    assert names == {"app", "active-app.json", "app-operation.lock", "game-operation.lock",
                     "launcher-config.json"}
    assert (home / "app-operation.lock").read_bytes() == b"0"
    assert engine.read(home / "launcher-config.json") == {
        "public_origin": "https://example.invalid", "release_key_id": "k1"}
    assert snapshot(rel.path) == snapshot(releases.make_release(
        home.parent / "again", 1, launcher_version="2.0.1").path)  # payload untouched


def test_update_over_an_intact_release_issues_the_ticket(home, release):
    old, new = release(1), release(2)
    marker = install_copy(home, old)
    result = install(new.path, home)
    previous = result["previous"]
    assert result == {"state": "installed", "sequence": 2, "previous": previous}
    assert re.fullmatch(r"app-previous-[0-9a-f]{32}", previous)
    assert intact(home / "app", new) and intact(home / previous, old)
    ticket = engine.read(home / "app-health.json")
    assert list(ticket) == ["schema", "nonce", "sequence", "payloadSha256", "previous", "before"]
    assert ticket["before"] == marker and list(ticket["before"]) == list(marker)
    assert ticket["sequence"] == 2 and ticket["payloadSha256"] == new.identity
    assert ticket["previous"] == previous and re.fullmatch(r"[0-9a-f]{32}", ticket["nonce"])
    assert engine.active(home)["transactionId"] == previous[len("app-previous-"):]
    assert not (home / "app-update.json").exists()
    assert entries(home, "app-stage-") == []


def test_same_release_again_is_verified_and_writes_nothing(home, release):
    old, new = release(1), release(2)
    install_copy(home, old)
    install(new.path, home)
    (home / "uninstall-receipt.json").write_text("left as it is")
    before = snapshot(home)
    assert install(new.path, home) == {"state": "verified", "sequence": 2}
    assert snapshot(home) == before


@pytest.mark.parametrize("damage", ["changed", "deleted", "manifest-only-listed-file-gone"])
def test_same_release_over_a_damaged_one_is_installed_again(home, release, damage):
    rel = release(3)
    install_copy(home, rel)
    target = home / "app" / "launcher" / "VOLMAR-Launcher.exe"
    if damage == "changed":
        target.write_bytes(b"quarantined")
    else:
        target.unlink()
    result = install(rel.path, home)
    assert result["state"] == "installed" and result["sequence"] == 3
    assert intact(home / "app", rel)
    assert (home / result["previous"] / "launcher").is_dir()  # the damaged release is kept
    assert not (home / "app-health.json").exists()


@pytest.mark.parametrize(
    "installed, incoming, message",
    [
        (5, 4, engine.MSG_DOWNGRADE),
        (5, "whitespace", engine.MSG_CONTENT_CHANGED),
        (5, "other-content", engine.MSG_CONTENT_CHANGED),
    ],
)
def test_release_rules_refuse_and_change_nothing(home, release, tmp_path, installed, incoming,
                                                 message):
    current = release(installed)
    install_copy(home, current)
    if incoming == "whitespace":
        payload = release(installed)
        (payload.path / releases.MANIFEST).write_bytes(payload.manifest_bytes.replace(b"\r\n", b"\n"))
    elif incoming == "other-content":
        payload = release(installed, extra={"LICENSE.txt": b"new text"})
    else:
        payload = release(incoming)
    before = snapshot(home)
    refused(payload.path, home, message)
    after = snapshot(home)
    for lock_file in ("app-operation.lock", "game-operation.lock"):
        after.pop(lock_file, None)
    assert after == before


def test_ownerless_application_folder_is_refused(home, release):
    old, new = release(1), release(2)
    install_copy(home, old)
    (home / "active-app.json").unlink()
    before = snapshot(home)
    refused(new.path, home, engine.MSG_OWNERLESS)
    assert {k: v for k, v in snapshot(home).items() if not k.endswith(".lock")} == before


RECEIPT = {"schema": 1, "project": "VOLMAR", "sequence": 1, "payloadSha256": "a" * 64,
           "gameDataRemoved": False}


@pytest.mark.parametrize(
    "change",
    [
        {"gameDataRemoved": True},
        {"gameDataRemoved": None},
        {"gameDataRemoved": 0},
        {"gameDataRemoved": "missing"},
        {"schema": 2},
        {"schema": True},
        {"project": "volmar"},
        {"sequence": 0},
        {"sequence": True},
        {"payloadSha256": "A" * 64},
        {"payloadSha256": "a" * 63},
        "array",
    ],
    ids=str,
)
def test_invalid_receipt_stops_the_installation(home, release, change):
    old, new = release(1), release(2)
    install_copy(home, old)
    (home / "active-app.json").unlink()
    if change == "array":
        receipt = [RECEIPT]
    else:
        receipt = dict(RECEIPT, **change)
        if receipt.get("gameDataRemoved") == "missing":
            del receipt["gameDataRemoved"]
    (home / "uninstall-receipt.json").write_text(json.dumps(receipt))
    before = snapshot(home)
    refused(new.path, home, engine.MSG_RECEIPT)
    assert {k: v for k, v in snapshot(home).items() if not k.endswith(".lock")} == before


@pytest.mark.parametrize("with_project", [True, False])
def test_valid_receipt_lets_the_leftover_folder_become_previous(home, release, with_project):
    old, new = release(1), release(2)
    install_copy(home, old)
    (home / "active-app.json").unlink()
    for key in old.files:
        (home / "app").joinpath(*key.split("/")).unlink()
    (home / "app" / releases.MANIFEST).unlink()
    (home / "app" / "installer" / "__pycache__").mkdir()
    (home / "app" / "installer" / "__pycache__" / "x.pyc").write_bytes(b"cache")
    receipt = dict(RECEIPT)
    if not with_project:
        del receipt["project"]
    (home / "uninstall-receipt.json").write_text(json.dumps(receipt))
    result = install(new.path, home)
    assert result["state"] == "installed"
    assert (home / result["previous"] / "installer" / "__pycache__" / "x.pyc").read_bytes() == b"cache"
    assert not (home / "uninstall-receipt.json").exists()
    assert not (home / "app-health.json").exists()
    assert intact(home / "app", new)


def test_receipt_without_a_leftover_folder_is_deleted_after_the_commit(home, release):
    rel = release(1)
    home.mkdir(parents=True)
    (home / "uninstall-receipt.json").write_text(json.dumps(RECEIPT))
    install(rel.path, home)
    assert not (home / "uninstall-receipt.json").exists()


def test_uninstall_journal_blocks_installation(home, release):
    rel = release(1)
    home.mkdir(parents=True)
    (home / "app-uninstall.json").write_text("{}")
    refused(rel.path, home, engine.MSG_UNINSTALL_PENDING)
    assert not (home / "app").exists()


@pytest.mark.parametrize("where", ["home", "below", "dotted", "upper-case"])
def test_payload_inside_the_home_is_refused_before_the_locks(home, tmp_path, where):
    if where == "home":
        payload = home
    elif where == "below":
        payload = home / "updates" / "payload"
    elif where == "dotted":
        payload = tmp_path / "home" / "x" / ".." / "VOLMAR-Tervane" / "p"
    else:
        payload = tmp_path / "home" / "VOLMAR-TERVANE" / "p"
    releases.make_release(home / "updates" / "payload" if where == "dotted" else payload, 1)
    if where == "dotted":
        (tmp_path / "home" / "x").mkdir()
        payload = tmp_path / "home" / "x" / ".." / "VOLMAR-Tervane" / "updates" / "payload"
    refused(payload, home, engine.MSG_PAYLOAD_IN_HOME)
    assert not (home / "app-operation.lock").exists()


def test_payload_beside_the_home_with_a_shared_prefix_is_accepted(home, release, tmp_path):
    rel = releases.make_release(tmp_path / "home" / "VOLMAR-Tervane-payload", 1)
    assert install(rel.path, home)["state"] == "installed"


@pytest.mark.parametrize("spare, ok", [(0, True), (-1, False)])
def test_free_space_rule(home, release, monkeypatch, spare, ok):
    rel = release(1)
    total = sum(len(d) for d in rel.files.values())
    monkeypatch.setattr(engine, "_free_space", lambda path: total + engine.SPACE_RESERVE + spare)
    if ok:
        assert install(rel.path, home)["state"] == "installed"
    else:
        refused(rel.path, home, engine.MSG_NO_SPACE)
        assert sorted(os.listdir(home)) == ["app-operation.lock", "game-operation.lock"]


def test_launcher_configuration_is_seeded_once(home, release):
    first, second, third = release(1), release(2), release(3)
    install(first.path, home)
    seeded = (home / "launcher-config.json").read_bytes()
    install(second.path, home)
    install(third.path, home)
    assert (home / "launcher-config.json").read_bytes() == seeded
    # Without a home copy, the source is the application folder when there is one.
    (home / "launcher-config.json").unlink()
    install(release(4).path, home)
    assert engine.read(home / "launcher-config.json")["release_key_id"] == "k3"


def test_failure_before_the_journal_leaves_only_a_stage_folder(home, release):
    old = release(1)
    install_copy(home, old)
    new = release(2, extra={"launcher/launcher-config.json": b"{not json"})
    (home / "app" / "launcher" / "launcher-config.json").write_bytes(b"\xef\xbb\xbf{}")
    app_before = snapshot(home / "app")
    with pytest.raises(ValueError):
        install(new.path, home)
    assert len(entries(home, "app-stage-")) == 1
    assert snapshot(home / "app") == app_before
    assert not (home / "app-update.json").exists()
    assert engine.active(home)["sequence"] == 1


@pytest.mark.parametrize(
    "marker, message",
    [
        ({"schema": 1, "payloadSha256": "a" * 64}, "'sequence'"),
        ({"schema": 1, "sequence": 1}, "'payloadSha256'"),
        ({"schema": 1, "sequence": "1", "payloadSha256": "a" * 64}, engine.MSG_DOCUMENT),
    ],
)
def test_marker_of_another_shape_is_refused(home, release, marker, message):
    rel = release(1)
    install_copy(home, rel)
    (home / "active-app.json").write_text(json.dumps(marker))
    result = run_engine("app_update.py", "--payload", rel.path, "--home", home)
    assert result.returncode == 1
    assert result.stderr == "VOLMAR: " + message + "\n"


def test_link_in_the_home_path_is_refused_before_anything(tmp_path, release):
    rel = release(1)
    (tmp_path / "real-profile").mkdir()
    os.symlink(tmp_path / "real-profile", tmp_path / "profile")
    result = run_engine("app_update.py", "--payload", rel.path,
                        "--home", tmp_path / "profile" / "VOLMAR-Tervane")
    assert (result.returncode, result.stderr) == (1, "VOLMAR: " + engine.MSG_LINK + "\n")
    assert os.listdir(tmp_path / "real-profile") == []


# ----------------------------------------------------------------------------- command line


def test_command_line_result_and_failure_lines(home, release):
    rel = release(1)
    ok = run_engine("app_update.py", "--payload", rel.path, "--home", home)
    assert (ok.returncode, ok.stderr) == (0, "")
    assert ok.stdout == '{"state": "installed", "sequence": 1, "previous": null}\n'
    again = run_engine("app_update.py", "--home", home, "--payload", rel.path)
    assert again.stdout == '{"state": "verified", "sequence": 1}\n'
    older = release(0, edit=lambda m: m.update(sequence=1, launcherVersion="9.9.9"))
    bad = run_engine("app_update.py", "--payload", older.path, "--home", home)
    assert (bad.returncode, bad.stdout) == (1, "")
    assert bad.stderr == "VOLMAR: " + engine.MSG_CONTENT_CHANGED + "\n"


@pytest.mark.parametrize(
    "arguments",
    [
        [],
        ["--payload", "P"],
        ["--home", "H"],
        ["--payload", "P", "--home", "H", "--extra"],
        ["--pay", "P", "--home", "H"],
        ["--payload", "P", "--home", "H", "positional"],
        ["-h"],
        ["--payload"],
    ],
)
def test_command_line_usage_errors(tmp_path, arguments):
    result = run_engine("app_update.py", *arguments, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage:" in result.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "entry",
    ["app", "active-app.json", "app-update.json", "app-operation.lock", "game-operation.lock",
     "uninstall-receipt.json", "app-uninstall.json", "launcher-config.json"],
)
def test_a_link_at_any_entry_of_the_home_stops_the_update_and_changes_nothing(home, release,
                                                                             tmp_path, entry):
    old, new = release(1), release(2)
    install_copy(home, old)
    (home / "app-operation.lock").write_bytes(b"0")
    (home / "game-operation.lock").write_bytes(b"0")
    (home / "launcher-config.json").write_bytes(b"{}")
    outside = tmp_path / "outside"
    if (home / entry).exists():
        os.rename(home / entry, outside)
    else:
        outside.write_bytes(b"{}")
    os.symlink(outside, home / entry)
    before = snapshot(home)
    result = run_engine("app_update.py", "--payload", new.path, "--home", home)
    assert (result.returncode, result.stderr) == (1, "VOLMAR: " + engine.MSG_LINK + "\n")
    assert snapshot(home) == before
