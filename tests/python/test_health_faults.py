"""File-system faults at every call of a whole rollback (harness: test_update_faults)."""

import os

import releases
from releases import install_copy, intact
from test_update_faults import small, sweep

engine = releases.load("app_update")
health = releases.load("app_health")


def test_a_fault_at_every_file_system_call_of_rollback(tmp_path, release):
    old, new = small(release, 1), small(release, 2)
    template = tmp_path / "template"
    marker = install_copy(template, old)
    engine.install(str(new.path), str(template))
    ticket = engine.read(template / "app-health.json")

    def rolled_back(home):
        return (
            engine.read(home / "active-app.json") == marker
            and intact(home / "app", old)
            and not (home / "app-health.json").exists()
            and engine.read(home / "launcher-update-failure.json")["payloadSha256"] == new.identity
        )

    def check(home, fail_at, status, out, err):
        where = "fault %d" % fail_at
        assert status in (0, 1), where
        names = os.listdir(home)
        assert any(intact(home / n, old) for n in names if n.startswith("app")), where
        assert any(intact(home / n, new) for n in names if n.startswith("app")), where
        if status == 0:
            assert out == '{"state": "rolled-back", "sequence": 1}\n', where
            assert rolled_back(home), where
            return
        assert out == "" and err.count("\n") == 1 and not err.startswith("VOLMAR: "), (where, err)
        active = engine.read(home / "active-app.json")
        if active == marker:
            assert intact(home / "app", old), where  # the earlier release is active again
        else:
            # Nothing happened yet: the unproven release is still active with its ticket.
            assert active["payloadSha256"] == new.identity, where
            assert intact(home / "app", new), where
            assert engine.read(home / "app-health.json") == ticket, where
            assert intact(home / ticket["previous"], old), where
        status, out, err, _ = run_rollback(home)
        assert status == 0, (where, err)
        assert rolled_back(home), where

    def run_rollback(home):
        from test_update_faults import run_main
        return run_main(health.main, ["--home", home, "--rollback"])

    total = sweep(template, tmp_path / "work", health.main,
                  lambda home: ["--home", home, "--rollback"], check)
    print("rollback: %d fault points tried" % total)
    assert total > 50
