"""Release path rules (`relative`) and the release check (`validate`) against hostile input."""

import hashlib
import os

import pytest

import releases
from releases import DELETE, edited as _set

engine = releases.load("app_update")

OUTSIDE = engine.MSG_PATH_OUTSIDE
CHARS = engine.MSG_PATH_CHARACTERS
SECRET = engine.MSG_SECRET


@pytest.mark.parametrize(
    "key, error",
    [
        ("Install-Player.ps1", None),
        ("launcher/release-public.pem", None),
        ("client/mods/a_b-c.1.jar", None),
        ("vendor/x/CONSOLE.txt", None),
        ("client/COM0", None),
        ("README_PLAYER_RU.txt", None),
        ("volmar-payload.json", OUTSIDE),
        ("other/file.txt", OUTSIDE),
        ("launcher", None),
        ("/launcher/x", OUTSIDE),
        ("launcher//x", OUTSIDE),
        ("launcher/./x", OUTSIDE),
        ("launcher/../installer/x", OUTSIDE),
        ("launcher/x.", OUTSIDE),
        ("launcher/", OUTSIDE),
        ("launcher/CON", OUTSIDE),
        ("launcher/con.txt", OUTSIDE),
        ("launcher/Lpt9.log.gz", OUTSIDE),
        ("launcher/aux", OUTSIDE),
        ("client/com1/x", OUTSIDE),
        ("Launcher/x", OUTSIDE),
        ("launcher\\x", CHARS),
        ("launcher/x y", CHARS),
        ("launcher/ж", CHARS),
        ("launcher/x:stream", CHARS),
        ("", CHARS),
        (5, CHARS),
        (None, CHARS),
        ("launcher/settings.local.json", SECRET),
        ("launcher/sign.key", SECRET),
        ("launcher/cert.pfx", SECRET),
        ("launcher/cert.p12", SECRET),
        ("launcher/private.pem", SECRET),
        ("launcher/not-release-public.pem", SECRET),
        ("launcher/release-public.pem/x.pem", SECRET),
        ("launcher/SIGN.KEY", None),  # the suffix rules respect letter case
    ],
)
def test_relative(key, error):
    if error is None:
        assert engine.relative(key) == key
    else:
        with pytest.raises(engine.Refusal) as caught:
            engine.relative(key)
        assert str(caught.value) == error


# ----------------------------------------------------------------------------- validate


PACK = "client/data/pack.bin"


def _many_files(manifest):
    spec = manifest["files"][PACK]
    for n in range(engine.MAX_FILES):
        manifest["files"]["client/f%d" % n] = spec


def _case_duplicate(manifest):
    # Sorted after the real spelling, so the duplicate test meets it second.
    manifest["files"]["launcher/playerlauncher.ps1"] = manifest["files"]["launcher/PlayerLauncher.ps1"]


def _oversize_total(manifest):
    manifest["files"]["client/big1"] = {"sha256": "0" * 64, "size": engine.MAX_SIZE}


HOSTILE = [
    ("schema-2", _set(["schema"], 2), engine.MSG_SCHEMA),
    ("schema-true", _set(["schema"], True), engine.MSG_SCHEMA),
    ("schema-float", _set(["schema"], 1.0), engine.MSG_SCHEMA),
    ("schema-capitalised", lambda m: m.update(Schema=m.pop("schema")), engine.MSG_SCHEMA),
    ("project-case", _set(["project"], "volmar"), engine.MSG_SCHEMA),
    ("sequence-0", _set(["sequence"], 0), engine.MSG_SCHEMA),
    ("sequence-bool", _set(["sequence"], True), engine.MSG_SCHEMA),
    ("sequence-string", _set(["sequence"], "1"), engine.MSG_SCHEMA),
    ("sequence-missing", _set(["sequence"], DELETE), engine.MSG_SCHEMA),
    ("version-missing", _set(["launcherVersion"], DELETE), engine.MSG_VERSION),
    ("version-two-parts", _set(["launcherVersion"], "1.2"), engine.MSG_VERSION),
    ("version-number", _set(["launcherVersion"], 123), engine.MSG_VERSION),
    ("version-empty-suffix", _set(["launcherVersion"], "1.2.3-"), engine.MSG_VERSION),
    ("version-arabic-digits", _set(["launcherVersion"], "\u0661.2.3"), engine.MSG_VERSION),
    ("files-array", _set(["files"], []), engine.MSG_FILE_COUNT),
    ("files-empty", _set(["files"], {}), engine.MSG_FILE_COUNT),
    ("files-too-many", _many_files, engine.MSG_FILE_COUNT),
    ("traversal", _set(["files", "launcher/../../evil"], {"sha256": "0" * 64, "size": 0}),
     engine.MSG_PATH_OUTSIDE),
    ("device-name", _set(["files", "client/nul.txt"], {"sha256": "0" * 64, "size": 0}),
     engine.MSG_PATH_OUTSIDE),
    ("secret", _set(["files", "launcher/id.pem"], {"sha256": "0" * 64, "size": 0}),
     engine.MSG_SECRET),
    ("case-duplicate", _case_duplicate, engine.MSG_DUPLICATE),
    ("spec-not-object", _set(["files", PACK], [1]), engine.MSG_CHECKSUMS),
    ("size-string", _set(["files", PACK, "size"], "2056"), engine.MSG_CHECKSUMS),
    ("size-bool", _set(["files", PACK, "size"], False), engine.MSG_CHECKSUMS),
    ("size-negative", _set(["files", PACK, "size"], -1), engine.MSG_CHECKSUMS),
    ("size-over-2gib", _set(["files", PACK, "size"], engine.MAX_SIZE + 1), engine.MSG_CHECKSUMS),
    ("sha-uppercase", lambda m: m["files"][PACK].update(sha256=m["files"][PACK]["sha256"].upper()),
     engine.MSG_CHECKSUMS),
    ("sha-missing", _set(["files", PACK, "sha256"], DELETE), engine.MSG_CHECKSUMS),
    ("sha-number", _set(["files", PACK, "sha256"], 5), engine.MSG_CHECKSUMS),
    ("total-over-2gib", _oversize_total, engine.MSG_TOO_LARGE),
    ("wrong-size", lambda m: m["files"][PACK].update(size=m["files"][PACK]["size"] + 1),
     engine.MSG_DAMAGED_FILE + PACK),
    ("wrong-digest", _set(["files", PACK, "sha256"], "0" * 64), engine.MSG_DAMAGED_FILE + PACK),
    ("listed-missing", _set(["files", "client/absent.bin"], {"sha256": "0" * 64, "size": 0}),
     engine.MSG_DAMAGED_FILE + "client/absent.bin"),
    ("required-missing", _set(["files", "installer/client_engine.py"], DELETE),
     engine.MSG_INCOMPLETE),
]


@pytest.mark.parametrize("edit, error", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_validate_refuses_hostile_manifests(release, edit, error):
    rel = release(edit=edit)
    with pytest.raises(engine.Refusal) as caught:
        engine.validate(rel.path)
    assert str(caught.value) == error


@pytest.mark.parametrize(
    "raw, error",
    [
        (b"[]", engine.MSG_SCHEMA),
        (b"null", engine.MSG_SCHEMA),
        (b'"VOLMAR"', engine.MSG_SCHEMA),
        (b"\xef\xbb\xbf{}", "BOM"),
        (b" " * engine.DOCUMENT_LIMIT + b"{}", engine.MSG_DOCUMENT),
        (b'{"schema": 1, "schema": 1', "Expecting"),
    ],
    ids=["array", "null", "string", "bom", "oversize", "truncated"],
)
def test_validate_refuses_manifests_of_another_shape(release, raw, error):
    rel = release()
    (rel.path / releases.MANIFEST).write_bytes(raw)
    with pytest.raises(ValueError) as caught:
        engine.validate(rel.path)
    assert error in str(caught.value)


def test_validate_accepts_a_good_release_and_ignores_untracked_files(release):
    rel = release(launcher_version="1.2.3-rc.4")
    (rel.path / "installer" / "__pycache__").mkdir()
    (rel.path / "installer" / "__pycache__" / "x.pyc").write_bytes(b"cache")
    manifest = engine.validate(rel.path)
    assert manifest["sequence"] == 1
    assert engine._validate(rel.path).identity == hashlib.sha256(rel.manifest_bytes).hexdigest()


def test_validate_refuses_links_to_listed_files_and_folders(release, tmp_path):
    rel = release()
    target = rel.path / "launcher" / "PlayerLauncher.ps1"
    copy = tmp_path / "elsewhere.ps1"
    copy.write_bytes(target.read_bytes())
    target.unlink()
    os.symlink(copy, target)
    with pytest.raises(engine.Refusal) as caught:
        engine.validate(rel.path)
    assert str(caught.value) == engine.MSG_LINK

    other = release()
    os.symlink(other.path, tmp_path / "linked-release")
    with pytest.raises(engine.Refusal) as caught:
        engine.validate(tmp_path / "linked-release")
    assert str(caught.value) == engine.MSG_LINK


def test_validate_refuses_a_folder_where_a_file_is_listed(release):
    rel = release()
    (rel.path / "MOD_LOCK.json").unlink()
    (rel.path / "MOD_LOCK.json").mkdir()
    with pytest.raises(engine.Refusal) as caught:
        engine.validate(rel.path)
    assert str(caught.value) == engine.MSG_DAMAGED_FILE + "MOD_LOCK.json"


@pytest.mark.parametrize("extra, passes", [(0, True), (1, False)])
def test_manifest_size_guard_at_the_boundary(release, extra, passes):
    rel = release()
    data = rel.manifest_bytes
    padded = data + b" " * (engine.DOCUMENT_LIMIT - len(data) + extra)
    (rel.path / releases.MANIFEST).write_bytes(padded)
    if passes:
        checked = engine._validate(rel.path)
        assert checked.identity == hashlib.sha256(padded).hexdigest() != rel.identity
    else:
        with pytest.raises(engine.Refusal) as caught:
            engine.validate(rel.path)
        assert str(caught.value) == engine.MSG_DOCUMENT
