"""The payload tree as committed, and its assembly with the trust settings."""
import hashlib
import json
import re
import struct
import subprocess
import sys

import pytest

from packing import PAYLOAD, PRIVATE_KEY, PUBLIC_KEY, TOOLS, small_files, write_tree

import make_icon  # noqa: E402

sys.path.insert(0, str(PAYLOAD / "installer"))
import app_update  # noqa: E402

ORIGIN = "https://updates.example.org/"


def assemble(source, tree, public_key=PUBLIC_KEY, origin=ORIGIN, key_id="volmar-test"):
    key = tree.parent / "release-public.pem"
    key.write_bytes(public_key)
    stamp = tree.parent / "tree.stamp"
    return subprocess.run(
        [sys.executable, str(TOOLS / "assemble_payload.py"), "--source", str(source), "--tree", str(tree),
         "--public-key", str(key), "--origin", origin, "--key-id", key_id, "--stamp", str(stamp)],
        capture_output=True,
        text=True,
    )


def test_the_committed_payload_assembles_packs_and_passes_the_update_engine(tmp_path):
    tree = tmp_path / "tree"
    done = assemble(PAYLOAD, tree)
    assert done.returncode == 0, done.stderr
    assert (tree / "launcher" / "release-public.pem").read_bytes() == PUBLIC_KEY
    assert json.loads((tree / "launcher" / "launcher-config.json").read_bytes()) == {
        "public_origin": ORIGIN,
        "release_key_id": "volmar-test",
    }
    launcher = tmp_path / "VOLMAR-Launcher.exe"
    launcher.write_bytes(b"MZ stand-in")
    done = subprocess.run(
        [sys.executable, str(TOOLS / "pack_payload.py"), "--tree", str(tree), "--launcher", str(launcher),
         "--sequence", "1", "--version", "0.1.0", "--out", str(tmp_path / "payload.zip"), "--write-tree"],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    manifest = app_update.validate(str(tree))
    assert manifest["sequence"] == 1 and manifest["launcherVersion"] == "0.1.0"
    committed = {
        path.relative_to(PAYLOAD).as_posix()
        for path in PAYLOAD.rglob("*")
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc"
    }
    generated = {"launcher/VOLMAR-Launcher.exe", "launcher/launcher-config.json", "launcher/release-public.pem"}
    assert set(manifest["files"]) == committed | generated


@pytest.mark.parametrize("name", ["launcher/launcher-config.json", "launcher/release-public.pem", "volmar-payload.json"])
def test_assembly_refuses_a_source_that_holds_a_generated_file(tmp_path, name):
    files = small_files()
    del files["launcher/launcher-config.json"], files["launcher/release-public.pem"]
    source = write_tree(tmp_path / "source", dict(files, **{name: PUBLIC_KEY if name.endswith(".pem") else b"{}"}))
    done = assemble(source, tmp_path / "tree")
    assert done.returncode == 1 and "%s must not be in the source tree" % name in done.stderr
    assert not (tmp_path / "tree").exists() and not (tmp_path / "tree.stamp").exists()


def test_assembly_refuses_a_private_key_and_empty_trust_values(tmp_path):
    files = small_files()
    del files["launcher/launcher-config.json"], files["launcher/release-public.pem"]
    source = write_tree(tmp_path / "source", files)
    done = assemble(source, tmp_path / "tree", public_key=PRIVATE_KEY)
    assert done.returncode == 1 and "PRIVATE key" in done.stderr
    done = assemble(source, tmp_path / "tree", origin="")
    assert done.returncode == 1 and "must not be empty" in done.stderr
    assert not (tmp_path / "tree").exists()


def test_assembly_starts_from_an_empty_folder_and_leaves_byte_code_behind(tmp_path):
    files = small_files()
    del files["launcher/launcher-config.json"], files["launcher/release-public.pem"]
    source = write_tree(tmp_path / "source", files)
    (source / "installer" / "__pycache__").mkdir()
    (source / "installer" / "__pycache__" / "app_update.cpython-311.pyc").write_bytes(b"\0")
    tree = tmp_path / "tree"
    write_tree(tree, {"vendor/stale.txt": b"from an older source", "volmar-payload.json": b"{}"})
    done = assemble(source, tree)
    assert done.returncode == 0, done.stderr
    found = sorted(p.relative_to(tree).as_posix() for p in tree.rglob("*") if p.is_file())
    assert found == sorted(set(files) | {"launcher/launcher-config.json", "launcher/release-public.pem"})
    stamp = (tmp_path / "tree.stamp").read_text()
    assert "%s launcher/release-public.pem\n" % hashlib.sha256(PUBLIC_KEY).hexdigest() in stamp


def test_runtime_lock_pins_the_same_python_as_the_bootstrap():
    lock = json.loads((PAYLOAD / "RUNTIME_LOCK.json").read_bytes())["runtimes"]["python_windows"]
    assert lock == {
        "file": "python-3.13.7-embed-amd64.zip",
        "version": "3.13.7",
        "url": "https://www.python.org/ftp/python/3.13.7/python-3.13.7-embed-amd64.zip",
        "sha256": "f6cca216a359be84797cabb54149ce5e062afb16cc7567eb7fc51cacb2d86b65",
        "size": 10922561,
    }
    bootstrap = (PAYLOAD / "installer" / "bootstrap-python.ps1").read_text(encoding="utf-8-sig")

    def constant(name):
        return re.search(r"^\$%s\s*=\s*(?:\[long\])?'?([^'\r\n]+?)'?\s*$" % name, bootstrap, re.M).group(1)

    assert constant("VolmarPythonArchiveName") == lock["file"]
    assert constant("VolmarPythonVersion") == lock["version"]
    assert constant("VolmarPythonDownloadUri") == lock["url"]
    assert constant("VolmarPythonArchiveSha256") == lock["sha256"]
    assert int(constant("VolmarPythonArchiveSize")) == lock["size"]


def test_committed_icon_is_the_generators_output_and_a_real_icon():
    data = (PAYLOAD / "launcher" / "assets" / "VOLMAR.ico").read_bytes()
    assert data == make_icon.icon_bytes()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind, count) == (0, 1, len(make_icon.SIZES))
    for index, size in enumerate(make_icon.SIZES):
        width, height, _, _, planes, bits, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        assert (width or 256, height or 256, planes, bits) == (size, size, 1, 32)
        image = data[offset:offset + length]
        assert len(image) == length
        if size >= make_icon.PNG_FROM:
            assert image.startswith(b"\x89PNG\r\n\x1a\n")
            assert struct.unpack_from(">II", image, 16) == (size, size)
        else:
            header, bmp_width, bmp_height = struct.unpack_from("<Iii", image, 0)
            assert (header, bmp_width, bmp_height) == (40, size, 2 * size)
            mask_stride = ((size + 31) // 32) * 4
            assert length == 40 + 4 * size * size + mask_stride * size
    # Not a blank square: the mark and the background are both there.
    rows = make_icon.render(32)
    colours = {bytes(row[i:i + 3]) for row in rows for i in range(0, len(row), 4) if row[i + 3] == 255}
    assert bytes(make_icon.MARK_COLOUR) in colours and len(colours) > 10


def test_text_files_of_the_payload_carry_the_right_byte_order_mark():
    for path in PAYLOAD.rglob("*"):
        if not path.is_file() or "__pycache__" in path.parts:
            continue
        data = path.read_bytes()
        if path.suffix == ".ps1":
            assert data.startswith(b"\xef\xbb\xbf"), path
        elif path.suffix in (".py", ".json", ".txt"):
            assert not data.startswith(b"\xef\xbb\xbf"), path
            data.decode("utf-8")
