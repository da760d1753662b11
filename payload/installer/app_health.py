"""VOLMAR rollback script: return to the release that the health ticket keeps.

Run as:  python -X utf8 app_health.py --home <installation home> --rollback

Without --rollback the script does nothing. With it, the unproven release in `app` is moved
to a failed folder, the previous folder named by `app-health.json` becomes `app` again, the
ticket's `before` marker is restored verbatim, and the failure record names the release
that was rolled back. Every step can be repeated after a crash or a failure.

The primitives come from the app_update.py beside this script, never from a copy.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import app_update as engine  # noqa: E402  (the module path must be set first)
from app_update import (  # noqa: E402
    ACTIVE_MARKER,
    APP,
    FAILED_PREFIX,
    FAILURE_RECORD,
    HEALTH_TICKET,
    MANIFEST,
    MSG_DOCUMENT,
    PREVIOUS_FORM,
    UPDATE_JOURNAL,
    Refusal,
    _Parser,
    _same,
    crash_point,
    operation_locks,
    read,
    safe,
    sha,
    validate,
    write,
)

MSG_STALE = "Установленный выпуск изменился после проверки; откат остановлен"
MSG_BAD_FOLDER = "Неверная папка восстановления"
MSG_PREVIOUS_BROKEN = "Предыдущий лаунчер повреждён"
MSG_CURRENT_CHANGED = "Текущий лаунчер изменился перед откатом"

STATE_ROLLED_BACK = "rolled-back"


def _exists(path):
    return os.path.lexists(path)


def _require(document, *keys):
    for key in keys:
        if key not in document:
            raise KeyError(key)


def clear_matching_journal(home, ticket):
    """Delete `app-update.json` when it belongs to the update that `ticket` describes."""
    path = safe(os.path.join(home, UPDATE_JOURNAL))
    if not _exists(path):
        return
    journal = read(path)
    if not isinstance(journal, dict):
        return
    health = journal.get("health")
    if (
        isinstance(health, dict)
        and _same(journal.get("sequence"), ticket["sequence"])
        and _same(journal.get("payloadSha256"), ticket["payloadSha256"])
        and _same(journal.get("previous"), ticket["previous"])
        and _same(health.get("nonce"), ticket["nonce"])
    ):
        engine.unlink(path)


def _finish(home, ticket, health_path):
    """Steps after the earlier release is active: record, journal clean-up, ticket gone."""
    write(
        safe(os.path.join(home, FAILURE_RECORD)),
        {"sequence": ticket["sequence"], "payloadSha256": ticket["payloadSha256"]},
    )
    crash_point("rollback.after-failure-record")
    clear_matching_journal(home, ticket)
    crash_point("rollback.after-journal-cleanup")
    engine.unlink(health_path)
    return {"state": STATE_ROLLED_BACK, "sequence": ticket["before"]["sequence"]}


def _manifest_identity(folder):
    return sha(safe(os.path.join(folder, MANIFEST)))


def rollback(home):
    """Make the ticket's earlier release active again; gives the result object."""
    home = safe(home)
    with operation_locks(home):
        health_path = safe(os.path.join(home, HEALTH_TICKET))
        marker_path = safe(os.path.join(home, ACTIVE_MARKER))
        ticket = read(health_path)
        marker = read(marker_path)
        if not isinstance(ticket, dict) or not isinstance(marker, dict):
            raise Refusal(MSG_DOCUMENT)
        before = ticket["before"]
        if not isinstance(before, dict):
            raise Refusal(MSG_DOCUMENT)
        # Everything read by name is looked up now, so that a ticket without it changes nothing.
        _require(ticket, "sequence", "payloadSha256", "previous", "nonce")
        _require(before, "sequence", "payloadSha256")
        before_identity = before["payloadSha256"]
        app_path = os.path.join(home, APP)

        if not (
            _same(marker.get("sequence"), ticket["sequence"])
            and _same(marker.get("payloadSha256"), ticket["payloadSha256"])
        ):
            # An earlier rollback that stopped after restoring the marker left exactly the
            # ticket's `before` as the marker and the earlier release in `app`: finish it
            # rather than strand the ticket and lose the failure record.
            if json.dumps(marker) == json.dumps(before):
                app = safe(app_path)
                if os.path.isdir(app) and _manifest_identity(app) == before_identity:
                    validate(app)
                    return _finish(home, ticket, health_path)
            raise Refusal(MSG_STALE)

        previous_name = ticket["previous"]
        if not isinstance(previous_name, str) or not PREVIOUS_FORM.fullmatch(previous_name):
            raise Refusal(MSG_BAD_FOLDER)

        # `app` is link-checked only now: a stale ticket or a malformed folder name is
        # reported as such even when `app` is also a link.
        app = safe(app_path)
        app_identity = _manifest_identity(app) if os.path.isdir(app) else None
        if app_identity is not None and app_identity == before_identity:
            # A rollback stopped after its rename: the earlier release is already in place.
            validate(app)
            write(marker_path, before)
            crash_point("rollback.after-marker")
            return _finish(home, ticket, health_path)

        previous = safe(os.path.join(home, previous_name))
        if engine._validate(previous).identity != before_identity:
            raise Refusal(MSG_PREVIOUS_BROKEN)

        failed = safe(os.path.join(home, FAILED_PREFIX + engine._fresh_id()))
        moved_aside = False
        if _exists(app):
            if app_identity is None:
                app_identity = _manifest_identity(app)
            if app_identity != ticket["payloadSha256"]:
                raise Refusal(MSG_CURRENT_CHANGED)
            engine._rename(app, failed)
            moved_aside = True
            crash_point("rollback.after-app-renamed")
        restored = False
        try:
            engine._rename(previous, app)
            restored = True
            crash_point("rollback.after-previous-renamed")
            write(marker_path, before)
            crash_point("rollback.after-marker")
        except Exception:
            # Put the home back as it was before this run, ticket and all, so that the marker
            # and `app` keep naming the same release; a run that dies here instead is
            # finished by the next run (the earlier release already in `app`).
            if restored:
                engine._rename(app, previous)
            if moved_aside and not _exists(app):
                engine._rename(failed, app)
            raise
        return _finish(home, ticket, health_path)


def main(argv=None):
    engine._streams_utf8()
    parser = _Parser(prog="app_health.py", add_help=False, allow_abbrev=False)
    parser.add_argument("--home", required=True)
    parser.add_argument("--rollback", action="store_true")
    arguments = parser.parse_args(argv)
    if not arguments.rollback:
        return 0
    try:
        result = rollback(arguments.home)
    except (ValueError, OSError, KeyError) as error:
        sys.stderr.write(str(error) + "\n")
        sys.stderr.flush()
        return 1
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
