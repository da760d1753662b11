"""The payload build: rules it enforces before packing, the manifest it writes,
the archive it packs and its command line."""
import hashlib
import io
import json
import os
import subprocess
import sys
import zipfile

import pytest

from packing import BOM, PRIVATE_KEY, TOOLS, small_files, write_tree

import pack_payload  # noqa: E402  (packing puts tools/ on the module path)
import payload_rules  # noqa: E402
from payload_rules import PayloadError  # noqa: E402

LAUNCHER = b"MZ\x90\x00 native launcher stand-in"


def build(files, sequence=1, version="0.1.0", partial=False):
    return pack_payload.build(files, LAUNCHER, sequence, version, partial=partial)


def with_entry(name, data):
    files = small_files()
    files[name] = data
    return files


@pytest.mark.parametrize(
    "name, data, reason",
    [
        ("launcher/a b.txt", b"x", "invalid entry name"),
        ("launcher/\u0444.txt", b"x", "invalid entry name"),
        ("launcher/..", b"x", "path traversal or unusual name"),
        ("launcher//x.txt", b"x", "path traversal or unusual name"),
        ("launcher/notes.", b"x", "path traversal or unusual name"),
        ("launcher/con.txt", b"x", "reserved Windows name"),
        ("vendor/Lpt9.tar.gz", b"x", "reserved Windows name"),
        ("extras/readme.txt", b"x", "first component 'extras'"),
        ("volmar-payload.JSON", b"{}", "first component"),
        ("launcher/signing.key", b"x", "secret-file suffix"),
        ("launcher/other.pem", b"x", "secret-file suffix"),
        ("vendor/settings.local.json", b"{}", "secret-file suffix"),
        ("client/config/store.p12", b"x", "secret-file suffix"),
        ("launcher/playerlauncher.ps1", BOM + b"x", "differ only in letter case"),
        ("installer/Tool.ps1", b"Write-Host 1\r\n", "byte-order mark"),
        ("installer/tool.py", BOM + b"print(1)\n", "must not start with a byte-order mark"),
        ("README_PLAYER_RU.txt", "Заметки".encode("cp1251"), "not valid UTF-8"),
        ("client/config/game.json", b"{'a': 1}", "not valid JSON"),
        ("vendor/keys/release-public.pem", PRIVATE_KEY, "PRIVATE key"),
        ("vendor/keys/release-public.pem", b"hello\n", "not a PEM public key"),
    ],
)
def test_refuses_a_tree_that_breaks_a_rule(name, data, reason):
    with pytest.raises(PayloadError) as refusal:
        build(with_entry(name, data))
    assert reason in str(refusal.value)


@pytest.mark.parametrize(
    "name, data",
    [
        ("vendor/COM10.txt", b"x"),
        ("installer/CONFIG/console.py", b"x = 1\n"),
        ("vendor/keys/release-public.pem", b"-----BEGIN PUBLIC KEY-----\nAA==\n-----END PUBLIC KEY-----\n"),
        ("bootstrap/dist/volmar-bootstrap.jar", b"PK\x03\x04 binary, any bytes \xff\xfe"),
        ("client/config/game.json", b'{"name": "\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0"}'),
    ],
)
def test_accepts_names_and_contents_that_every_reader_accepts(name, data):
    archive, manifest, entries = build(with_entry(name, data))
    assert name in json.loads(manifest)["files"]


@pytest.mark.parametrize("name", [name for name, _ in payload_rules.READER_REQUIRED if name != "launcher/VOLMAR-Launcher.exe"])
def test_refuses_a_tree_without_an_entry_that_a_reader_requires(name):
    files = small_files()
    del files[name]
    for partial in (False, True):
        with pytest.raises(PayloadError, match="%s is missing" % name):
            build(files, partial=partial)


@pytest.mark.parametrize("name", [name for name, _ in payload_rules.CHAIN_REQUIRED])
def test_chain_scripts_are_required_except_in_a_partial_test_payload(name):
    files = small_files()
    del files[name]
    with pytest.raises(PayloadError, match="%s is missing" % name):
        build(files)
    build(files, partial=True)


@pytest.mark.parametrize(
    "sequence, version, good",
    [
        (1, "0.1.0", True),
        (7, "12.0.345-rc.4", True),
        (0, "0.1.0", False),
        (True, "0.1.0", False),
        (1, "0.1", False),
        (1, "v0.1.0", False),
        (1, "0.1.0-", False),
    ],
)
def test_release_number_and_version_form(sequence, version, good):
    if good:
        build(small_files(), sequence=sequence, version=version)
    else:
        with pytest.raises(PayloadError):
            build(small_files(), sequence=sequence, version=version)


def test_entry_count_limit_counts_the_manifest():
    files = small_files()
    filler = 500 - 1 - len(files) - 1  # entries left for the limit: manifest and launcher take two
    for n in range(filler):
        files["vendor/filler/%03d.txt" % n] = b"x"
    archive, _, entries = build(files, partial=True)
    assert len(zipfile.ZipFile(io.BytesIO(archive)).infolist()) == 500
    files["vendor/filler/one-more.txt"] = b"x"
    with pytest.raises(PayloadError, match="501 archive entries"):
        build(files, partial=True)


@pytest.mark.parametrize("limit_name", ["MAX_ENTRY_SIZE", "MAX_TOTAL_SIZE"])
def test_size_limits_are_inclusive(monkeypatch, limit_name):
    files = small_files()
    base = sum(len(data) for data in files.values()) + len(LAUNCHER)
    if limit_name == "MAX_ENTRY_SIZE":
        monkeypatch.setattr(payload_rules, limit_name, 4096)
        files["vendor/big.bin"] = b"\0" * 4096
    else:
        monkeypatch.setattr(payload_rules, limit_name, base + 100)
        files["vendor/big.bin"] = b"\0" * 100
    build(files)
    files["vendor/big.bin"] += b"\0"
    with pytest.raises(PayloadError):
        build(files)


def test_manifest_is_written_in_the_shipped_form():
    files = small_files()
    archive, manifest, entries = build(files, sequence=3, version="1.2.3-rc.4")
    assert manifest.endswith(b"}\r\n")
    assert b"\n" not in manifest.replace(b"\r\n", b"")
    assert manifest.decode("ascii")  # ASCII only
    document = json.loads(manifest)
    # Sorted keys at every level, two-space indentation, ": " — exactly what a
    # canonical dump of the same document gives.
    canonical = json.dumps(document, sort_keys=True, indent=2, separators=(",", ": "), ensure_ascii=True)
    assert manifest == (canonical.replace("\n", "\r\n") + "\r\n").encode("ascii")
    assert document["schema"] == 1 and document["project"] == "VOLMAR"
    assert document["sequence"] == 3 and document["launcherVersion"] == "1.2.3-rc.4"
    expected = dict(files, **{"launcher/VOLMAR-Launcher.exe": LAUNCHER})
    assert document["files"] == {
        name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)} for name, data in expected.items()
    }
    inventory = document["releaseInventory"]
    assert inventory["launcherVersion"] == "1.2.3-rc.4"
    assert inventory["modLockSha256"] == hashlib.sha256(files["MOD_LOCK.json"]).hexdigest()
    assert inventory["runtimeLockSha256"] == hashlib.sha256(files["RUNTIME_LOCK.json"]).hexdigest()


def test_archive_holds_the_files_sorted_by_bytes_with_the_manifest_last():
    files = small_files()
    files["vendor/Zeta.txt"] = b"z"
    files["vendor/alpha.txt"] = b"a"
    files["vendor/_under.txt"] = b"u"
    archive, manifest, entries = build(files)
    with zipfile.ZipFile(io.BytesIO(archive)) as reader:
        names = [info.filename for info in reader.infolist()]
        assert names[-1] == "volmar-payload.json"
        assert names[:-1] == sorted(names[:-1], key=lambda n: n.encode("ascii"))
        assert names.index("vendor/Zeta.txt") < names.index("vendor/_under.txt") < names.index("vendor/alpha.txt")
        assert reader.read("volmar-payload.json") == manifest
        for name, data in entries:
            assert reader.read(name) == data
        assert reader.testzip() is None


def test_same_files_give_the_same_bytes_wherever_and_whenever_they_lie(tmp_path):
    first = write_tree(tmp_path / "one", small_files())
    second = write_tree(tmp_path / "somewhere" / "else", small_files())
    os.utime(second / "LICENSE.txt", (1, 1))
    os.chmod(second / "LICENSE.txt", 0o600)
    a = build(pack_payload.read_tree(first))[0]
    b = build(pack_payload.read_tree(second))[0]
    assert a == b
    changed = small_files()
    changed["LICENSE.txt"] = b"MIT.\n"
    assert build(changed)[0] != a


def test_tree_reading_skips_byte_code_and_replaces_an_earlier_launcher_and_manifest(tmp_path):
    tree = write_tree(tmp_path / "tree", small_files())
    (tree / "installer" / "__pycache__").mkdir()
    (tree / "installer" / "__pycache__" / "app_update.cpython-311.pyc").write_bytes(b"\x00")
    (tree / "installer" / "stray.pyc").write_bytes(b"\x00")
    (tree / "launcher" / "VOLMAR-Launcher.exe").write_bytes(b"old launcher")
    (tree / "volmar-payload.json").write_bytes(b"{}")
    assert pack_payload.read_tree(tree) == small_files()


def test_tree_reading_refuses_links(tmp_path):
    tree = write_tree(tmp_path / "tree", small_files())
    (tree / "vendor").mkdir()
    os.symlink(tree / "LICENSE.txt", tree / "vendor" / "LICENSE.txt")
    with pytest.raises(PayloadError, match="not a regular file"):
        pack_payload.read_tree(tree)
    os.unlink(tree / "vendor" / "LICENSE.txt")
    os.symlink(tree / "installer", tree / "vendor" / "installer")
    with pytest.raises(PayloadError, match="is a link"):
        pack_payload.read_tree(tree)


def run_tool(*arguments):
    return subprocess.run(
        [sys.executable, str(TOOLS / "pack_payload.py"), *map(str, arguments)],
        capture_output=True,
        text=True,
    )


def test_command_line_packs_and_writes_the_release_into_the_tree(tmp_path):
    tree = write_tree(tmp_path / "tree", small_files())
    launcher = tmp_path / "VOLMAR-Launcher.exe"
    launcher.write_bytes(LAUNCHER)
    out = tmp_path / "out" / "payload.zip"
    done = run_tool("--tree", tree, "--launcher", launcher, "--sequence", 5, "--version", "2.0.0", "--out", out, "--write-tree")
    assert done.returncode == 0, done.stderr
    data = out.read_bytes()
    digest = hashlib.sha256(data).hexdigest()
    assert done.stdout.strip() == "payload archive %s: %d bytes, %d entries, sha256 %s" % (out, len(data), 18, digest)
    assert (tree / "launcher" / "VOLMAR-Launcher.exe").read_bytes() == LAUNCHER
    with zipfile.ZipFile(out) as reader:
        assert reader.read("volmar-payload.json") == (tree / "volmar-payload.json").read_bytes()
    assert json.loads((tree / "volmar-payload.json").read_bytes())["sequence"] == 5
    # Packing the written tree again gives the same archive: the launcher and
    # manifest found there are replaced, not listed.
    again = tmp_path / "again.zip"
    assert run_tool("--tree", tree, "--launcher", launcher, "--sequence", 5, "--version", "2.0.0", "--out", again).returncode == 0
    assert again.read_bytes() == data


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--sequence", "1", "--version", "1.0"], "launcher version '1.0'"),
        (["--sequence", "0", "--version", "1.0.0"], "at least 1"),
    ],
)
def test_command_line_refuses_before_writing_anything(tmp_path, arguments, message):
    tree = write_tree(tmp_path / "tree", small_files())
    launcher = tmp_path / "launcher.exe"
    launcher.write_bytes(LAUNCHER)
    out = tmp_path / "payload.zip"
    done = run_tool("--tree", tree, "--launcher", launcher, "--out", out, "--write-tree", *arguments)
    assert done.returncode == 1
    assert done.stderr.startswith("pack_payload: refusing the payload: ") and message in done.stderr
    assert not out.exists()
    assert not (tree / "volmar-payload.json").exists()


def test_command_line_refuses_a_bad_name_and_a_missing_launcher(tmp_path):
    tree = write_tree(tmp_path / "tree", dict(small_files(), **{"tools/x.txt": b"x"}))
    launcher = tmp_path / "launcher.exe"
    launcher.write_bytes(LAUNCHER)
    done = run_tool("--tree", tree, "--launcher", launcher, "--sequence", 1, "--version", "1.0.0", "--out", tmp_path / "p.zip")
    assert done.returncode == 1 and "'tools/x.txt': first component 'tools'" in done.stderr
    done = run_tool("--tree", tree, "--launcher", tmp_path / "absent.exe", "--sequence", 1, "--version", "1.0.0", "--out", tmp_path / "p.zip")
    assert done.returncode == 1 and "absent.exe" in done.stderr
    assert not (tmp_path / "p.zip").exists()
