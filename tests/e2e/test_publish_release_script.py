"""scripts/publish-release.sh takes the paths it is given as its caller means
them, relative to the caller's folder, however the script itself was started.

The script runs from a copy of the repository's scripts folder in which the
builds are stood in for: install-deps does nothing, `cmake` on PATH "builds"
a setup program of a few bytes, and the release tool records each call (its
folder and arguments) instead of signing and publishing.
"""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "publish-release.sh"
sys.path.insert(0, str(REPO / "tests"))

from buildpaths import release_tool  # noqa: E402

USAGE = """  scripts/publish-release.sh --key PRIVATE_PEM --key-id ID --public-key PUBLIC_PEM \\
      [--backup-key-id ID --backup-public-key PUBLIC_PEM] \\
      --origin https://updates.example.com/ --channel alpha --root /srv/volmar-updates \\
      [--expires-in SECONDS] [--delta-from OLD_SETUP.exe ...]
"""

FAKE_CMAKE = """#!/bin/sh
# A Windows build configured with a payload archive of its own keeps its path.
if [ "$1" = --preset ] && [ "$3" = -B ]; then
  for a in "$@"; do
    case "$a" in -DVOLMAR_PAYLOAD_ARCHIVE=*) mkdir -p "$4" && printf '%s' "${a#*=}" > "$4/archive" ;; esac
  done
fi
# The Windows build: cmake --build BUILD -j2 --target VOLMAR-Setup
if [ "$1" = --build ] && [ "$2" != --preset ]; then
  mkdir -p "$2/cmd/setup"
  if [ -f "$2/archive" ]; then
    { printf 'MZ around '; cat "$(cat "$2/archive")"; } > "$2/cmd/setup/VOLMAR-Setup.exe"
  else
    printf 'MZ stand-in' > "$2/cmd/setup/VOLMAR-Setup.exe"
  fi
fi
printf '%s\\n' "$*" >> "$CALLS.cmake"
"""

FAKE_TOOL = """#!{python}
import json, os, sys
with open(os.environ["CALLS"], "a") as calls:
    calls.write(json.dumps({{"cwd": os.getcwd(), "args": sys.argv[1:]}}) + "\\n")
# A delta: its archive names what it was made from; the base's sequence is
# what the stand-in setup program says.
if sys.argv[1] == "delta":
    args = sys.argv[1:]
    old = open(args[args.index("--from") + 1]).read().split()[-1]
    with open(args[args.index("--out") + 1], "w") as out:
        out.write("delta from " + old)
    print("from sequence " + old + " to 9")
    print("delta: 16 bytes")
""".format(python=sys.executable)


def stand_in_repository(tmp_path):
    repo = tmp_path / "checkout"
    (repo / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPT, repo / "scripts" / SCRIPT.name)
    (repo / "scripts" / "install-deps.sh").write_text("#!/bin/sh\n")
    tool = release_tool(repo / "build" / "linux-release")
    tool.parent.mkdir(parents=True)
    tool.write_text(FAKE_TOOL)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "cmake").write_text(FAKE_CMAKE)
    for program in (repo / "scripts" / "install-deps.sh", tool, bin_dir / "cmake"):
        program.chmod(0o755)
    return repo, bin_dir


def run_script(script, cwd, bin_dir, calls, *arguments):
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", CALLS=str(calls))
    return subprocess.run(["bash", str(script), *arguments], cwd=cwd, env=env, capture_output=True, text=True)


def option(args, name):
    return args[args.index(name) + 1]


def in_folder_of(call, path):
    """`path` as a recorded call means it, from that call's folder."""
    return os.path.normpath(os.path.join(call["cwd"], path))


def resolved(call, name):
    """The path that option `name` of a recorded call names."""
    return in_folder_of(call, option(call["args"], name))


def caller_folder(tmp_path, files):
    """The caller's folder with these files (path below it: text)."""
    caller = tmp_path / "srv"
    for name, text in files.items():
        (caller / name).parent.mkdir(parents=True, exist_ok=True)
        (caller / name).write_text(text)
    return caller


def test_relative_paths_are_the_callers_wherever_the_script_lives(tmp_path):
    repo, bin_dir = stand_in_repository(tmp_path)
    caller = caller_folder(tmp_path, {"keys/release-private.pem": "private", "keys/release-public.pem": "public"})
    calls = tmp_path / "calls"

    done = run_script(os.path.relpath(repo / "scripts" / SCRIPT.name, caller), caller, bin_dir, calls,
                      "--key", "keys/release-private.pem", "--key-id", "volmar-0123456789abcdef",
                      "--public-key", "./keys/release-public.pem", "--origin", "https://updates.example.com/",
                      "--channel", "alpha", "--root", "www", "--expires-in", "3600")
    assert done.returncode == 0, done.stderr

    sign, publish, status = [json.loads(line) for line in calls.read_text().splitlines()]
    assert (sign["args"][0], publish["args"][0], status["args"][0]) == ("sign", "publish", "status")
    assert resolved(sign, "--key") == str(caller / "keys" / "release-private.pem")
    assert resolved(sign, "--public-key") == str(caller / "keys" / "release-public.pem")
    assert resolved(publish, "--public-key") == str(caller / "keys" / "release-public.pem")
    assert resolved(publish, "--root") == str(caller / "www")
    # What was published is checked where it was published, against the same key.
    assert resolved(status, "--root") == str(caller / "www")
    assert resolved(status, "--public-key") == str(caller / "keys" / "release-public.pem")
    # The build's own files stay in the checkout.
    assert resolved(sign, "--setup") == resolved(publish, "--setup")
    assert pathlib.Path(resolved(sign, "--setup")).read_bytes() == b"MZ stand-in"
    assert pathlib.Path(resolved(sign, "--out")).parent == repo / "dist"
    assert (repo / "dist" / "VOLMAR-Setup.exe").read_bytes() == b"MZ stand-in"
    assert f"-DVOLMAR_RELEASE_PUBLIC_KEY={caller / 'keys' / 'release-public.pem'}" in (tmp_path / "calls.cmake").read_text()
    assert done.stdout.splitlines()[-1].startswith(f"release document: {caller}/www/v1/launcher-updates/current ")
    assert not (repo / "www").exists() and not (caller / "dist").exists()


def test_the_usage_is_shown_however_the_script_was_started(tmp_path):
    repo, bin_dir = stand_in_repository(tmp_path)
    for cwd, script in ((repo / "scripts", "./" + SCRIPT.name), (tmp_path, "checkout/scripts/" + SCRIPT.name)):
        for arguments in ((), ("--root",), ("--key", "k", "--colour", "red")):
            done = run_script(script, cwd, bin_dir, tmp_path / "calls", *arguments)
            assert done.returncode == 2, (script, arguments, done.stderr)
            assert done.stderr == USAGE, (script, arguments)
    assert not (tmp_path / "calls").exists() and not (tmp_path / "calls.cmake").exists()


def delta_call(repo, caller, *olds):
    """Runs the script with a --delta-from for each earlier stand-in setup program."""
    repo, bin_dir = repo
    (caller / "keys").mkdir(parents=True)
    (caller / "keys" / "release-public.pem").write_text("public")
    (caller / "old").mkdir()
    arguments = []
    for name, sequence in olds:
        (caller / "old" / name).write_text(f"MZ sequence {sequence}")
        arguments += ["--delta-from", f"old/{name}"]
    return run_script(repo / "scripts" / SCRIPT.name, caller, bin_dir, caller.parent / "calls",
                      "--key", "keys/release-private.pem", "--key-id", "volmar-0123456789abcdef",
                      "--public-key", "keys/release-public.pem", "--origin", "https://updates.example.com/",
                      "--channel", "alpha", "--root", "www", *arguments)


def test_a_delta_setup_program_is_built_signed_and_published_for_each_earlier_release(tmp_path):
    repo, bin_dir = stand_in_repository(tmp_path)
    caller = tmp_path / "srv"
    done = delta_call((repo, bin_dir), caller, ("VOLMAR-Setup-7.exe", 7), ("VOLMAR-Setup-8.exe", 8))
    assert done.returncode == 0, done.stderr

    recorded = [json.loads(line) for line in (tmp_path / "calls").read_text().splitlines()]
    assert [call["args"][0] for call in recorded] == ["delta", "delta", "sign", "publish", "status"]
    sign, publish = recorded[2], recorded[3]
    setup_url = option(sign["args"], "--url")
    assert setup_url.startswith("https://updates.example.com/setup/VOLMAR-Setup-")
    # The n-th --delta goes with the n-th --delta-url.
    signed = list(zip([v for n, v in zip(sign["args"], sign["args"][1:]) if n == "--delta"],
                      [v for n, v in zip(sign["args"], sign["args"][1:]) if n == "--delta-url"]))
    published = [v for n, v in zip(publish["args"], publish["args"][1:]) if n == "--delta"]
    assert len(signed) == 2
    for call, (delta, url), placed, old in zip(recorded[:2], signed, published, ("7", "8")):
        # Each delta is made from the earlier release as the caller named it, to the full setup program just built.
        assert resolved(call, "--from") == str(caller / "old" / f"VOLMAR-Setup-{old}.exe")
        assert resolved(call, "--to") == resolved(sign, "--setup")
        # The delta setup program is the setup program built around that delta payload, signed and published.
        built = repo / "dist" / f"VOLMAR-Setup-delta-from-{old}.exe"
        assert built.read_text() == f"MZ around delta from {old}"
        assert f"delta setup program: dist/VOLMAR-Setup-delta-from-{old}.exe" in done.stdout
        assert in_folder_of(sign, delta) == in_folder_of(publish, placed) == str(built)
        # Beside the full setup program, named by its own digest.
        digest = hashlib.sha256(built.read_bytes()).hexdigest()
        assert url == f"https://updates.example.com/setup/VOLMAR-Setup-delta-from-{old}-{digest}.exe"
        assert f"published delta: {url}" in done.stdout.splitlines()
    assert resolved(publish, "--setup") == resolved(sign, "--setup")
    assert pathlib.Path(resolved(sign, "--setup")).read_bytes() == b"MZ stand-in"
    assert sorted(p.name for p in (repo / "dist").iterdir() if p.suffix == ".exe") == [
        "VOLMAR-Setup-delta-from-7.exe", "VOLMAR-Setup-delta-from-8.exe", "VOLMAR-Setup.exe"]
    assert done.stdout.splitlines()[-1].startswith(f"release document: {caller}/www/v1/launcher-updates/current ")


def test_the_backup_key_is_built_into_every_launcher_and_given_to_sign(tmp_path):
    repo, bin_dir = stand_in_repository(tmp_path)
    caller = caller_folder(tmp_path, {"keys/release-public.pem": "public", "backup/release-public.pem": "backup public",
                                      "old/VOLMAR-Setup-7.exe": "MZ sequence 7"})
    primary = ["--key", "keys/release-private.pem", "--key-id", "volmar-0123456789abcdef",
               "--public-key", "keys/release-public.pem", "--origin", "https://updates.example.com/",
               "--channel", "alpha", "--root", "www"]
    backup = ["--backup-key-id", "volmar-fedcba9876543210", "--backup-public-key", "backup/release-public.pem"]

    # One of the two alone: the usage, and nothing is built or signed.
    for half in (backup[:2], backup[2:]):
        calls = tmp_path / "calls-half"
        done = run_script(repo / "scripts" / SCRIPT.name, caller, bin_dir, calls, *primary, *half)
        assert (done.returncode, done.stderr) == (2, USAGE), half
        assert not calls.exists() and not (tmp_path / "calls-half.cmake").exists()

    calls = tmp_path / "calls"
    done = run_script(repo / "scripts" / SCRIPT.name, caller, bin_dir, calls, *primary, *backup,
                      "--delta-from", "old/VOLMAR-Setup-7.exe")
    assert done.returncode == 0, done.stderr
    backup_public = caller / "backup" / "release-public.pem"
    configures = [line for line in (tmp_path / "calls.cmake").read_text().splitlines()
                  if line.startswith("--preset windows")]
    assert len(configures) == 2  # the full setup program's build and the delta's
    for line in configures:
        assert "-DVOLMAR_RELEASE_BACKUP_KEY_ID=volmar-fedcba9876543210" in line.split(), line
        assert f"-DVOLMAR_RELEASE_BACKUP_PUBLIC_KEY={backup_public}" in line.split(), line
    recorded = [json.loads(line) for line in calls.read_text().splitlines()]
    (sign,) = [call for call in recorded if call["args"][0] == "sign"]
    assert option(sign["args"], "--backup-key-id") == "volmar-fedcba9876543210"
    assert resolved(sign, "--backup-public-key") == str(backup_public)

    # Without it, a build folder that had one drops it.
    calls = tmp_path / "calls-without"
    done = run_script(repo / "scripts" / SCRIPT.name, caller, bin_dir, calls, *primary)
    assert done.returncode == 0, done.stderr
    last = [line for line in (tmp_path / "calls-without.cmake").read_text().splitlines()
            if line.startswith("--preset windows")][-1].split()
    assert "-DVOLMAR_RELEASE_BACKUP_KEY_ID=" in last and "-DVOLMAR_RELEASE_BACKUP_PUBLIC_KEY=" in last, last
    (sign,) = [json.loads(line) for line in calls.read_text().splitlines() if '"sign"' in line]
    assert "--backup-key-id" not in sign["args"] and "--backup-public-key" not in sign["args"]


def test_two_earlier_releases_of_one_sequence_are_refused_before_anything_is_signed(tmp_path):
    repo, bin_dir = stand_in_repository(tmp_path)
    done = delta_call((repo, bin_dir), tmp_path / "srv", ("VOLMAR-Setup-7.exe", 7), ("rebuilt-7.exe", 7))
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "publish-release: two earlier releases of sequence 7 given"
    recorded = [json.loads(line) for line in (tmp_path / "calls").read_text().splitlines()]
    assert [call["args"][0] for call in recorded] == ["delta", "delta"]
