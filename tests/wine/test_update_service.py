"""The launcher's update check with its Windows code (WinHTTP, CNG) under Wine,
against a release service published with `volmar-release` and served over
HTTPS on 127.0.0.1 with a certificate from a test authority that only this
Wine prefix trusts."""
from __future__ import annotations

import base64
import email.utils
import hashlib
import json
import pathlib
import re
import subprocess
import time
import uuid

import pytest

import release_service as rs
import winetools

DOCUMENT = "/v1/launcher-updates/current"
SLOW_RATE = 64 * 1024  # bytes a second
BUSY_UNTIL = int(time.time()) + 3600


class Service:
    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.ca = rs.Authority(folder / "ca")
        self.localhost = self.ca.server_cert("localhost")
        self.wrong_name = self.ca.server_cert("wrong.example")
        self.tool = rs.ReleaseTool(folder)
        self.setup = winetools.build_output("VOLMAR-Setup-test-next.exe")  # sequence 2, "0.0.2-test"
        self.ports: dict[str, int] = {}

    def origin(self, name: str) -> str:
        return f"https://localhost:{self.ports[name]}/"

    def root(self, name: str) -> pathlib.Path:
        return self.folder / "roots" / name

    def publish(self, name: str, url_path: str = "setup/VOLMAR-Setup-next.exe",
                rollout_percent: int | None = None) -> pathlib.Path:
        return self.tool.sign_and_publish(self.setup, self.origin(name), self.root(name), url_path,
                                          rollout_percent=rollout_percent)

    def files(self, name: str) -> dict[str, bytes]:
        root = self.root(name)
        return {"/" + str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}

    def check(self, name: str, sequence: int = 1, version: str = "0.0.1-test", home: pathlib.Path | None = None,
              cancel_after_ms: int | None = None, timeout: float = 240, check_now: bool = False,
              clock_offset: int | None = None):
        """One release check as a launcher of `sequence`/`version` runs it (as
        one that the user interface asked for with `check_now`; with its local
        clock `clock_offset` seconds off): (first line, elapsed milliseconds, home)."""
        if home is None:
            home = winetools.prefix() / "drive_c" / f"volmar-check-{uuid.uuid4().hex}"
            home.mkdir(parents=True)
        args = ["check-now" if check_now else "check", "C:\\" + home.name, self.origin(name), self.tool.key_id,
                self.tool.modulus_hex, "010001", "alpha", str(sequence), version]
        if cancel_after_ms is not None or clock_offset is not None:
            args.append(str(-1 if cancel_after_ms is None else cancel_after_ms))
        if clock_offset is not None:
            args.append(str(clock_offset))
        proc = winetools.run([winetools.build_output("volmar-update-check-test.exe"), *args], timeout=timeout)
        lines = proc.stdout.splitlines()
        assert len(lines) == 2 and lines[1].startswith("elapsed-ms="), proc.stdout + proc.stderr
        return lines[0], int(lines[1].split("=", 1)[1]), home

    def get(self, url: str, body: pathlib.Path, range_from: int | None = None,
            if_range: str | None = None) -> dict[str, str]:
        """One GET with WinHTTP: the head's fields as the client reports them
        (or "error"); the body lands in `body`."""
        args = ["get", url, winetools.to_windows(body)]
        if range_from is not None or if_range is not None:
            args.append("-" if range_from is None else str(range_from))
        if if_range is not None:
            args.append(if_range)
        proc = winetools.run([winetools.build_output("volmar-update-check-test.exe"), *args])
        return dict(line.split("=", 1) for line in proc.stdout.splitlines())


@pytest.fixture(scope="module")
def service(tmp_path_factory, wine):
    s = Service(tmp_path_factory.mktemp("release-service"))
    winetools.trust_authority(s.ca.cert)
    for name in ("good", "status404", "status500", "redirect", "oversized", "limit", "truncated", "old_tls",
                 "tls12_only", "tls13_only", "wrong_name", "short", "silent", "late", "rollout", "slow", "busy",
                 "busy_until", "delta", "undated"):
        s.ports[name] = rs.free_port()

    s.publish("good")
    s.publish("rollout", rollout_percent=0)
    for name in ("oversized", "limit", "truncated"):
        s.publish(name)
    # A document of exactly 32,768 bytes is read, one of 32,769 is not: the
    # signed document padded with blanks, which JSON ignores.
    for name, size in (("limit", 32768), ("oversized", 32769)):
        current = s.root(name) / DOCUMENT.lstrip("/")
        text = current.read_bytes().rstrip(b"\n")
        current.write_bytes(text + b" " * (size - len(text)))
    # A setup program that lost its last byte on the server.
    truncated = s.root("truncated") / "setup" / "VOLMAR-Setup-next.exe"
    truncated.write_bytes(truncated.read_bytes()[:-1])
    for name in ("short", "silent", "late", "slow", "tls12_only", "tls13_only", "undated"):
        s.publish(name)

    def static(name: str, extra: str = "") -> str:
        return f"    root {s.root(name)};\n    autoindex off;\n{extra}"

    servers = [
        rs.server_block(s.ports["good"], s.localhost, static("good")),
        rs.server_block(s.ports["status404"], s.localhost, f"    location = {DOCUMENT} {{ return 404; }}\n"),
        rs.server_block(s.ports["status500"], s.localhost, f"    location = {DOCUMENT} {{ return 500; }}\n"),
        # Followed, the redirect would lead to a sound document.
        rs.server_block(s.ports["redirect"], s.localhost,
                        f"    location = {DOCUMENT} {{ return 302 {s.origin('good')}{DOCUMENT.lstrip('/')}; }}\n"),
        rs.server_block(s.ports["oversized"], s.localhost, static("oversized")),
        rs.server_block(s.ports["limit"], s.localhost, static("limit")),
        rs.server_block(s.ports["truncated"], s.localhost, static("truncated")),
        rs.server_block(s.ports["old_tls"], s.localhost, static("good"), protocols="TLSv1 TLSv1.1",
                        ciphers="DEFAULT:@SECLEVEL=0"),
        rs.server_block(s.ports["tls12_only"], s.localhost, static("tls12_only"), protocols="TLSv1.2"),
        rs.server_block(s.ports["tls13_only"], s.localhost, static("tls13_only"), protocols="TLSv1.3"),
        rs.server_block(s.ports["wrong_name"], s.wrong_name, static("good")),
        rs.server_block(s.ports["rollout"], s.localhost, static("rollout")),
        # Laid out by its test: a document that offers a delta too.
        rs.server_block(s.ports["delta"], s.localhost, static("delta")),
        # The setup program comes steadily but slowly, as over a poor link.
        rs.server_block(s.ports["slow"], s.localhost,
                        static("slow", f"    location /setup/ {{ limit_rate {SLOW_RATE}; }}\n")),
        # A service that asks to be left alone, for a while or until a time.
        rs.server_block(s.ports["busy"], s.localhost,
                        "    location / { add_header Retry-After 120 always; return 503; }\n"),
        rs.server_block(s.ports["busy_until"], s.localhost,
                        f'    location / {{ add_header Retry-After "{email.utils.formatdate(BUSY_UNTIL, usegmt=True)}"'
                        " always; return 503; }\n"),
    ]
    with rs.nginx(s.folder / "nginx", servers) as access_log:
        s.access_log = access_log
        with rs.python_https(s.ports["short"], s.localhost, "short", s.files("short")), \
                rs.python_https(s.ports["silent"], s.localhost, "silent", {}), \
                rs.python_https(s.ports["late"], s.localhost, "late", s.files("late"), delay=20), \
                rs.python_https(s.ports["undated"], s.localhost, "undated", s.files("undated"), date="soon"):
            yield s


def cache_files(home: pathlib.Path) -> list[str]:
    updates = home / "updates"
    return sorted(p.name for p in updates.iterdir()) if updates.exists() else []


def test_a_published_release_is_fetched_verified_and_downloaded_and_a_current_one_is_left(service):
    result, _, home = service.check("good")
    digest = hashlib.sha256(service.setup.read_bytes()).hexdigest()
    assert result == f"candidate=C:\\{home.name}\\updates\\VOLMAR-Setup-{digest}.exe"
    assert cache_files(home) == [f"VOLMAR-Setup-{digest}.exe"]
    assert (home / "updates" / f"VOLMAR-Setup-{digest}.exe").read_bytes() == service.setup.read_bytes()
    log = service.access_log.read_text()
    assert '"VOLMAR-Launcher-Updater/2"' in log and "GET /setup/VOLMAR-Setup-next.exe" in log

    # The launcher of release 2 itself is current.
    result, _, _ = service.check("good", sequence=2, version="0.0.2-test")
    assert result == "current"

    # A cached setup program changed on disk is put aside and fetched again. A
    # download that a killed run left behind goes at the same step; a name that
    # only looks like one stays.
    cached = home / "updates" / f"VOLMAR-Setup-{digest}.exe"
    cached.write_bytes(b"MZ" + cached.read_bytes()[2:-1] + b"!")
    (home / "updates" / f"setup-{'0' * 32}.part").write_bytes(b"MZ cut short")
    lookalike = f"setup-{'0' * 31}.part"
    (home / "updates" / lookalike).write_bytes(b"not ours")
    result, _, _ = service.check("good", home=home)
    assert result.startswith("candidate=")
    names = cache_files(home)
    assert names[0] == f"VOLMAR-Setup-{digest}.exe" and names[2:] == [lookalike], names
    assert names[1].startswith("invalid-") and names[1].endswith(".cache") and len(names[1]) == 8 + 32 + 6
    assert cached.read_bytes() == service.setup.read_bytes()


def test_a_release_reaches_its_share_of_installations_and_check_now_takes_it_anyway(service):
    digest = hashlib.sha256(service.setup.read_bytes()).hexdigest()

    def taken(home: pathlib.Path) -> str:
        return f"candidate=C:\\{home.name}\\updates\\VOLMAR-Setup-{digest}.exe"

    # Halted: no installation takes it; the installation's number is drawn
    # and kept with the cache, and nothing is downloaded.
    service.publish("rollout", rollout_percent=0)
    result, _, home = service.check("rollout")
    assert result == "current"
    assert cache_files(home) == ["rollout-number"]
    number = (home / "updates" / "rollout-number").read_text()
    assert number.isdigit() and 0 <= int(number) <= 99, number
    result, _, _ = service.check("rollout", home=home)
    assert result == "current"
    assert (home / "updates" / "rollout-number").read_text() == number

    # Asked for by the user interface, it is taken all the same.
    result, _, _ = service.check("rollout", home=home, check_now=True)
    assert result == taken(home)

    # Raised to everyone, every installation takes it.
    service.publish("rollout", rollout_percent=100)
    result, _, fresh = service.check("rollout")
    assert result == taken(fresh)

    # A share: taken by an installation whose number lies below it, not at it.
    kept = winetools.prefix() / "drive_c" / f"volmar-check-{uuid.uuid4().hex}"
    (kept / "updates").mkdir(parents=True)
    (kept / "updates" / "rollout-number").write_text("42")
    service.publish("rollout", rollout_percent=42)
    result, _, _ = service.check("rollout", home=kept)
    assert result == "current"
    service.publish("rollout", rollout_percent=43)
    result, _, _ = service.check("rollout", home=kept)
    assert result == taken(kept)
    assert (kept / "updates" / "rollout-number").read_text() == "42"

    # A file that holds no number is moved out of the way and a new number put
    # in its place; nothing of the old one is left in the cache.
    for unusable in ("x", "", "100"):
        spoiled = winetools.prefix() / "drive_c" / f"volmar-check-{uuid.uuid4().hex}"
        (spoiled / "updates").mkdir(parents=True)
        (spoiled / "updates" / "rollout-number").write_text(unusable)
        service.publish("rollout", rollout_percent=0)
        result, _, _ = service.check("rollout", home=spoiled)
        assert result == "current"
        assert cache_files(spoiled) == ["rollout-number"]
        number = (spoiled / "updates" / "rollout-number").read_text()
        assert number.isdigit() and 0 <= int(number) <= 99, (unusable, number)


@pytest.mark.parametrize("name, error", [
    ("status404", "Update HTTP status"),
    ("status500", "Update HTTP status"),
    ("redirect", "Update HTTP status"),
    ("oversized", "Oversized release"),
    ("truncated", "Setup size mismatch"),
    ("short", "Incomplete setup"),
])
def test_answers_that_the_check_refuses(service, name, error):
    result, _, home = service.check(name)
    assert result == f"error={error}"
    left = [n for n in cache_files(home) if n.endswith(".part") or n.startswith("VOLMAR-Setup-")]
    if name != "short":
        assert not left
        return
    # A body cut short is no refusal of what came: it stays for the next check.
    setup = service.setup.read_bytes()
    assert left == [f"setup-{hashlib.sha256(setup).hexdigest()}.part"]
    kept = (home / "updates" / left[0]).read_bytes()
    assert 0 < len(kept) < len(setup) and setup.startswith(kept)


def test_a_document_of_exactly_the_limit_is_read(service):
    result, _, _ = service.check("limit")
    assert result.startswith("candidate=")


def handshake(port: int, version: str) -> str | None:
    """The protocol that `openssl s_client` settles on with the server when it
    offers only `version` (-tls1_1, ...), or None when the handshake fails."""
    proc = subprocess.run(["openssl", "s_client", "-brief", "-connect", f"127.0.0.1:{port}", "-servername",
                           "localhost", version, "-cipher", "DEFAULT:@SECLEVEL=0"],
                          input="", capture_output=True, text=True, timeout=30)
    found = re.search(r"^Protocol version: (\S+)$", proc.stdout + proc.stderr, re.MULTILINE)
    return found.group(1) if proc.returncode == 0 and found else None


@pytest.mark.parametrize("name, offered", [
    ("old_tls", {"-tls1": "TLSv1", "-tls1_1": "TLSv1.1", "-tls1_2": None, "-tls1_3": None}),
    ("tls12_only", {"-tls1_1": None, "-tls1_2": "TLSv1.2", "-tls1_3": None}),
    ("tls13_only", {"-tls1_1": None, "-tls1_2": None, "-tls1_3": "TLSv1.3"}),
])
def test_the_test_servers_speak_the_protocols_they_stand_for(service, name, offered):
    # Without this, a refusal of the old server or a success with one of the
    # others could come from a server that speaks something else.
    assert {v: handshake(service.ports[name], v) for v in offered} == offered


def wine_handshake(service, name: str, protocols: int) -> str:
    """What WinHTTP itself, asked for these WINHTTP_FLAG_SECURE_PROTOCOL_*
    bits, gets for the server's release document: "status=<n>" or
    "error=<step>: <code>"."""
    proc = winetools.run([winetools.build_output("volmar-update-check-test.exe"), "handshake",
                          service.origin(name) + DOCUMENT.lstrip("/"), hex(protocols)])
    return proc.stdout.strip()


def test_wine_speaks_tls_1_1_with_the_old_server_when_asked(service):
    # So the launcher's refusal of that server comes from what it asks for,
    # not from a Wine that cannot speak TLS 1.1 at all.
    assert wine_handshake(service, "old_tls", 0x0200) == "status=200"


@pytest.mark.parametrize("name", ["tls12_only", "tls13_only"])
def test_a_server_that_speaks_only_tls_1_2_or_only_tls_1_3_is_used(service, name):
    if name == "tls13_only":
        # Wine 8.0's WinHTTP drops its TLS 1.3 flag on the way to schannel,
        # and its schannel does not offer TLS 1.3 either, although GnuTLS
        # below it could: no client under such a Wine can reach the server.
        control = wine_handshake(service, name, 0x0800 | 0x2000)
        if control != "status=200":
            pytest.skip(f"this Wine's WinHTTP cannot negotiate TLS 1.3 ({control})")
    result, _, home = service.check(name)
    digest = hashlib.sha256(service.setup.read_bytes()).hexdigest()
    assert result == f"candidate=C:\\{home.name}\\updates\\VOLMAR-Setup-{digest}.exe", result
    assert (home / "updates" / f"VOLMAR-Setup-{digest}.exe").read_bytes() == service.setup.read_bytes()


@pytest.mark.parametrize("system, lines", [
    # A system that knows TLS 1.3 gets 1.2 and 1.3 (0x0800 | 0x2000) at once.
    ("tls13", ["tried=0x2800", "result=0"]),
    # One that refuses the 1.3 flag (ERROR_INVALID_PARAMETER) gets 1.2 alone.
    ("tls12", ["tried=0x2800,0x0800", "result=0"]),
    # One that takes neither: the error of the last value (12019), nothing older tried.
    ("none", ["tried=0x2800,0x0800", "result=12019"]),
    # One that takes neither and tells no error: still a failure (ERROR_NOT_SUPPORTED),
    # never a session left with the system's defaults.
    ("silent", ["tried=0x2800,0x0800", "result=50"]),
    # Wine's own WinHttpSetOption takes one of them.
    ("wine", ["result=0"]),
])
def test_the_client_asks_for_tls_1_2_and_1_3_or_for_1_2_alone(wine, system, lines):
    proc = winetools.run([winetools.build_output("volmar-update-check-test.exe"), "protocols", system])
    assert proc.stdout.splitlines() == lines, proc.stdout + proc.stderr
    assert proc.returncode == (0 if lines[-1] == "result=0" else 1)


@pytest.mark.parametrize("name", ["old_tls", "wrong_name"])
def test_servers_that_the_transport_refuses(service, name):
    result, _, home = service.check(name)
    assert result.startswith("error=HTTPS request failed"), result
    assert cache_files(home) == []


def test_a_server_that_never_answers_runs_into_the_time_out(service):
    result, elapsed, _ = service.check("silent")
    assert result == "error=Update check timed out" or result.startswith("error=HTTPS request failed"), result
    assert 14000 <= elapsed < 30000, elapsed


def test_cancelling_a_check_ends_the_pending_request_at_once(service):
    result, elapsed, _ = service.check("silent", cancel_after_ms=1000)
    assert result == "error=Update check cancelled"
    assert 1000 <= elapsed < 5000, elapsed


def test_cancelling_a_check_ends_a_download_while_data_keeps_coming(service):
    # Every read of the slow download completes at once; the cut must still
    # end the check within about a second, long before the download is done.
    cut_ms = 3000
    full_ms = service.setup.stat().st_size * 1000 // SLOW_RATE
    bound_ms = cut_ms + 2500
    assert full_ms > 2 * bound_ms, "the setup program is too small to show the cut"
    result, elapsed, home = service.check("slow", cancel_after_ms=cut_ms)
    print(f"cut at {cut_ms} ms of a {full_ms} ms download: the check ended at {elapsed} ms")
    assert result == "error=Update check cancelled", (result, elapsed)
    assert elapsed < bound_ms, elapsed
    # What came before the cut is kept for the next check, and nothing else.
    setup = service.setup.read_bytes()
    part = f"setup-{hashlib.sha256(setup).hexdigest()}.part"
    assert [n for n in cache_files(home) if n.endswith(".part") or n.startswith("VOLMAR-Setup-")] == [part]
    kept = (home / "updates" / part).read_bytes()
    assert 0 < len(kept) < len(setup) and setup.startswith(kept)


def setup_bytes_served(log: str) -> list[tuple[str, int]]:
    """(status, body bytes) of each request for the setup program in an nginx access log."""
    return [(m.group(1), int(m.group(2)))
            for m in re.finditer(r'"GET /setup/VOLMAR-Setup-next\.exe HTTP/1\.1" (\d{3}) (\d+) ', log)]


def test_a_slow_link_gets_the_setup_program_over_several_cut_checks_and_pays_for_it_once(service):
    # Each check is cut long before the whole program could arrive at the
    # link's speed: the fourth resumes where the third stopped and finishes.
    setup = service.setup.read_bytes()
    cut_ms = 4500
    assert len(setup) * 1000 // SLOW_RATE > 3 * cut_ms, "the setup program is too small to need four checks"
    before = service.access_log.read_text()
    home = None
    results = []
    for _ in range(8):
        result, _, home = service.check("slow", cancel_after_ms=cut_ms, home=home)
        results.append(result)
        if result.startswith("candidate="):
            break
    assert results[-1].startswith("candidate="), results
    assert len(results) >= 4 and all(r == "error=Update check cancelled" for r in results[:-1]), results
    cached = home / "updates" / f"VOLMAR-Setup-{hashlib.sha256(setup).hexdigest()}.exe"
    assert cached.read_bytes() == setup
    assert not [n for n in cache_files(home) if n.endswith(".part") or n.endswith(".validator")]
    # The bytes that nginx sent for it, as its log tells: the program once,
    # and at most 128 KiB in flight at each cut (384 KiB for three).
    served = setup_bytes_served(service.access_log.read_text()[len(before):])
    assert [status for status, _ in served] == ["200"] + ["206"] * (len(served) - 1), served
    total = sum(n for _, n in served)
    cuts = len(results) - 1
    print(f"setup program {len(setup)} bytes in {len(results)} checks; nginx sent {total} bytes "
          f"({total - len(setup)} more than the program, {cuts} cuts): {served}")
    assert len(setup) <= total <= len(setup) + cuts * 128 * 1024, (total, len(setup), served)


def test_the_setup_program_may_take_longer_than_one_read_to_answer(service):
    # 20 seconds: more than the 15 s of a read, less than the 30 s that the
    # response of the setup program may take.
    result, elapsed, _ = service.check("late")
    assert result.startswith("candidate="), result
    assert elapsed >= 20000


def test_a_range_request_is_answered_with_its_part_and_the_fields_to_resume_by(service, tmp_path):
    setup = service.setup.read_bytes()
    n = len(setup)
    url = service.origin("good") + "setup/VOLMAR-Setup-next.exe"
    published = service.root("good") / "setup" / "VOLMAR-Setup-next.exe"
    whole = service.get(url, tmp_path / "whole")
    assert whole["status"] == "200" and whole["content-range"] == "none", whole
    assert whole["content-length"] == str(n)
    assert (tmp_path / "whole").read_bytes() == setup
    etag, modified = whole["etag"], whole["last-modified"]
    assert re.fullmatch(r'"[0-9a-f]+-[0-9a-f]+"', etag), etag  # nginx's tag of a static file
    assert modified == email.utils.formatdate(int(published.stat().st_mtime), usegmt=True)

    rows = [
        (1000, None, "206", f"1000-{n - 1}/{n}", 1000),
        (1000, etag, "206", f"1000-{n - 1}/{n}", 1000),
        (1000, modified, "206", f"1000-{n - 1}/{n}", 1000),
        (n - 1, None, "206", f"{n - 1}-{n - 1}/{n}", n - 1),
        (1000, '"changed"', "200", "none", 0),  # the file changed: it comes whole
    ]
    for i, (start, if_range, status, content_range, offset) in enumerate(rows):
        head = service.get(url, tmp_path / f"part{i}", start, if_range)
        row = (start, if_range)
        assert head["status"] == status and head["content-range"] == content_range, (row, head)
        assert head["content-length"] == str(n - offset) and head["etag"] == etag, (row, head)
        assert (tmp_path / f"part{i}").read_bytes() == setup[offset:], row

    # A value that would add a line to the request is not sent at all.
    before = service.access_log.read_text()
    refused = service.get(url, tmp_path / "refused", 1000, "%22v%22%0D%0AX-Injected: 1")
    assert refused == {"error": "HTTPS request refused: If-Range holds a character that a header line cannot carry"}
    assert service.access_log.read_text() == before


def test_retry_after_is_reported_as_seconds_to_wait(service, tmp_path):
    head = service.get(service.origin("busy") + DOCUMENT.lstrip("/"), tmp_path / "busy")
    assert head["status"] == "503" and head["retry-after"] == "120", head

    # A time: counted from the response's Date, which nginx takes from the
    # same clock as this test.
    before = int(time.time())
    head = service.get(service.origin("busy_until") + DOCUMENT.lstrip("/"), tmp_path / "busy_until")
    after = int(time.time()) + 1
    assert head["status"] == "503", head
    assert BUSY_UNTIL - after <= int(head["retry-after"]) <= BUSY_UNTIL - before, (head, BUSY_UNTIL - before)


def signed(service: Service, payload: dict) -> bytes:
    """The release document `payload`, signed with the service's key as the release tool signs."""
    body = json.dumps(payload).encode()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(service.tool.private)], input=body,
                               capture_output=True, check=True).stdout
    return json.dumps({"algorithm": "RS256", "keyId": service.tool.key_id,
                       "payload": base64.b64encode(body).decode(),
                       "signature": base64.b64encode(signature).decode()}).encode()


def test_a_delta_from_the_installed_release_is_taken_while_its_launcher_runs(service):
    """The check proves every file of the installed release 1 with the Windows
    file functions, the launcher's own program among them while it runs from
    the application folder, before it takes the delta that release 2 offers
    from release 1; one changed file makes it take release 2's own program."""
    home = winetools.prefix() / "drive_c" / f"volmar-check-{uuid.uuid4().hex}"
    app = home / "app"
    files = {"launcher/VOLMAR-Launcher.exe": winetools.build_output("volmar-wine-helper.exe").read_bytes(),
             "launcher/PlayerLauncher.ps1": b"Write-Output 'release 1'\r\n",
             "README_PLAYER_RU.txt": "Релиз 1".encode()}
    for path, data in files.items():
        (app / path).parent.mkdir(parents=True, exist_ok=True)
        (app / path).write_bytes(data)
    manifest = json.dumps({"schema": 1, "project": "VOLMAR", "sequence": 1, "launcherVersion": "0.0.1-test",
                           "files": {p: {"sha256": hashlib.sha256(d).hexdigest(), "size": len(d)}
                                     for p, d in sorted(files.items())}}).encode()
    (app / "volmar-payload.json").write_bytes(manifest)
    identity = hashlib.sha256(manifest).hexdigest()
    (home / "active-app.json").write_text(json.dumps({"sequence": 1, "payloadSha256": identity}))

    # Release 2's document as the release tool signed it, on this server, with
    # a delta from release 1.
    published = json.loads((service.root("good") / DOCUMENT.lstrip("/")).read_bytes())
    payload = json.loads(base64.b64decode(published["payload"]))
    origin = service.origin("delta")
    payload["setup"]["url"] = origin + "setup/VOLMAR-Setup-next.exe"
    delta = b"MZ" + bytes(range(256)) * 40
    payload["deltas"] = [{"from": identity, "sequence": 1, "url": origin + "setup/VOLMAR-Delta.exe",
                          "sha256": hashlib.sha256(delta).hexdigest(), "size": len(delta)}]
    root = service.root("delta")
    (root / "setup").mkdir(parents=True)
    (root / DOCUMENT.lstrip("/")).parent.mkdir(parents=True)
    (root / DOCUMENT.lstrip("/")).write_bytes(signed(service, payload))
    (root / "setup" / "VOLMAR-Setup-next.exe").write_bytes(service.setup.read_bytes())
    (root / "setup" / "VOLMAR-Delta.exe").write_bytes(delta)

    def candidate(program: bytes) -> str:
        return f"candidate=C:\\{home.name}\\updates\\VOLMAR-Setup-{hashlib.sha256(program).hexdigest()}.exe"

    with winetools.windows_sleeper(app / "launcher" / "VOLMAR-Launcher.exe", seconds=120):
        result, _, _ = service.check("delta", home=home)
        assert result == candidate(delta)
        (app / "README_PLAYER_RU.txt").write_bytes("Релиз 1, изменён".encode())
        result, _, _ = service.check("delta", home=home)
        assert result == candidate(service.setup.read_bytes())
    assert not (home / "updates" / "delta-spent.json").exists(), "the check itself hands nothing over"


def test_the_expiry_is_judged_by_the_date_that_winhttp_brings(service, tmp_path):
    # nginx dates its answers by the same clock as this test.
    before = int(time.time())
    head = service.get(service.origin("good") + DOCUMENT.lstrip("/"), tmp_path / "document")
    after = int(time.time()) + 1
    assert head["status"] == "200" and before <= int(head["date"]) <= after, (head, before, after)
    head = service.get(service.origin("undated") + DOCUMENT.lstrip("/"), tmp_path / "undated")
    assert head["status"] == "200" and head["date"] == "none", head

    # The document expires in an hour. A player's clock two months ahead still
    # takes the release by the service's Date; with no Date to believe, the
    # check goes by that clock and finds the document expired.
    ahead = 60 * 86400
    result, _, _ = service.check("good", clock_offset=ahead)
    assert result.startswith("candidate="), result
    result, _, _ = service.check("undated")
    assert result.startswith("candidate="), result
    result, _, home = service.check("undated", clock_offset=ahead)
    assert result == "error=Release policy rejected", result
    assert cache_files(home) == []
