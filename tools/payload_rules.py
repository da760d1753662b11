"""Every rule that a payload must meet before the build packs it.

The setup program, the update engine and the installation scripts each refuse a
payload that breaks one of their rules, but only on the player's machine. The
build checks all of them first, so that a release that the chain would reject is
never produced: the entry-name rules of the setup program, the update engine's
release path rules, the setup program's archive limits, the entries that each
reader needs, and the text encodings that Windows PowerShell 5.1 and the Python
pieces rely on.

`check_entries` takes the final list of (name, bytes) without the manifest and
raises PayloadError naming the first problem; `check_manifest_size` and
`check_archive_size` cover the two limits that exist only once the manifest and
the archive are made.
"""
import importlib.util
import json
import os
import re
import sys


def _load_update_engine():
    """The update engine as the payload ships it, so that the build checks a release
    with the engine's own definitions and can never disagree with it."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "payload", "installer", "app_update.py")
    spec = importlib.util.spec_from_file_location("volmar_payload_app_update", path)
    module = importlib.util.module_from_spec(spec)
    # No byte-code cache next to the payload's sources.
    writes_bytecode = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = writes_bytecode
    return module


_engine = _load_update_engine()

MANIFEST_NAME = _engine.MANIFEST
PROJECT = _engine.PROJECT
LAUNCHER_EXE = "launcher/VOLMAR-Launcher.exe"
PUBLIC_KEY = "launcher/release-public.pem"
LAUNCHER_CONFIG = "launcher/launcher-config.json"

# The setup program's archive limits, all inclusive.
MIN_ENTRIES = 2
MAX_ENTRIES = 500  # the manifest included
MAX_ENTRY_SIZE = 83886080  # 80 MiB
MAX_TOTAL_SIZE = 262144000  # 250 MiB
MAX_ARCHIVE_SIZE = 115343360  # 110 MiB
MAX_MANIFEST_SIZE = 2097152  # 2 MiB

# The setup program's entry-name rules.
ENTRY_NAME = re.compile(r"[A-Za-z0-9_./-]+")
RESERVED_NAMES = frozenset(
    ["AUX", "CON", "NUL", "PRN"] + ["COM%d" % n for n in range(1, 10)] + ["LPT%d" % n for n in range(1, 10)]
)

# The update engine's release path rules.
TOP = _engine.TOP
VERSION_FORM = _engine.VERSION_FORM

# The entries that the setup program requires; the update engine's come from its REQUIRED.
SETUP_REQUIRED = ("launcher/PlayerLauncher.ps1", LAUNCHER_EXE, "installer/app_update.py")


def _required_by(name):
    readers = [reader for reader, names in (("the setup program", SETUP_REQUIRED), ("the update engine", _engine.REQUIRED)) if name in names]
    return " and ".join(readers)


# Entries that the readers require, each with who requires it.
READER_REQUIRED = tuple(
    (name, _required_by(name))
    for name in SETUP_REQUIRED + tuple(name for name in _engine.REQUIRED if name not in SETUP_REQUIRED)
)
# What the rest of the chain runs or copies from a release. A test payload may
# leave these out (pack_payload.py --partial); a release never does.
CHAIN_REQUIRED = (
    ("installer/Setup-Player.ps1", "the setup program"),
    ("installer/SetupWorker.ps1", "the setup script"),
    ("Install-Player.ps1", "the setup script"),
    ("installer/bootstrap-python.ps1", "the installation procedure"),
    ("installer/app_health.py", "the installation procedure"),
    ("installer/app_remove.py", "the installation procedure"),
    ("installer/Uninstall-Player.ps1", "the installation procedure"),
    ("launcher/assets/VOLMAR.ico", "the installation procedure"),
)

BOM = b"\xef\xbb\xbf"
# Text files that are read by Python, by the launcher or by people: UTF-8
# without a byte-order mark (the Python pieces refuse documents that carry one).
TEXT_SUFFIXES = (".py", ".json", ".txt", ".md", ".pem", ".cfg", ".ini", ".toml", ".properties", ".xml", ".vbs")


class PayloadError(ValueError):
    """The payload breaks a rule; the text says which and where."""


def check_name(name):
    """The setup program's entry-name rules; the text of the rule that fails, or None."""
    if not ENTRY_NAME.fullmatch(name) or name.startswith("/"):
        return "invalid entry name"
    for component in name.split("/"):
        if component in ("", ".", "..") or component.endswith("."):
            return "path traversal or unusual name"
        if component.split(".", 1)[0].upper() in RESERVED_NAMES:
            return "reserved Windows name"
    return None


# What the build says for each of the update engine's path refusals; a first
# component outside TOP is named on its own.
RELEASE_PATH_PROBLEMS = {
    _engine.MSG_PATH_CHARACTERS: "characters outside A-Z a-z 0-9 _ . / -",
    _engine.MSG_PATH_OUTSIDE: "empty, '.', '..', dot-ended or reserved Windows device name component",
    _engine.MSG_SECRET: "secret-file suffix (.local.json, .key, .pfx, .p12, or .pem other than release-public.pem)",
}


def check_release_path(name):
    """The update engine's own release path check; the text of the rule that fails, or None."""
    try:
        _engine.relative(name)
    except _engine.Refusal as refusal:
        first = name.split("/")[0]
        if str(refusal) == _engine.MSG_PATH_OUTSIDE and first not in TOP:
            return "first component %r is not one of the update engine's eleven (%s)" % (first, ", ".join(TOP))
        return RELEASE_PATH_PROBLEMS.get(str(refusal), str(refusal))
    return None


def check_version(sequence, version):
    if type(sequence) is not int or sequence < 1:
        raise PayloadError("release sequence must be an integer of at least 1, not %r" % (sequence,))
    if not isinstance(version, str) or not VERSION_FORM.fullmatch(version):
        raise PayloadError(
            "launcher version %r is not of the form 1.2.3 or 1.2.3-label (letters, digits, '.', '-')" % (version,)
        )


def check_public_key(name, data):
    """The release-signing key in the payload must be a public key, nothing else."""
    text = data.decode("ascii", errors="replace")
    if "PRIVATE KEY" in text:
        raise PayloadError("%s holds a PRIVATE key; only the public key may be shipped" % name)
    if not text.lstrip().startswith("-----BEGIN PUBLIC KEY-----") or "-----END PUBLIC KEY-----" not in text:
        raise PayloadError("%s is not a PEM public key (-----BEGIN PUBLIC KEY-----)" % name)


def check_encoding(name, data):
    """Windows PowerShell 5.1 reads a script without a byte-order mark in the ANSI code
    page, which garbles every Russian text; the Python pieces refuse a document with one."""
    if name.endswith(".ps1"):
        if not data.startswith(BOM):
            raise PayloadError("%s: PowerShell scripts must be UTF-8 with a byte-order mark" % name)
        body = data[len(BOM):]
    elif name.endswith(TEXT_SUFFIXES):
        if data.startswith(BOM):
            raise PayloadError("%s: text files other than .ps1 must not start with a byte-order mark" % name)
        body = data
    else:
        return
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as error:
        raise PayloadError("%s: not valid UTF-8 (%s)" % (name, error)) from None
    if name.endswith(".json"):
        try:
            json.loads(text)
        except ValueError as error:
            raise PayloadError("%s: not valid JSON (%s)" % (name, error)) from None


def check_entries(entries, partial=False):
    """Check the payload's files (without the manifest) against every rule.

    `entries` is a sequence of (name, bytes). `partial` drops the chain's own
    required scripts, for small test payloads; the readers' required entries and
    every other rule still hold.
    """
    names = [name for name, _ in entries]
    if len(names) + 1 < MIN_ENTRIES or len(names) + 1 > MAX_ENTRIES:
        raise PayloadError(
            "%d files and the manifest make %d archive entries; the setup program accepts %d to %d"
            % (len(names), len(names) + 1, MIN_ENTRIES, MAX_ENTRIES)
        )
    seen = {MANIFEST_NAME: MANIFEST_NAME}
    total = 0
    for name, data in entries:
        problem = check_name(name)
        if problem:
            raise PayloadError("%r: %s (setup program entry-name rules)" % (name, problem))
        problem = check_release_path(name)
        if problem:
            raise PayloadError("%r: %s (update engine path rules)" % (name, problem))
        folded = name.lower()
        if folded in seen:
            raise PayloadError("%r and %r differ only in letter case" % (seen[folded], name))
        seen[folded] = name
        if len(data) > MAX_ENTRY_SIZE:
            raise PayloadError("%r is %d bytes; one entry may hold at most %d" % (name, len(data), MAX_ENTRY_SIZE))
        total += len(data)
        if total > MAX_TOTAL_SIZE:
            raise PayloadError("the files exceed %d bytes in all (at %r)" % (MAX_TOTAL_SIZE, name))
        check_encoding(name, data)
        if name.endswith(".pem"):
            check_public_key(name, data)
    required = READER_REQUIRED if partial else READER_REQUIRED + CHAIN_REQUIRED
    present = set(names)
    for name, reader in required:
        if name not in present:
            raise PayloadError("%s is missing; %s requires it" % (name, reader))


def check_manifest_size(data):
    if not 1 <= len(data) <= MAX_MANIFEST_SIZE:
        raise PayloadError("the manifest is %d bytes; the readers accept 1 to %d" % (len(data), MAX_MANIFEST_SIZE))


def check_archive_size(data):
    if not 1 <= len(data) <= MAX_ARCHIVE_SIZE:
        raise PayloadError("the archive is %d bytes; the setup program accepts at most %d" % (len(data), MAX_ARCHIVE_SIZE))
