#!/usr/bin/env python3
"""The Linux build's two programs of the native launcher, run as a user would:

  release-verify  accepted document as one JSON line (exit 0), refusal on
                  standard error (exit 1), wrong command line (exit 2);
  VOLMAR-Launcher the stand-in launcher in an installed home: integrity check,
                  health proof and its deadline, signal folder, single instance.

Usage: programs_test.py RELEASE_VERIFY LAUNCHER INTEGRITY_TREE_FILE
"""
import base64
import hashlib
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def release_verify(tool, work):
    def key_pair(name):
        key, pub = work / f"{name}.pem", work / f"{name}-pub.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", key],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True, capture_output=True)
        return key, pub

    key, pub = key_pair("key")
    backup_key, backup_pub = key_pair("backup")
    now = int(time.time())

    def envelope(release, key_id="k1", signer=key):
        payload = json.dumps(release).encode()
        (work / "p").write_bytes(payload)
        subprocess.run(["openssl", "dgst", "-sha256", "-sign", signer, "-out", work / "s", work / "p"], check=True)
        path = work / f"envelope-{uuid.uuid4().hex}.json"
        path.write_text(json.dumps({"algorithm": "RS256", "keyId": key_id,
                                    "payload": base64.b64encode(payload).decode(),
                                    "signature": base64.b64encode((work / "s").read_bytes()).decode()}))
        return path

    release = {"schema": 1, "kind": "launcher", "platform": "windows-x64", "channel": "beta", "sequence": 5,
               "expiresAt": now + 600, "launcherVersion": "1.2.3",
               "setup": {"url": "https://rel.example.test:8443/s/VOLMAR-Setup.exe?x=\"1\"", "sha256": "b" * 64,
                         "size": 4096}}
    args = ["--public-key", pub, "--key-id", "k1", "--origin", "https://rel.example.test:8443/",
            "--channel", "beta", "--sequence", "4", "--version", "1.2.0", "--now", str(now)]

    ok = subprocess.run([tool, "--envelope", envelope(release), *args], capture_output=True, text=True)
    check(ok.returncode == 0, f"release-verify accepts: {ok.stderr}")
    lines = ok.stdout.splitlines()
    check(len(lines) == 1, "one JSON line")
    if lines:
        check(json.loads(lines[0]) == {"version": "1.2.3", "sequence": 5, "url": release["setup"]["url"],
                                       "sha256": "b" * 64, "size": 4096, "rolloutPercent": 100, "deltas": []},
              f"accepted release: {lines[0]}")
    # The deltas offered, each as the document names it, in its order.
    deltas = [{"from": c * 64, "sequence": n, "url": f"https://rel.example.test:8443/s/delta-{n}.exe",
               "sha256": "c" * 64, "size": 1000 + n} for c, n in (("e", 4), ("d", 3))]
    offered = subprocess.run([tool, "--envelope", envelope({**release, "deltas": deltas}), *args],
                             capture_output=True, text=True)
    check(offered.returncode == 0 and json.loads(offered.stdout)["deltas"] == deltas,
          f"deltas: {offered.stdout!r} {offered.stderr!r}")
    shared = subprocess.run([tool, "--envelope", envelope({**release, "rollout": {"percent": 5}}), *args],
                            capture_output=True, text=True)
    check(shared.returncode == 0 and json.loads(shared.stdout)["rolloutPercent"] == 5,
          f"rollout percent: {shared.stdout!r} {shared.stderr!r}")

    bad = subprocess.run([tool, "--envelope", envelope(release, key_id="K1"), *args], capture_output=True, text=True)
    check(bad.returncode == 1 and bad.stderr == "Unexpected signing key\n" and bad.stdout == "",
          f"release-verify refuses: {bad.returncode} {bad.stderr!r}")
    late = subprocess.run([tool, "--envelope", envelope(release), *args[:-1], str(now + 600)],
                          capture_output=True, text=True)
    check(late.returncode == 1 and late.stderr == "Release policy rejected\n", f"expired: {late.stderr!r}")
    usage = subprocess.run([tool, "--envelope", "x"], capture_output=True, text=True)
    check(usage.returncode == 2 and usage.stderr.startswith("usage: release-verify"), "usage")

    # Judged as a launcher judges: by the service's Date unless it lies before
    # the build, else by the player's clock (--now), here two months ahead.
    ahead, built = now + 60 * 86400, now - 30 * 86400
    local = [*args[:-1], str(ahead)]
    rows = [
        ("the service's date", ["--server-date", str(now), "--built-at", str(built)], 0, ""),
        ("the service's date, no build time", ["--server-date", str(now)], 0, ""),
        ("the build time given first", ["--built-at", str(built), "--server-date", str(now)], 0, ""),
        ("no service's date", ["--built-at", str(built)], 1, "Release policy rejected\n"),
        ("a date before the build", ["--server-date", str(built - 1), "--built-at", str(built)], 1,
         "Release policy rejected\n"),
        ("a date after the expiry", ["--server-date", str(now + 600)], 1, "Release policy rejected\n"),
        ("a date that is no number", ["--server-date", "soon"], 2, None),
        ("a date beyond 64 bits", ["--server-date", "9223372036854775808"], 2, None),
        ("a negative build time", ["--built-at", "-1"], 2, None),
        ("the date twice", ["--server-date", str(now), "--server-date", str(now)], 2, None),
        ("a date without its value", ["--server-date"], 2, None),
    ]
    for name, extra, status, error in rows:
        run = subprocess.run([tool, "--envelope", envelope(release), *local, *extra], capture_output=True, text=True)
        if status == 2:
            check(run.returncode == 2 and run.stderr.startswith("usage: release-verify") and run.stdout == "",
                  f"{name}: {run.returncode} {run.stderr!r}")
        else:
            check(run.returncode == status and (error is None or run.stderr == error)
                  and (run.stdout != "") == (status == 0), f"{name}: {run.returncode} {run.stderr!r}")

    # A launcher's backup key: the document's key id names the key that must verify it.
    by_backup = envelope(release, key_id="k2", signer=backup_key)
    backup = ["--backup-public-key", backup_pub, "--backup-key-id", "k2"]
    for name, extra_args, document, code, stderr in [
            ("backup-signed, with the backup", backup, by_backup, 0, ""),
            ("backup-signed, without the backup", [], by_backup, 1, "Unexpected signing key\n"),
            ("primary-signed, with the backup", backup, envelope(release), 0, ""),
            ("backup-signed under the primary's id", backup, envelope(release, signer=backup_key), 1,
             "Release signature mismatch\n"),
            ("the backup's id the primary's", backup[:3] + ["k1"], by_backup, 1, "Invalid signed release\n"),
            ("the backup key not a key", backup[:1] + [work / "p"] + backup[2:], by_backup, 1,
             f"{work / 'p'}: not an RSA public key in PEM form\n")]:
        done = subprocess.run([tool, "--envelope", document, *args, *extra_args], capture_output=True, text=True)
        check((done.returncode, done.stderr) == (code, stderr), f"{name}: {done.returncode} {done.stderr!r}")
        check((done.stdout != "") == (code == 0), f"{name}: output {done.stdout!r}")
    # Both backup options or neither.
    for half in (backup[:2], backup[2:]):
        done = subprocess.run([tool, "--envelope", by_backup, *args, *half], capture_output=True, text=True)
        check(done.returncode == 2 and done.stderr.startswith("usage: release-verify") and done.stdout == "",
              f"one backup option alone is a usage error: {half} {done.returncode} {done.stderr!r}")


def launcher(program, tree, work):
    home = work / "VOLMAR-Tervane"
    shutil.copytree(tree, home / "app")
    exe = home / "app" / "launcher" / "VOLMAR-Launcher"
    shutil.copy2(program, exe)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(work))

    nonce = uuid.uuid4().hex
    first = subprocess.Popen([exe], env=dict(env, VOLMAR_UPDATE_HEALTH=nonce), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        proof = home / f"health-{nonce}.ok"
        check(wait_for(proof.exists, 30), "health proof written")
        check(proof.exists() and proof.read_bytes() == b"ready", "health proof content")
        check(wait_for(lambda: any(home.glob("updates/check-*/checked")), 60), "the update check ran")
        checked = list(home.glob("updates/check-*/checked"))
        check(bool(checked) and checked[0].read_text() == "unavailable", "no service: unavailable")

        other = uuid.uuid4().hex
        second = subprocess.run([exe], env=dict(env, VOLMAR_UPDATE_HEALTH=other), capture_output=True, timeout=60)
        check(second.returncode == 0, "second instance ends")
        check(not (home / f"health-{other}.ok").exists(), "second instance proves nothing")
        check(first.poll() is None, "first instance still runs")

        # A proven update waits: with no lock file held the interface lets it in
        # and closes; this run found no candidate itself, so nothing starts.
        if checked:
            (checked[0].parent / "ready").write_bytes(b"0.2.0")
        check(wait_for(lambda: first.poll() is not None, 15), "the interface closes for the update")
        check((home / "app-operation.lock").exists() and (home / "game-operation.lock").exists(),
              "both lock files were opened")
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGTERM)
        first.wait(timeout=60)
    check(first.returncode == 0, f"first instance ends cleanly ({first.returncode})")
    check(not list(home.glob("updates/check-*")), "the signal folder is deleted at the end")

    # A proof that can never be written (a folder in its place): the render
    # deadline ends the run with 1 once no write is under way, says why, and
    # deletes the signal folder; nothing of the proof's writing is left.
    stuck = uuid.uuid4().hex
    (home / f"health-{stuck}.ok").mkdir()
    ended = subprocess.run([exe], env=dict(env, VOLMAR_UPDATE_HEALTH=stuck), capture_output=True, timeout=90)
    check(ended.returncode == 1, f"the render deadline ends the run ({ended.returncode})")
    check((home / f"health-{stuck}.ok").is_dir(), "no proof in place of the folder")
    check(not list(home.glob(f"health-{stuck}.ok.*")), "no half-written proof left")
    host_log = home / "logs" / "launcher-host.log"
    text = host_log.read_bytes().decode() if host_log.exists() else ""
    check(re.fullmatch(r"\S+Z StartError: the launcher window did not render within 25 seconds\r\n", text)
          is not None, f"deadline log line: {text!r}")
    check(not list(home.glob("updates/check-*")), "the deadline deletes the signal folder")
    host_log.unlink(missing_ok=True)

    without_threads(exe, home, work, env)

    lock = home / "app" / "MOD_LOCK.json"
    lock.write_bytes(lock.read_bytes() + b"\n")
    failed = subprocess.run([exe], env=dict(env, VOLMAR_UPDATE_HEALTH=uuid.uuid4().hex), capture_output=True,
                            timeout=60)
    check(failed.returncode == 1, "changed file ends the start")
    log = (home / "logs" / "launcher-host.log").read_bytes().decode()
    check(re.fullmatch(r"\S+Z IntegrityError: Launcher integrity check failed: " + re.escape(str(lock)) + "\r\n",
                       log) is not None, f"log line: {log!r}")


def without_threads(exe, home, work, env):
    """A run that can start no thread (the user's process limit is reached):
    the main thread's failure ends it like any other, with its log line and
    exit 1, never an abort. The limit holds only for a user other than root."""
    if os.geteuid() != 0:
        print("skipped: a run without threads needs root to start it as another user", file=sys.stderr)
        return
    for path in [work, *work.rglob("*")]:
        os.chown(path, 65534, 65534, follow_symlinks=False)
    work.parent.chmod(0o755)

    def no_second_task():
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

    # The leak check at the end needs a thread of its own.
    run_env = dict(env, ASAN_OPTIONS="detect_leaks=0", HOME=str(work))
    ended = subprocess.run([exe], env=dict(run_env, VOLMAR_UPDATE_HEALTH=uuid.uuid4().hex), capture_output=True,
                           timeout=60, user=65534, group=65534, extra_groups=[], preexec_fn=no_second_task)
    check(ended.returncode == 1, f"no thread: exit 1 ({ended.returncode}) {ended.stderr[-400:]!r}")
    host_log = home / "logs" / "launcher-host.log"
    text = host_log.read_bytes().decode() if host_log.exists() else ""
    check(re.fullmatch(r"\S+Z StartError: the launcher stopped on an unexpected failure: .+\r\n", text) is not None,
          f"no thread: log line {text!r}")
    check(not list(home.glob("updates/check-*")), "no thread: no signal folder left")
    host_log.unlink(missing_ok=True)


def main():
    tool, program = map(pathlib.Path, sys.argv[1:3])
    # The build names the payload tree that the launcher's list came from.
    tree = pathlib.Path(pathlib.Path(sys.argv[3]).read_text().strip())
    with tempfile.TemporaryDirectory(prefix="volmar-launcher-programs-") as tmp:
        work = pathlib.Path(tmp)
        (work / "rv").mkdir()
        (work / "home").mkdir()
        release_verify(tool, work / "rv")
        launcher(program, tree, work / "home")
    print("failures:", len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
