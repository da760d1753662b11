"""The shared primitives: link check, guarded read, atomic write, sha, active, crash hook."""

import hashlib
import json
import os
import subprocess
import sys
import time

import pytest

import releases

engine = releases.load("app_update")


# ----------------------------------------------------------------------------- safe


@pytest.mark.parametrize("where", ["self", "parent", "above-home"])
def test_safe_refuses_a_link_at_any_level(tmp_path, where):
    real = tmp_path / "real"
    (real / "inner").mkdir(parents=True)
    (real / "inner" / "doc.json").write_text("{}")
    if where == "self":
        os.symlink(real / "inner" / "doc.json", tmp_path / "link.json")
        target = tmp_path / "link.json"
    elif where == "parent":
        os.symlink(real / "inner", tmp_path / "linked")
        target = tmp_path / "linked" / "doc.json"
    else:
        os.symlink(real, tmp_path / "profile")
        target = tmp_path / "profile" / "inner" / "VOLMAR-Tervane" / "missing.json"
    with pytest.raises(engine.Refusal) as caught:
        engine.safe(target)
    assert str(caught.value) == engine.MSG_LINK


def test_safe_sees_a_link_that_dot_dot_steps_out_of(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", tmp_path / "link")
    with pytest.raises(engine.Refusal):
        engine.safe(str(tmp_path / "link" / ".." / "home"))


def test_safe_passes_missing_entries_and_keeps_the_path_unfolded(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert engine.safe("a/../b/c.json") == os.path.join(str(tmp_path), "a/../b/c.json")
    assert engine.safe(tmp_path / "not" / "there") == str(tmp_path / "not" / "there")


# ----------------------------------------------------------------------------- read

LIMIT = engine.DOCUMENT_LIMIT


def _json_string_of(size):
    return b'"' + b"a" * (size - 2) + b'"'


@pytest.mark.parametrize(
    "content, error",
    [
        (_json_string_of(LIMIT), None),
        (_json_string_of(LIMIT + 1), engine.MSG_DOCUMENT),
        (b"\xef\xbb\xbf{}", "BOM"),
        (b'{"a": "\xff"}', "utf-8"),
        (b'{"a": "\xed\xa0\x80"}', "utf-8"),  # an encoded surrogate is not UTF-8
        (b"{'a': 1}", "property name"),
        (b"{}{}", "Extra data"),
        (b'{"a": NaN}', "NaN"),
        (b"[" * 100000 + b"]" * 100000, "nested"),
        (b"", "Expecting value"),
    ],
    ids=["exact-limit", "limit+1", "bom", "invalid-utf8", "surrogate", "not-json",
         "two-values", "nan", "deep", "empty"],
)
def test_read_guards(tmp_path, content, error):
    path = tmp_path / "doc.json"
    path.write_bytes(content)
    if error is None:
        assert engine.read(path) == "a" * (LIMIT - 2)
        return
    with pytest.raises(ValueError) as caught:
        engine.read(path)
    assert error in str(caught.value)


@pytest.mark.parametrize("kind", ["missing", "folder"])
def test_read_refuses_what_is_not_a_regular_file(tmp_path, kind):
    path = tmp_path / "doc.json"
    if kind == "folder":
        path.mkdir()
    with pytest.raises(engine.Refusal) as caught:
        engine.read(path)
    assert str(caught.value) == engine.MSG_DOCUMENT


# ----------------------------------------------------------------------------- write


def test_write_layout_is_exact(tmp_path):
    path = tmp_path / "doc.json"
    engine.write(path, {"schema": 1, "name": "Тервань", "list": [True, None], "empty": {},
                        "nested": {"b": 2, "a": 1.5}})
    expected = (
        '{\r\n  "schema": 1,\r\n  "name": "Тервань",\r\n  "list": [\r\n    true,\r\n'
        '    null\r\n  ],\r\n  "empty": {},\r\n  "nested": {\r\n    "b": 2,\r\n'
        '    "a": 1.5\r\n  }\r\n}'
    ).encode("utf-8")
    assert path.read_bytes() == expected
    assert os.listdir(tmp_path) == ["doc.json"]


def test_write_replaces_and_reads_back(tmp_path):
    path = tmp_path / "doc.json"
    engine.write(path, {"v": 1})
    engine.write(path, {"v": 2})
    assert engine.read(path) == {"v": 2}
    assert os.listdir(tmp_path) == ["doc.json"]


@pytest.mark.parametrize("failing", ["replace", "fsync", "write"])
def test_failed_write_keeps_the_target_and_removes_the_temporary(tmp_path, monkeypatch, failing):
    path = tmp_path / "doc.json"
    path.write_bytes(b'{"old": true}')

    def refuse(*args, **kwargs):
        raise PermissionError(13, "Access is denied")

    monkeypatch.setattr(engine.os, failing, refuse)
    with pytest.raises(PermissionError):
        engine.write(path, {"new": True})
    monkeypatch.undo()
    assert path.read_bytes() == b'{"old": true}'
    assert os.listdir(tmp_path) == ["doc.json"]


def test_write_refuses_a_linked_target_and_unencodable_values(tmp_path):
    (tmp_path / "real.json").write_text("{}")
    os.symlink(tmp_path / "real.json", tmp_path / "link.json")
    with pytest.raises(engine.Refusal):
        engine.write(tmp_path / "link.json", {})
    with pytest.raises(ValueError):
        engine.write(tmp_path / "doc.json", {"bad": "\ud800"})
    with pytest.raises(ValueError):
        engine.write(tmp_path / "doc.json", {"bad": float("nan")})
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]


# ----------------------------------------------------------------------------- sha, active


def test_sha_streams_whole_files(tmp_path, monkeypatch):
    data = os.urandom(engine.CHUNK * 2 + 12345)
    path = tmp_path / "big.bin"
    path.write_bytes(data)
    (tmp_path / "empty").write_bytes(b"")
    requested = []
    real_read = os.read

    def counting_read(fd, size):
        requested.append(size)
        return real_read(fd, size)

    monkeypatch.setattr(engine.os, "read", counting_read)
    assert engine.sha(path) == hashlib.sha256(data).hexdigest()
    assert max(requested) <= engine.CHUNK
    assert engine.sha(tmp_path / "empty") == hashlib.sha256(b"").hexdigest()


def test_active(tmp_path):
    assert engine.active(tmp_path) is None
    (tmp_path / "active-app.json").write_text(json.dumps({"sequence": 3}))
    assert engine.active(tmp_path) == {"sequence": 3}
    (tmp_path / "active-app.json").write_text("[1]")
    with pytest.raises(engine.Refusal):
        engine.active(tmp_path)


# ----------------------------------------------------------------------------- crash hook

_PROBE = (
    "import sys; sys.path.insert(0, %r); import app_update; "
    "app_update.crash_point('install.after-journal'); print('alive')" % str(releases.INSTALLER)
)


def _probe(env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("VOLMAR_TEST_CRASH")}
    full.update(env)
    return subprocess.run([sys.executable, "-c", _PROBE], env=full, capture_output=True,
                          text=True, timeout=60)


def test_crash_hook_fires_only_with_a_matching_fresh_seal():
    now = int(time.time())
    point = "install.after-journal"
    good = engine.crash_seal(point, now + 60)
    cases = [
        ({}, True),
        ({engine.CRASH_POINT_VARIABLE: point}, True),
        ({engine.CRASH_POINT_VARIABLE: point, engine.CRASH_SEAL_VARIABLE: "1"}, True),
        ({engine.CRASH_POINT_VARIABLE: point,
          engine.CRASH_SEAL_VARIABLE: engine.crash_seal("install.after-marker", now + 60)}, True),
        ({engine.CRASH_POINT_VARIABLE: point,
          engine.CRASH_SEAL_VARIABLE: engine.crash_seal(point, now - 5)}, True),
        ({engine.CRASH_POINT_VARIABLE: point,
          engine.CRASH_SEAL_VARIABLE: engine.crash_seal(point, now + 100000)}, True),
        ({engine.CRASH_POINT_VARIABLE: "install.after-marker", engine.CRASH_SEAL_VARIABLE: good},
         True),
        ({engine.CRASH_POINT_VARIABLE: point, engine.CRASH_SEAL_VARIABLE: good}, False),
    ]
    for env, survives in cases:
        result = _probe(env)
        assert (result.stdout.strip() == "alive") == survives, env
        if not survives:
            assert result.returncode == -9


# ----------------------------------------------------------------------------- retries


class HeldByScanner:
    """Stands in for an os function: the first `failures` calls fail as a scanner's open
    handle makes them fail on Windows (winerror `code`), then the real function runs."""

    def __init__(self, real, failures, code):
        self.real, self.failures, self.code, self.calls = real, failures, code, 0

    def __call__(self, *arguments):
        self.calls += 1
        if self.failures is None or self.calls <= self.failures:
            error = PermissionError(13, "held by a scanner")
            error.winerror = self.code
            raise error
        return self.real(*arguments)


@pytest.fixture
def scanner(monkeypatch):
    """Windows' transient errors, recorded pauses instead of sleeping."""
    pauses = []
    monkeypatch.setattr(engine, "_transient",
                        lambda error: getattr(error, "winerror", None) in engine.TRANSIENT_WINERRORS)
    monkeypatch.setattr(engine, "_pause", pauses.append)

    def hold(name, failures, code=32):
        fake = HeldByScanner(getattr(os, name), failures, code)
        monkeypatch.setattr(os, name, fake)
        return fake

    hold.pauses = pauses
    return hold


ALL_PAUSES = [0.01, 0.02, 0.04, 0.08, 0.16, 0.32] + [0.5] * 8


@pytest.mark.parametrize("failures, code, calls, pauses, succeeds", [
    (0, 32, 1, [], True),
    (3, 32, 4, [0.01, 0.02, 0.04], True),
    (2, 5, 3, [0.01, 0.02], True),
    (1, 33, 2, [0.01], True),
    (14, 32, 15, ALL_PAUSES, True),   # the last attempt the budget allows
    (None, 32, 15, ALL_PAUSES, False),
    (None, 2, 1, [], False),          # not a scanner's error: no retry
])
def test_write_outlasts_a_scanner_within_the_budget(tmp_path, scanner, failures, code, calls, pauses,
                                                    succeeds):
    target = tmp_path / "doc.json"
    engine.write(target, {"old": True})
    replace = scanner("replace", failures, code)
    if succeeds:
        engine.write(target, {"new": True})
        assert engine.read(target) == {"new": True}
    else:
        with pytest.raises(OSError) as caught:
            engine.write(target, {"new": True})
        assert caught.value.winerror == code
        assert engine.read(target) == {"old": True}
    assert replace.calls == calls
    assert scanner.pauses == pytest.approx(pauses)
    assert sum(ALL_PAUSES) <= engine.RETRY_BUDGET < sum(ALL_PAUSES) + engine.RETRY_LONGEST_PAUSE
    assert sorted(p.name for p in tmp_path.iterdir()) == ["doc.json"], "no temporary file is left"


@pytest.mark.parametrize("name, run", [
    ("rename", lambda tmp: engine._rename(str(tmp / "a"), str(tmp / "b"))),
    ("unlink", lambda tmp: engine.unlink(str(tmp / "a"))),
])
def test_renames_and_deletions_retry_too(tmp_path, scanner, name, run):
    (tmp_path / "a").write_bytes(b"x")
    fake = scanner(name, 2)
    run(tmp_path)
    assert fake.calls == 3
    assert not (tmp_path / "a").exists()


def test_no_retry_outside_windows(tmp_path, monkeypatch):
    # The real classification: Linux never shows a scanner's errors, so a failure is final.
    fake = HeldByScanner(os.replace, None, 32)
    monkeypatch.setattr(os, "replace", fake)
    with pytest.raises(PermissionError):
        engine.write(tmp_path / "doc.json", {})
    assert fake.calls == 1
