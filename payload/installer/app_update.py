"""VOLMAR update engine and the primitives shared by every Python piece of the chain.

Run as:  python -X utf8 app_update.py --payload <staged payload> --home <installation home>

The module holds the primitives that the rollback script, the removal engine and the game
engine import (`safe`, `read`, `write`, `lock`, `sha`, `active`, `relative`, `validate`,
`recover`) and the update engine itself (`install`). Standard library only: on a first
installation nothing else exists yet.

Errors: every refusal is a `Refusal` (a ValueError) carrying the user-facing text; the
operating system's failures stay OSError; a document without a key that is read by name
raises KeyError. The command line turns all three into one "VOLMAR: <text>" line.
"""

import argparse
import collections
import contextlib
import errno
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import stat
import sys
import time
import uuid

WINDOWS = os.name == "nt"

if WINDOWS:
    import msvcrt
else:
    import fcntl

# ---------------------------------------------------------------------------------------
# Names of the installation home.

MANIFEST = "volmar-payload.json"
PROJECT = "VOLMAR"  # the project tag of manifests, journals and receipts
APP = "app"
ACTIVE_MARKER = "active-app.json"
UPDATE_JOURNAL = "app-update.json"
HEALTH_TICKET = "app-health.json"
FAILURE_RECORD = "launcher-update-failure.json"
UNINSTALL_JOURNAL = "app-uninstall.json"
UNINSTALL_RECEIPT = "uninstall-receipt.json"
LAUNCHER_CONFIG = "launcher-config.json"
LAUNCHER_CONFIG_SOURCE = ("launcher", "launcher-config.json")
APP_LOCK = "app-operation.lock"
GAME_LOCK = "game-operation.lock"
STAGE_PREFIX = "app-stage-"
PREVIOUS_PREFIX = "app-previous-"
REJECTED_PREFIX = "app-rejected-"
FAILED_PREFIX = "app-failed-"
TEMPORARY_INFIX = ".new-"

# ---------------------------------------------------------------------------------------
# Release rules.

TOP = (
    "Install-Player.ps1",
    "launcher",
    "installer",
    "bootstrap",
    "vendor",
    "client",
    "RUNTIME_LOCK.json",
    "MOD_LOCK.json",
    "PYTHON_LOCK.json",
    "LICENSE.txt",
    "README_PLAYER_RU.txt",
)
REQUIRED = (
    "launcher/PlayerLauncher.ps1",
    "launcher/VOLMAR-Launcher.exe",
    "installer/client_engine.py",
    "MOD_LOCK.json",
    "RUNTIME_LOCK.json",
)
SECRET_SUFFIXES = (".local.json", ".key", ".pfx", ".p12")
PEM_SUFFIX = ".pem"
PUBLIC_PEM_SUFFIX = "/release-public.pem"
RESERVED_NAMES = frozenset(
    ["CON", "PRN", "AUX", "NUL"]
    + ["COM%d" % n for n in range(1, 10)]
    + ["LPT%d" % n for n in range(1, 10)]
)

MAX_FILES = 10000
MAX_SIZE = 2147483648  # one file and the whole release
SPACE_RESERVE = 134217728  # room for the previous folder's metadata, logs and caches
DOCUMENT_LIMIT = 2097152
CHUNK = 1048576  # files are streamed in pieces of this size, never read whole

PATH_CHARACTERS = re.compile(r"[A-Za-z0-9_./-]+")
VERSION_FORM = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+(?:-[A-Za-z0-9.-]+)?")
DIGEST_FORM = re.compile(r"[a-f0-9]{64}")
TOKEN_FORM = re.compile(r"[a-f0-9]{32}")
PREVIOUS_FORM = re.compile(r"app-previous-([a-f0-9]{32})")
STAGE_FORM = re.compile(r"app-stage-([a-f0-9]{32})")

JOURNAL_KEYS = ("previous", "staged", "sequence", "payloadSha256", "hadApp", "health")
TICKET_KEYS = ("schema", "nonce", "sequence", "payloadSha256", "previous", "before")

# ---------------------------------------------------------------------------------------
# Messages.

MSG_LINK = "Ссылка или junction в каталоге установки"
MSG_DOCUMENT = "Отсутствует или повреждён документ установки"
MSG_BUSY = "VOLMAR уже выполняет операцию или игра ещё запущена"
MSG_PATH_CHARACTERS = "Недопустимый путь пакета"
MSG_PATH_OUTSIDE = "Путь выходит за состав лаунчера"
MSG_SECRET = "Секретный файл в пакете"
MSG_SCHEMA = "Неверная схема пакета"
MSG_VERSION = "Неверная версия лаунчера"
MSG_FILE_COUNT = "Пустой или слишком большой пакет"
MSG_DUPLICATE = "Повтор пути пакета"
MSG_CHECKSUMS = "Неверные контрольные суммы"
MSG_TOO_LARGE = "Слишком большой пакет"
MSG_DAMAGED_FILE = "Повреждён файл пакета: "
MSG_INCOMPLETE = "Неполный пакет лаунчера"
MSG_RECEIPT = "Повреждена квитанция удаления VOLMAR; каталог app не изменён"
MSG_JOURNAL = "Повреждён журнал восстановления"
MSG_JOURNAL_TICKET = "Повреждены данные восстановления интерфейса"
MSG_JOURNAL_TOKENS = "Несогласованный журнал восстановления"
MSG_COMMITTED_DAMAGED = (
    "Подтверждённый пакет повреждён; требуется восстановление из проверенного установщика"
)
MSG_PREVIOUS_DAMAGED = "Предыдущий пакет восстановления повреждён"
MSG_APP_MISSING = "Предыдущая установка отсутствует; автоматическое восстановление остановлено"
MSG_STAGE_MISSING = "Нельзя подтвердить предыдущую установку"
MSG_PAYLOAD_IN_HOME = "Пакет обновления должен находиться вне установленного VOLMAR"
MSG_UNINSTALL_PENDING = "Завершите прерванное удаление VOLMAR перед установкой"
MSG_OWNERLESS = (
    "У каталога app нет маркера VOLMAR или квитанции завершённого удаления; каталог не изменён"
)
MSG_DOWNGRADE = "Откат номера выпуска запрещён"
MSG_CONTENT_CHANGED = "Содержимое существующего номера выпуска изменено"
MSG_NO_SPACE = "Недостаточно места для staging и отката"

FAILURE_PREFIX = "VOLMAR: "


class Refusal(ValueError):
    """A rule of the chain refused the operation; the text is shown to the user as is."""


# ---------------------------------------------------------------------------------------
# Crash injection.

CRASH_POINT_VARIABLE = "VOLMAR_TEST_CRASH_AT"
CRASH_SEAL_VARIABLE = "VOLMAR_TEST_CRASH_SEAL"
CRASH_SEAL_LIFETIME = 600


def crash_seal(point, deadline):
    """The seal that arms `point` until the Unix time `deadline` (see crash_point)."""
    text = "volmar-crash-seal\0%s\0%d" % (point, deadline)
    return "%d:%s" % (deadline, hashlib.sha256(text.encode("utf-8")).hexdigest())


def crash_point(point):
    """Kill this process on the spot when a crash test has armed `point`.

    The engines call this at the named points of their transactions (for example
    "install.after-journal" or "write.active-app.json") so that the test suite can prove
    what the next run makes of a crash exactly there.

    Arming needs two environment variables that agree with each other:
    VOLMAR_TEST_CRASH_AT names the point, and VOLMAR_TEST_CRASH_SEAL carries
    "<deadline>:<sha256>", where the digest covers the point's name and the deadline
    (`crash_seal`) and the deadline lies in the future but at most ten minutes ahead.
    A real installation cannot trip this by accident: nothing in the chain sets either
    variable, a stray or mistyped value never matches the digest, and a pair exported by
    hand into a shell goes stale within ten minutes. Everything else is a no-op.

    The kill is abrupt on purpose: no finally blocks, no flushing, locks dropped by the
    operating system, just as a power cut or a killed process would leave things.
    """
    if os.environ.get(CRASH_POINT_VARIABLE) != point:
        return
    seal = os.environ.get(CRASH_SEAL_VARIABLE, "")
    deadline_text = seal.partition(":")[0]
    if not deadline_text.isdigit() or len(deadline_text) > 12:
        return
    deadline = int(deadline_text)
    now = time.time()
    if not now < deadline <= now + CRASH_SEAL_LIFETIME:
        return
    if not hmac.compare_digest(seal.encode("utf-8"), crash_seal(point, deadline).encode("utf-8")):
        return
    if WINDOWS:
        os._exit(86)
    os.kill(os.getpid(), signal.SIGKILL)


# ---------------------------------------------------------------------------------------
# Low-level file helpers.

_READ_FLAGS = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0)
_CREATE_FLAGS = (
    os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0)
)
_LOCK_FLAGS = (
    os.O_RDWR | os.O_APPEND | os.O_CREAT | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0)
)


def _is_link(st):
    # lstat shows Windows junctions and other reparse points through their attribute bit.
    return stat.S_ISLNK(st.st_mode) or bool(
        getattr(st, "st_file_attributes", 0) & stat.FILE_ATTRIBUTE_REPARSE_POINT
    )


def _lstat(path):
    """lstat, or None when the entry does not exist."""
    try:
        return os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None


def _exists(path):
    return _lstat(path) is not None


def _is_folder(path):
    st = _lstat(path)
    return st is not None and stat.S_ISDIR(st.st_mode)


def _is_file(path):
    st = _lstat(path)
    return st is not None and stat.S_ISREG(st.st_mode)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def _sync_folder(path):
    """Make a rename in `path` durable. Windows has no such call and NTFS journals renames."""
    if WINDOWS:
        return
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


# Real-time scanners open a file for a moment right after it was written and closed. On
# Windows a rename, replacement or deletion of that file (or of a folder that holds it)
# meanwhile fails with access denied (5), a sharing violation (32) or a lock violation
# (33); those are tried again with growing pauses for a few seconds, then fail as before.
# No other system does this, and nothing else is retried.
TRANSIENT_WINERRORS = frozenset({5, 32, 33})
RETRY_FIRST_PAUSE = 0.01
RETRY_LONGEST_PAUSE = 0.5
RETRY_BUDGET = 5.0
_pause = time.sleep


def _transient(error):
    return WINDOWS and getattr(error, "winerror", None) in TRANSIENT_WINERRORS


def retrying(operation, *arguments):
    """`operation(*arguments)`, run again while it fails with an error that a scan causes."""
    pause = RETRY_FIRST_PAUSE
    spent = 0.0
    while True:
        try:
            return operation(*arguments)
        except OSError as error:
            if not _transient(error) or spent + pause > RETRY_BUDGET:
                raise
        _pause(pause)
        spent += pause
        pause = min(pause * 2, RETRY_LONGEST_PAUSE)


def unlink(path):
    retrying(os.unlink, path)


def _rename(source, target):
    retrying(os.rename, source, target)
    _sync_folder(os.path.dirname(target))


def _digest_open_file(fd):
    digest = hashlib.sha256()
    while True:
        chunk = os.read(fd, CHUNK)
        if not chunk:
            return digest.hexdigest()
        digest.update(chunk)


def _fresh_id():
    return uuid.uuid4().hex


# ---------------------------------------------------------------------------------------
# Shared primitives.


def _absolute(path):
    path = os.fspath(path)
    if not os.path.isabs(path):
        path = os.path.join(os.getcwd(), path)
    if WINDOWS and not os.path.splitdrive(path)[0]:
        # "\foo" is rooted but not absolute on Windows; give it the current drive.
        path = os.path.join(os.path.splitdrive(os.getcwd())[0], path)
    return path


def safe(path):
    """Link check: refuse a path when it or any ancestor is a link, junction or reparse point.

    The path is made absolute without folding "." or ".." and without resolving anything,
    so a link that a ".." would step back out of is still seen. Missing entries pass.
    """
    path = _absolute(path)
    current = path
    while True:
        st = _lstat(current)
        if st is not None and _is_link(st):
            raise Refusal(MSG_LINK)
        parent = os.path.dirname(current)
        if parent == current:
            return path
        current = parent


def _read_document_bytes(path):
    st = _lstat(path)
    if st is None or not stat.S_ISREG(st.st_mode) or st.st_size > DOCUMENT_LIMIT:
        raise Refusal(MSG_DOCUMENT)
    try:
        fd = os.open(path, _READ_FLAGS)
    except (FileNotFoundError, NotADirectoryError):
        raise Refusal(MSG_DOCUMENT) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Refusal(MSG_DOCUMENT)
        parts = []
        size = 0
        while size <= DOCUMENT_LIMIT:
            chunk = os.read(fd, DOCUMENT_LIMIT + 1 - size)
            if not chunk:
                break
            parts.append(chunk)
            size += len(chunk)
    finally:
        os.close(fd)
    if size > DOCUMENT_LIMIT:
        raise Refusal(MSG_DOCUMENT)
    return b"".join(parts)


def _reject_constant(name):
    raise ValueError("invalid JSON value: " + name)


def _decode(data):
    # Strict UTF-8; a byte-order mark survives decoding as U+FEFF and the parser refuses it.
    text = data.decode("utf-8")
    try:
        return json.loads(text, parse_constant=_reject_constant)
    except RecursionError:
        raise ValueError("JSON document nested too deeply") from None


def read(path):
    """Guarded JSON read: link check, regular file of at most 2 MiB, strict UTF-8, JSON."""
    return _decode(_read_document_bytes(safe(path)))


def _serialise(value):
    text = json.dumps(value, ensure_ascii=False, indent=2, allow_nan=False)
    return text.replace("\n", "\r\n").encode("utf-8")


def write(path, value):
    """Atomic JSON write through an exclusive temporary sibling `<name>.new-<id>`."""
    path = safe(path)
    data = _serialise(value)
    temporary = path + TEMPORARY_INFIX + _fresh_id()
    fd = os.open(temporary, _CREATE_FLAGS, 0o666)
    replaced = False
    try:
        try:
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        crash_point("write." + os.path.basename(path))
        retrying(os.replace, temporary, path)
        replaced = True
        _sync_folder(os.path.dirname(path))
    finally:
        if not replaced:
            # The temporary must not outlive a failed write; if even this fails, the stray
            # file is harmless because nothing reads "<name>.new-<id>".
            try:
                unlink(temporary)
            except OSError:
                pass


def _busy(error):
    codes = {errno.EACCES, errno.EAGAIN}
    if WINDOWS:
        codes.add(getattr(errno, "EDEADLOCK", errno.EDEADLK))
    return error.errno in codes


def _lock_byte(fd):
    if WINDOWS:
        msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
    else:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0, os.SEEK_SET)


def _unlock_byte(fd):
    if WINDOWS:
        msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)
    else:
        fcntl.lockf(fd, fcntl.LOCK_UN, 1, 0, os.SEEK_SET)


@contextlib.contextmanager
def lock(path):
    """Hold the one-byte lock at offset 0 of a lock file, without waiting.

    On POSIX the fcntl lock belongs to the process, so a second take of the same file in
    the same process is not refused; the chain never does that, and the tests use a real
    second process.
    """
    path = safe(path)
    fd = os.open(path, _LOCK_FLAGS, 0o666)
    try:
        if os.fstat(fd).st_size == 0:
            _write_all(fd, b"0")
        os.lseek(fd, 0, os.SEEK_SET)
        try:
            _lock_byte(fd)
        except OSError as error:
            if _busy(error):
                raise Refusal(MSG_BUSY) from None
            raise
    except BaseException:
        os.close(fd)
        raise
    try:
        yield path
    finally:
        # Closing the file drops the lock anyway; a failing unlock must not turn a finished
        # operation into a failed one.
        try:
            os.lseek(fd, 0, os.SEEK_SET)
            _unlock_byte(fd)
        except OSError:
            pass
        try:
            os.close(fd)
        except OSError:
            pass


@contextlib.contextmanager
def operation_locks(home):
    """The nested pair, `app-operation.lock` then `game-operation.lock`, released in reverse."""
    with lock(os.path.join(home, APP_LOCK)):
        with lock(os.path.join(home, GAME_LOCK)):
            yield


def sha(path):
    """SHA-256 of a whole file as 64 lowercase hexadecimal characters, streamed."""
    fd = os.open(os.fspath(path), _READ_FLAGS)
    try:
        return _digest_open_file(fd)
    finally:
        os.close(fd)


def active(home):
    """The active marker, or None when `active-app.json` does not exist."""
    path = safe(os.path.join(home, ACTIVE_MARKER))
    if not _exists(path):
        return None
    marker = read(path)
    if not isinstance(marker, dict):
        raise Refusal(MSG_DOCUMENT)
    return marker


# ---------------------------------------------------------------------------------------
# Release checks.


def _is_integer(value):
    return type(value) is int  # bool is an int subclass and must not count


def _same(a, b):
    return type(a) is type(b) and a == b


def relative(key):
    """Release path check of one manifest key; gives the key back unchanged."""
    if not isinstance(key, str) or not PATH_CHARACTERS.fullmatch(key):
        raise Refusal(MSG_PATH_CHARACTERS)
    parts = key.split("/")
    if parts[0] not in TOP:
        raise Refusal(MSG_PATH_OUTSIDE)
    for part in parts:
        if part in ("", ".", "..") or part.endswith("."):
            raise Refusal(MSG_PATH_OUTSIDE)
        if part.split(".", 1)[0].upper() in RESERVED_NAMES:
            raise Refusal(MSG_PATH_OUTSIDE)
    if key.endswith(SECRET_SUFFIXES) or (
        key.endswith(PEM_SUFFIX) and not key.endswith(PUBLIC_PEM_SUFFIX)
    ):
        raise Refusal(MSG_SECRET)
    return key


def _release_path(folder, key):
    return os.path.join(folder, *key.split("/"))


def _file_matches(path, size, digest):
    """Whether `path` is a regular file of `size` bytes with SHA-256 `digest`.

    Type and size are taken from the open handle, so what is hashed is what was checked.
    Other access failures (a file held open by another program) stay OSError.
    """
    if not _is_file(path):
        return False  # also keeps Windows from reporting a folder as "access denied"
    try:
        fd = os.open(path, _READ_FLAGS)
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        return False
    except OSError as error:
        if error.errno == errno.ELOOP:
            return False
        raise
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size != size:
            return False
        return hmac.compare_digest(_digest_open_file(fd), digest)
    finally:
        os.close(fd)


def _check_manifest(manifest):
    """Header and form checks of a manifest; gives the total size of its files."""
    if not isinstance(manifest, dict):
        raise Refusal(MSG_SCHEMA)
    sequence = manifest.get("sequence")
    if (
        not _same(manifest.get("schema"), 1)
        or not _same(manifest.get("project"), PROJECT)
        or not _is_integer(sequence)
        or sequence < 1
    ):
        raise Refusal(MSG_SCHEMA)
    version = manifest.get("launcherVersion", "")
    if not isinstance(version, str) or not VERSION_FORM.fullmatch(version):
        raise Refusal(MSG_VERSION)
    files = manifest.get("files")
    if not isinstance(files, dict) or not 1 <= len(files) <= MAX_FILES:
        raise Refusal(MSG_FILE_COUNT)


_Checked = collections.namedtuple("_Checked", "manifest identity total data")


def _validate(folder):
    """`validate`, also giving the release identity of exactly the manifest bytes checked."""
    folder = safe(folder)
    data = _read_document_bytes(safe(os.path.join(folder, MANIFEST)))
    manifest = _decode(data)
    _check_manifest(manifest)
    seen = set()
    total = 0
    for key, spec in manifest["files"].items():
        relative(key)
        folded = key.casefold()
        if folded in seen:
            raise Refusal(MSG_DUPLICATE)
        seen.add(folded)
        path = safe(_release_path(folder, key))
        if not isinstance(spec, dict):
            raise Refusal(MSG_CHECKSUMS)
        size = spec.get("size")
        digest = spec.get("sha256", "")
        if (
            not _is_integer(size)
            or not 0 <= size <= MAX_SIZE
            or not isinstance(digest, str)
            or not DIGEST_FORM.fullmatch(digest)
        ):
            raise Refusal(MSG_CHECKSUMS)
        total += size
        if total > MAX_SIZE:
            raise Refusal(MSG_TOO_LARGE)
        if not _file_matches(path, size, digest):
            raise Refusal(MSG_DAMAGED_FILE + key)
    for key in REQUIRED:
        if key not in manifest["files"]:
            raise Refusal(MSG_INCOMPLETE)
    return _Checked(manifest, hashlib.sha256(data).hexdigest(), total, data)


def validate(folder):
    """Release check of a folder against its own manifest; gives the manifest."""
    return _validate(folder).manifest


def completed_uninstall(home):
    """True for a valid uninstall receipt, False for none; an invalid one is refused."""
    path = safe(os.path.join(home, UNINSTALL_RECEIPT))
    if not _is_file(path):
        return False
    receipt = read(path)
    if (
        not isinstance(receipt, dict)
        or not _same(receipt.get("schema"), 1)
        or ("project" in receipt and not _same(receipt["project"], PROJECT))
        or receipt.get("gameDataRemoved", None) is not False
        or not _is_integer(receipt.get("sequence"))
        or receipt["sequence"] < 1
        or not isinstance(receipt.get("payloadSha256"), str)
        or not re.fullmatch(r"[0-9a-f]{64}", receipt["payloadSha256"])
    ):
        raise Refusal(MSG_RECEIPT)
    return True


# ---------------------------------------------------------------------------------------
# Recovery.


def _check_journal(journal):
    if not isinstance(journal, dict):
        raise Refusal(MSG_JOURNAL)
    keys = set(journal)
    if keys != set(JOURNAL_KEYS) and keys != set(JOURNAL_KEYS[:5]):
        raise Refusal(MSG_JOURNAL)
    if not isinstance(journal["hadApp"], bool):
        raise Refusal(MSG_JOURNAL)
    previous = journal["previous"]
    staged = journal["staged"]
    if not isinstance(previous, str) or not PREVIOUS_FORM.fullmatch(previous):
        raise Refusal(MSG_JOURNAL)
    if not isinstance(staged, str) or not STAGE_FORM.fullmatch(staged):
        raise Refusal(MSG_JOURNAL)
    ticket = journal.get("health")
    if ticket is not None:
        if (
            not isinstance(ticket, dict)
            or set(ticket) != set(TICKET_KEYS)
            or not _same(ticket["schema"], 1)
            or not isinstance(ticket["nonce"], str)
            or not TOKEN_FORM.fullmatch(ticket["nonce"])
            or not _same(ticket["sequence"], journal["sequence"])
            or not _same(ticket["payloadSha256"], journal["payloadSha256"])
            or not _same(ticket["previous"], previous)
            or not isinstance(ticket["before"], dict)
        ):
            raise Refusal(MSG_JOURNAL_TICKET)
    return ticket


def recover(home):
    """Finish or undo an interrupted update. The caller holds the operation locks."""
    home = safe(home)
    journal_path = safe(os.path.join(home, UPDATE_JOURNAL))
    if not _exists(journal_path):
        return
    journal = read(journal_path)
    ticket = _check_journal(journal)
    app = safe(os.path.join(home, APP))
    previous = safe(os.path.join(home, journal["previous"]))
    staged = safe(os.path.join(home, journal["staged"]))
    marker = active(home)
    token = PREVIOUS_FORM.fullmatch(journal["previous"]).group(1)
    if token != STAGE_FORM.fullmatch(journal["staged"]).group(1):
        raise Refusal(MSG_JOURNAL_TOKENS)
    committed = (
        marker is not None
        and _same(marker.get("transactionId"), token)
        and _same(marker.get("sequence"), journal["sequence"])
        and _same(marker.get("payloadSha256"), journal["payloadSha256"])
    )
    health_path = safe(os.path.join(home, HEALTH_TICKET))
    # The new release is moved aside under this transaction's own token, so that a recovery
    # cut short after putting the previous folder back can tell, when it runs again, that
    # the stage folder is missing because the release went through `app` into this folder.
    rejected = safe(os.path.join(home, REJECTED_PREFIX + token))
    if _exists(rejected):
        rejected = safe(os.path.join(home, REJECTED_PREFIX + _fresh_id()))
    if committed:
        if _validate(app).identity != journal["payloadSha256"]:
            raise Refusal(MSG_COMMITTED_DAMAGED)
        if ticket is not None:
            if _validate(previous).identity != ticket["before"]["payloadSha256"]:
                raise Refusal(MSG_PREVIOUS_DAMAGED)
            write(health_path, ticket)
            crash_point("recover.after-ticket")
    else:
        if _exists(previous):
            if _exists(app):
                _rename(app, rejected)
                crash_point("recover.after-reject")
            _rename(previous, app)
            crash_point("recover.after-restore")
        elif journal["hadApp"]:
            if not _exists(app):
                raise Refusal(MSG_APP_MISSING)
            if not _exists(staged) and not _exists(
                safe(os.path.join(home, REJECTED_PREFIX + token))
            ):
                raise Refusal(MSG_STAGE_MISSING)
        elif _exists(app):
            _rename(app, rejected)
            crash_point("recover.after-reject")
        if ticket is not None and _exists(health_path):
            published = read(health_path)
            if isinstance(published, dict) and _same(published.get("nonce"), ticket["nonce"]):
                unlink(health_path)
                crash_point("recover.after-ticket-delete")
    unlink(journal_path)
    _sync_folder(home)


# ---------------------------------------------------------------------------------------
# Installation.


def _free_space(path):
    return shutil.disk_usage(path).free


def _inside(path, folder):
    # Both paths passed the link check, so folding "." and ".." textually gives the real place.
    path = os.path.normpath(path).casefold()
    folder = os.path.normpath(folder).casefold()
    if path == folder:
        return True
    return path.startswith(folder.rstrip("\\/") + os.sep) or (
        WINDOWS and path.startswith(folder.rstrip("\\/") + "/")
    )


def _marker_release(marker):
    sequence = marker["sequence"]
    identity = marker["payloadSha256"]
    if not _is_integer(sequence):
        raise Refusal(MSG_DOCUMENT)
    return sequence, identity


def _stage_release(payload, stage, manifest, manifest_bytes):
    os.mkdir(stage)
    made = set()
    for key in manifest["files"]:
        parts = key.split("/")
        for depth in range(1, len(parts)):
            folder = os.path.join(stage, *parts[:depth])
            if folder not in made:
                if not _is_folder(folder):
                    os.mkdir(folder)
                made.add(folder)
        _copy_file(safe(_release_path(payload, key)), os.path.join(stage, *parts))
    # The manifest goes in as the very bytes that were validated: they are the identity.
    fd = os.open(os.path.join(stage, MANIFEST), _CREATE_FLAGS, 0o666)
    try:
        _write_all(fd, manifest_bytes)
        os.fsync(fd)
    finally:
        os.close(fd)


def _copy_file(source, target):
    # Staged files are forced to disk before the journal exists, so that a power cut after
    # the commit cannot leave a committed release with empty files.
    source_fd = os.open(source, _READ_FLAGS)
    try:
        target_fd = os.open(target, _CREATE_FLAGS, 0o666)
        try:
            while True:
                chunk = os.read(source_fd, CHUNK)
                if not chunk:
                    break
                _write_all(target_fd, chunk)
            os.fsync(target_fd)
        finally:
            os.close(target_fd)
    finally:
        os.close(source_fd)


def _seed_launcher_config(home, app, payload):
    target = safe(os.path.join(home, LAUNCHER_CONFIG))
    if _exists(target):
        return
    origin = app if _exists(app) else payload
    source = safe(os.path.join(origin, *LAUNCHER_CONFIG_SOURCE))
    if _is_file(source):
        write(target, read(source))


def _switch(home, app, stage, previous, had_app, identity, ticket, marker, journal_path):
    if had_app:
        _rename(app, previous)
        crash_point("install.after-app-renamed")
    _rename(stage, app)
    crash_point("install.after-stage-renamed")
    if _validate(app).identity != identity:
        raise Refusal(MSG_DAMAGED_FILE + MANIFEST)
    crash_point("install.after-validate")
    if ticket is not None:
        write(safe(os.path.join(home, HEALTH_TICKET)), ticket)
        crash_point("install.after-ticket")
    write(safe(os.path.join(home, ACTIVE_MARKER)), marker)
    crash_point("install.after-marker")
    unlink(journal_path)
    _sync_folder(home)
    crash_point("install.after-journal-delete")


def install(payload, home):
    """Install the release in the payload folder into the home; gives the result object."""
    payload = safe(payload)
    home = safe(home)
    release = _validate(payload)
    manifest, identity = release.manifest, release.identity
    if _inside(payload, home):
        raise Refusal(MSG_PAYLOAD_IN_HOME)
    os.makedirs(home, exist_ok=True)
    with operation_locks(home):
        # Every fixed entry that this run may touch passes the link check now, so that a
        # link refuses the run before anything is staged, switched or committed.
        for name in (UPDATE_JOURNAL, ACTIVE_MARKER, HEALTH_TICKET, UNINSTALL_RECEIPT,
                     LAUNCHER_CONFIG, APP):
            safe(os.path.join(home, name))
        if _exists(safe(os.path.join(home, UNINSTALL_JOURNAL))):
            raise Refusal(MSG_UNINSTALL_PENDING)
        recover(home)
        current = active(home)
        app = safe(os.path.join(home, APP))
        sequence = manifest["sequence"]
        if _exists(app) and current is None and not completed_uninstall(home):
            raise Refusal(MSG_OWNERLESS)
        if current is not None:
            current_sequence, current_identity = _marker_release(current)
            if sequence < current_sequence:
                raise Refusal(MSG_DOWNGRADE)
            if sequence == current_sequence and identity != current_identity:
                raise Refusal(MSG_CONTENT_CHANGED)
            if sequence == current_sequence and _exists(app):
                try:
                    intact = _validate(app).identity == identity
                except (ValueError, OSError):
                    intact = False  # damaged: installed again over it below
                if intact:
                    return {"state": "verified", "sequence": current_sequence}
        if release.total + SPACE_RESERVE > _free_space(home):
            raise Refusal(MSG_NO_SPACE)
        token = _fresh_id()
        stage = safe(os.path.join(home, STAGE_PREFIX + token))
        previous_name = PREVIOUS_PREFIX + token
        previous = safe(os.path.join(home, previous_name))
        _stage_release(payload, stage, manifest, release.data)
        if _validate(stage).identity != identity:
            raise Refusal(MSG_DAMAGED_FILE + MANIFEST)
        crash_point("install.after-stage")
        _seed_launcher_config(home, app, payload)
        ticket = None
        if current is not None and _exists(app):
            try:
                intact = _validate(app).identity == current["payloadSha256"]
            except (ValueError, OSError):
                intact = False  # a damaged release is no rollback target
            if intact:
                ticket = {
                    "schema": 1,
                    "nonce": _fresh_id(),
                    "sequence": sequence,
                    "payloadSha256": identity,
                    "previous": previous_name,
                    "before": current,
                }
        had_app = _exists(app)
        journal_path = safe(os.path.join(home, UPDATE_JOURNAL))
        write(
            journal_path,
            {
                "previous": previous_name,
                "staged": STAGE_PREFIX + token,
                "sequence": sequence,
                "payloadSha256": identity,
                "hadApp": had_app,
                "health": ticket,
            },
        )
        crash_point("install.after-journal")
        marker = {
            "schema": 1,
            "sequence": sequence,
            "payloadSha256": identity,
            "launcherVersion": manifest.get("launcherVersion", ""),
            "transactionId": token,
        }
        try:
            _switch(home, app, stage, previous, had_app, identity, ticket, marker, journal_path)
        except Exception:
            # Put the home back (or finish the commit) while the locks are still held; a
            # refusal of this recovery replaces the original failure.
            recover(home)
            raise
        receipt = safe(os.path.join(home, UNINSTALL_RECEIPT))
        if _exists(receipt):
            unlink(receipt)
        return {
            "state": "installed",
            "sequence": sequence,
            "previous": previous_name if _exists(previous) else None,
        }


# ---------------------------------------------------------------------------------------
# Command line.


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        sys.stderr.write("%s: error: %s\n" % (self.prog, message))
        raise SystemExit(2)


def _streams_utf8():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="backslashreplace")
        except (AttributeError, ValueError):
            pass


def fail(error):
    """Print the failure line for an error of one of the engine's kinds."""
    sys.stderr.write(FAILURE_PREFIX + str(error) + "\n")
    sys.stderr.flush()


def run_command(operation, *arguments):
    """Run an engine's operation for its command line: the result as one JSON line on
    standard output and exit status 0, or the failure line and exit status 1."""
    try:
        result = operation(*arguments)
    except (ValueError, OSError, KeyError) as error:
        fail(error)
        return 1
    sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    return 0


def main(argv=None):
    _streams_utf8()
    parser = _Parser(prog="app_update.py", add_help=False, allow_abbrev=False)
    parser.add_argument("--payload", required=True)
    parser.add_argument("--home", required=True)
    arguments = parser.parse_args(argv)
    return run_command(install, arguments.payload, arguments.home)


if __name__ == "__main__":
    sys.exit(main())
