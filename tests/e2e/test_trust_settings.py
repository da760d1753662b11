"""The launcher's trust settings (cmake/trust.cmake) on their own in a scratch
project that writes the launcher's compiled-in values as native-launcher/ does:
the backup signing key that a build may carry beside the primary one, and every
backup setting that the configure step refuses.

One build folder serves every case, as a release engineer's folder would be
configured again: each case sets both backup settings, and a refused one must
leave the values of the last accepted configure as they were.
"""
import pathlib
import re
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(trust_only NONE)
include("{repo}/cmake/release.cmake")
include("{repo}/cmake/trust.cmake")
configure_file("{repo}/native-launcher/build_info_values.h.in" build_info_values.h @ONLY)
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def key_pair(folder, name, *options):
    private, public = folder / f"{name}-private.pem", folder / f"{name}-public.pem"
    openssl("genpkey", *options, "-out", str(private))
    openssl("pkey", "-in", str(private), "-pubout", "-out", str(public))
    return private, public


def modulus_hex(public):
    text = subprocess.run(["openssl", "rsa", "-pubin", "-in", str(public), "-noout", "-modulus"],
                          check=True, capture_output=True, text=True).stdout
    return text.strip().split("=", 1)[1].lower().lstrip("0")


def values(build):
    """The compiled-in string values of the launcher's build, by name."""
    header = (build / "build_info_values.h").read_text()
    return dict(re.findall(r'inline constexpr char (\w+)\[\] = "([^"]*)";', header))


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keys")
    rsa = ("-algorithm", "RSA", "-pkeyopt")
    return {
        "backup": key_pair(folder, "backup", *rsa, "rsa_keygen_bits:3072"),
        "short": key_pair(folder, "short", *rsa, "rsa_keygen_bits:2048"),
        "ec": key_pair(folder, "ec", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"),
        "folder": folder,
    }


def configure(tmp_path, backup_id, backup_key):
    source, build = tmp_path / "project", tmp_path / "build"
    if not source.exists():
        source.mkdir()
        (source / "CMakeLists.txt").write_text(PROJECT.format(repo=REPO.as_posix()))
    return subprocess.run(
        ["cmake", "-S", str(source), "-B", str(build),
         f"-DVOLMAR_RELEASE_BACKUP_KEY_ID={backup_id}", f"-DVOLMAR_RELEASE_BACKUP_PUBLIC_KEY={backup_key}"],
        capture_output=True, text=True)


def test_a_build_without_a_backup_key_carries_none(tmp_path):
    done = configure(tmp_path, "", "")
    assert done.returncode == 0, done.stdout + done.stderr
    v = values(tmp_path / "build")
    assert (v["kKeyId"], v["kBackupKeyId"], v["kBackupModulusHex"], v["kBackupExponentHex"]) == \
        ("volmar-dev", "", "", "")
    assert len(v["kModulusHex"]) == 768


def test_a_backup_key_is_carried_beside_the_primary_under_its_own_id(tmp_path, keys):
    _, public = keys["backup"]
    done = configure(tmp_path, "volmar-backup", public)
    assert done.returncode == 0, done.stdout + done.stderr
    v = values(tmp_path / "build")
    assert (v["kBackupKeyId"], v["kBackupModulusHex"], v["kBackupExponentHex"]) == \
        ("volmar-backup", modulus_hex(public), "010001")
    assert v["kKeyId"] == "volmar-dev" and v["kModulusHex"] != v["kBackupModulusHex"]


def test_the_configure_step_refuses_a_backup_key_that_the_launcher_could_not_trust(tmp_path, keys):
    backup_private, backup_public = keys["backup"]
    absent = keys["folder"] / "absent.pem"
    primary = tmp_path / "build" / "release-dev-key" / "release-public.pem"
    cases = [
        ("an id without a key", "volmar-backup", "",
         "VOLMAR_RELEASE_BACKUP_KEY_ID is set without VOLMAR_RELEASE_BACKUP_PUBLIC_KEY"),
        ("a key without an id", "", backup_public,
         "VOLMAR_RELEASE_BACKUP_PUBLIC_KEY is set without VOLMAR_RELEASE_BACKUP_KEY_ID"),
        ("the primary's id", "volmar-dev", backup_public,
         "VOLMAR_RELEASE_BACKUP_KEY_ID must differ from VOLMAR_RELEASE_KEY_ID ('volmar-dev')"),
        ("a 2048-bit key", "volmar-backup", keys["short"][1],
         "The backup release signing key has 2048 bits; at least 3072 are required"),
        ("a private key", "volmar-backup", backup_private, f"{backup_private} is not a readable public key"),
        ("an EC key", "volmar-backup", keys["ec"][1], f"{keys['ec'][1]} is not an RSA public key"),
        ("no file", "volmar-backup", absent, f"VOLMAR_RELEASE_BACKUP_PUBLIC_KEY names no file: {absent}"),
        ("the primary key itself", "volmar-backup", primary,
         "VOLMAR_RELEASE_BACKUP_PUBLIC_KEY is the primary release signing key itself: "
         "make the backup key pair with its own keygen"),
    ]
    # The folder a release engineer configures again after a mistake: the
    # values of the last accepted configure stay as they were.
    done = configure(tmp_path, "volmar-backup", backup_public)
    assert done.returncode == 0, done.stdout + done.stderr
    accepted = values(tmp_path / "build")
    for name, backup_id, backup_key, message in cases:
        done = configure(tmp_path, backup_id, backup_key)
        assert done.returncode != 0, name
        # CMake breaks a long message over lines.
        assert message in " ".join(done.stderr.split()), (name, done.stderr)
        assert "trust.cmake" in done.stderr, (name, done.stderr)
        assert values(tmp_path / "build") == accepted, name
