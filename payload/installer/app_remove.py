"""Removal engine of the VOLMAR uninstaller.

Deletes, under the operation locks, exactly the files that the installed
release's manifest lists, then the manifest, the application folders that are
left empty and the active marker, and records the finished removal in the
uninstall receipt. Everything else in the home stays: untracked files in the
application folder, the player's game data and settings, the Python runtime,
logs and every state file that is not the release's own.

The removal is journalled: the uninstall journal, written before the first
deletion, keeps a copy of the manifest text, so that a removal cut short at
any point is finished by running the engine again, even after the installed
manifest itself is gone.

This copy runs from the home's uninstaller folder, and so must the shared
primitives it uses: its own folder goes first on the module path before
app_update is imported, so the app_update.py beside it wins over the one in
the application folder that is being deleted.

Usage: app_remove.py --home HOME [--apply]
Without --apply it only reports how many release files it would delete.
"""

import argparse
import hashlib
import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from app_update import (  # noqa: E402  (the module path must be set first)
    ACTIVE_MARKER,
    APP,
    MANIFEST,
    MAX_FILES,
    PROJECT,
    UNINSTALL_JOURNAL,
    UNINSTALL_RECEIPT,
    retrying,
    Refusal,
    _is_integer,
    _lstat,
    _release_path,
    _same,
    active,
    crash_point,
    operation_locks,
    read,
    recover,
    relative,
    run_command,
    safe,
    sha,
    write,
)

JOURNAL_KEYS = ("schema", "project", "sequence", "payloadSha256", "manifestText")

HOME_MISSING = "Каталог VOLMAR не найден"
BAD_JOURNAL = "Повреждён журнал удаления"
NO_MARKER = "У установки нет маркера VOLMAR; файлы не удалены"
MANIFEST_CHANGED = "Манифест изменён. Сначала восстановите лаунчер проверенным пакетом."
OTHER_INSTALLATION = "Журнал относится к другой установке"
BAD_MANIFEST_COPY = "Повреждена копия манифеста удаления"
BAD_CONTENT = "Неверный состав удаления"
UNEXPECTED_TYPE = "Непредвиденный тип файла; удаление остановлено"


def unlink(path):
    """Delete one file; one that is already gone is no error."""
    try:
        retrying(os.unlink, path)
    except (FileNotFoundError, NotADirectoryError):
        pass


def valid_journal(journal):
    return (
        isinstance(journal, dict)
        and set(journal) == set(JOURNAL_KEYS)
        and _same(journal["schema"], 1)
        and _same(journal["project"], PROJECT)
    )


def completed_receipt(path):
    receipt = read(path)
    return (
        isinstance(receipt, dict)
        and _same(receipt.get("schema"), 1)
        and receipt.get("gameDataRemoved") is False
    )


def journal_from_manifest(manifest_path, marker):
    """The journal content for a removal that starts now, from the installed
    manifest, which must still be the one the active marker names."""
    read(manifest_path)
    if sha(manifest_path) != marker["payloadSha256"]:
        raise Refusal(MANIFEST_CHANGED)
    with open(safe(manifest_path), "rb") as stream:
        text = stream.read().decode("utf-8")
    # The text is checked against payloadSha256 again below, so a manifest
    # replaced between the two reads cannot slip through.
    return {
        "schema": 1,
        "project": PROJECT,
        "sequence": marker["sequence"],
        "payloadSha256": marker["payloadSha256"],
        "manifestText": text,
    }


def manifest_files(journal):
    """The manifest's files, in its order, once its copy in the journal is
    proven to be the release that the journal names."""
    text = journal["manifestText"]
    if not isinstance(text, str):
        raise Refusal(BAD_MANIFEST_COPY)
    # surrogatepass: a lone surrogate from a JSON escape then simply fails the
    # digest comparison instead of stopping the encoder.
    digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()
    if digest != journal["payloadSha256"]:
        raise Refusal(BAD_MANIFEST_COPY)
    manifest = json.loads(text)
    sequence = journal["sequence"]
    if not (
        isinstance(manifest, dict)
        and _same(manifest.get("project"), PROJECT)
        and _same(manifest.get("schema"), 1)
        and _is_integer(sequence)
        and sequence >= 1
        and _same(manifest.get("sequence"), sequence)
        and isinstance(manifest.get("files"), dict)
        and 1 <= len(manifest["files"]) <= MAX_FILES
    ):
        raise Refusal(BAD_CONTENT)
    return list(manifest["files"])


def removal_plan(app, keys):
    """Removal targets in manifest order with the manifest last, and the
    folders that may become empty, deepest first."""
    targets = []
    folders = {(): app}
    for key in keys:
        relative(key)
        parts = tuple(key.split("/"))
        targets.append(safe(_release_path(app, key)))
        for depth in range(1, len(parts)):
            folders.setdefault(parts[:depth], os.path.join(app, *parts[:depth]))
    targets.append(safe(os.path.join(app, MANIFEST)))
    ordered = sorted(folders.items(), key=lambda item: (-len(item[0]), item[0]))
    return targets, [path for _, path in ordered]


def remove(home, apply):
    home = safe(home)
    if not os.path.isdir(home):
        raise Refusal(HOME_MISSING)
    with operation_locks(home):
        return remove_locked(home, apply)


def remove_locked(home, apply):
    recover(home)
    marker = active(home)
    app = safe(os.path.join(home, APP))
    manifest_path = safe(os.path.join(app, MANIFEST))
    journal_path = safe(os.path.join(home, UNINSTALL_JOURNAL))
    receipt_path = safe(os.path.join(home, UNINSTALL_RECEIPT))
    marker_path = safe(os.path.join(home, ACTIVE_MARKER))

    journal_exists = _lstat(journal_path) is not None
    if journal_exists:
        journal = read(journal_path)
        if not valid_journal(journal):
            raise Refusal(BAD_JOURNAL)
    else:
        if marker is None:
            if (
                _lstat(receipt_path) is not None
                and _lstat(manifest_path) is None
                and completed_receipt(receipt_path)
            ):
                return {"state": "uninstalled", "alreadyRemoved": True, "gameDataRemoved": False}
            raise Refusal(NO_MARKER)
        journal = journal_from_manifest(manifest_path, marker)

    if marker is not None and not (
        _same(marker["sequence"], journal["sequence"])
        and _same(marker["payloadSha256"], journal["payloadSha256"])
    ):
        raise Refusal(OTHER_INSTALLATION)

    targets, folders = removal_plan(app, manifest_files(journal))
    present = 0
    for target in targets:
        found = _lstat(target)
        if found is None:
            continue
        if not stat.S_ISREG(found.st_mode):
            raise Refusal(UNEXPECTED_TYPE)
        present += 1

    if not apply:
        return {"state": "preview", "managedFiles": present, "gameDataRemoved": False}

    # From here on the journal carries the removal. The crash points (armed
    # only by the test harness, see app_update.crash_point) cut it short after
    # each step, the targets numbered from 1 in the order they are deleted.
    if not journal_exists:
        write(journal_path, journal)
    crash_point("remove.after-journal")

    for number, target in enumerate(targets, 1):
        unlink(target)
        crash_point("remove.after-target.%d" % number)
    crash_point("remove.after-targets")

    # rmdir only ever takes an empty folder: whatever the manifest does not
    # list keeps its folder, and the folders above it, in place.
    for folder in folders:
        try:
            os.rmdir(folder)
        except OSError:
            pass
    crash_point("remove.after-folders")

    unlink(marker_path)
    crash_point("remove.after-marker")

    write(receipt_path, {
        "schema": 1,
        "project": PROJECT,
        "sequence": journal["sequence"],
        "payloadSha256": journal["payloadSha256"],
        "gameDataRemoved": False,
    })
    crash_point("remove.after-receipt")

    unlink(journal_path)
    return {
        "state": "uninstalled",
        "gameDataRemoved": False,
        "untrackedAppFilesRetained": os.path.exists(app),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="app_remove.py",
        description="Removes the installed VOLMAR release and keeps the player's data.",
        allow_abbrev=False,
        # The uninstaller passes only --home and --apply; anything else, a help switch
        # included, is a wrong command line and must not end with the success status.
        add_help=False,
    )
    parser.add_argument("--home", required=True, help="the installation home")
    parser.add_argument("--apply", action="store_true", help="really delete; without it, only preview")
    args = parser.parse_args(argv)
    # An empty --home would silently mean the current directory.
    if not args.home.strip():
        parser.error("--home must name a folder")
    return run_command(remove, args.home, args.apply)


if __name__ == "__main__":
    sys.exit(main())
