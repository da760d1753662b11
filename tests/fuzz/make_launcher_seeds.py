#!/usr/bin/env python3
"""Writes the seed corpora of the launcher's fuzzers from the cases of its tests:
release documents (valid and refused by each rule), envelopes signed with the
given key (valid, and broken in each way the verification names), JSON texts
and update addresses.

Usage: make_launcher_seeds.py OUT_DIR KEY_PEM
  writes OUT_DIR/release, OUT_DIR/verify, OUT_DIR/json and OUT_DIR/url.
"""
import base64
import json
import os
import subprocess
import sys

ORIGIN_HOST = "updates.example.test"
NOW = 1800000000  # the fuzzers' fixed time


def release(**over):
    doc = {
        "schema": 1, "kind": "launcher", "platform": "windows-x64", "channel": "alpha",
        "sequence": 8, "expiresAt": NOW + 3600, "launcherVersion": "0.2.0",
        "setup": {"url": "https://%s/files/VOLMAR-Setup-0.2.0.exe" % ORIGIN_HOST, "sha256": "a" * 64,
                  "size": 1048576},
    }
    setup = over.pop("setup", {})
    for k, v in over.items():
        if v is None:
            doc.pop(k, None)
        else:
            doc[k] = v
    for k, v in setup.items():
        if v is None:
            doc["setup"].pop(k, None)
        else:
            doc["setup"][k] = v
    return json.dumps(doc).encode()


RELEASES = {
    "newer": release(),
    "current": release(sequence=7, launcherVersion="0.1.0"),
    "same-sequence-other-version": release(sequence=7),
    "newer-same-version": release(launcherVersion="0.1.0"),
    "older": release(sequence=6, launcherVersion="0.0.9"),
    "suffix-version": release(launcherVersion="1.2.3-beta.1"),
    "bad-version": release(launcherVersion="1.2"),
    "expired": release(expiresAt=NOW - 1),
    "other-channel": release(channel="beta"),
    "unknown-channel": release(channel="nightly"),
    "schema-2": release(schema=2),
    "other-host": release(setup={"url": "https://evil.example.test/x.exe"}),
    "other-port": release(setup={"url": "https://%s:8443/x.exe" % ORIGIN_HOST}),
    "plain-http": release(setup={"url": "http://%s/x.exe" % ORIGIN_HOST}),
    "user-info": release(setup={"url": "https://user@%s/x.exe" % ORIGIN_HOST}),
    "fragment": release(setup={"url": "https://%s/x.exe#a" % ORIGIN_HOST}),
    "size-1": release(setup={"size": 1}),
    "size-over": release(setup={"size": 33554433}),
    "digest-capitals": release(setup={"sha256": "A" * 64}),
    "missing-sequence": release(sequence=None),
    "missing-setup-url": release(setup={"url": None}),
    "missing-setup": json.dumps({k: v for k, v in json.loads(release()).items() if k != "setup"}).encode(),
    "string-integer": release(sequence="8"),
    "fraction": release(sequence=8.0),
    "zero": release(expiresAt=0),
    "too-large": release(expiresAt=9007199254740992),
    "setup-not-object": json.dumps({"schema": 1, "setup": []}).encode(),
    "array": b"[1, 2, 3]",
}


def sign(key, data):
    return subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def b64(data):
    return base64.b64encode(data).decode()


def envelope(signed, sig, **over):
    doc = {"algorithm": "RS256", "keyId": "release-2026", "payload": b64(signed), "signature": b64(sig)}
    for k, v in over.items():
        if v is None:
            doc.pop(k)
        else:
            doc[k] = v
    return json.dumps(doc).encode()


def main():
    out, key = sys.argv[1], sys.argv[2]
    dirs = {name: os.path.join(out, name) for name in ("release", "verify", "json", "url")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)

    def put(kind, name, data):
        with open(os.path.join(dirs[kind], name), "wb") as f:
            f.write(data)

    envelopes = {}
    for name, doc in RELEASES.items():
        put("release", name, doc)
        envelopes[name] = envelope(doc, sign(key, doc))
    good = RELEASES["newer"]
    sig = sign(key, good)
    text = b64(good)
    envelopes.update({
        "key-id-case": envelope(good, sig, keyId="Release-2026"),
        "algorithm": envelope(good, sig, algorithm="RS512"),
        "payload-unpadded": envelope(good, sig, payload=text.rstrip("=")),
        "payload-extra-padding": envelope(good, sig, payload=text + "=="),
        "payload-line-breaks": envelope(good, sig, payload=text[:40] + "\n" + text[40:]),
        "signature-other-bytes": envelope(good, bytes(len(sig))),
        "signature-short": envelope(good, sig[:-1]),
        "signature-of-other-document": envelope(good, sign(key, RELEASES["current"])),
        "payload-number": envelope(good, sig, payload=5),
        "missing-signature": envelope(good, sig, signature=None),
        "not-json": b'{"algorithm": "RS256", ',
        "array": b"[]",
    })
    exact = envelopes["newer"][:-1] + b" " * (32768 - len(envelopes["newer"])) + b"}"
    envelopes["32768-bytes"] = exact
    envelopes["32769-bytes"] = exact[:-1] + b" }"
    for name, data in envelopes.items():
        put("verify", name, data)

    texts = dict(RELEASES)
    texts.update({
        "nested-16": b"[" * 16 + b"]" * 16,
        "nested-17": b"[" * 17 + b"]" * 17,
        "numbers": b'[0, -0, 1, 9007199254740991, 9007199254740992, 1.0, 1e2, -1, 99999999999999999999999]',
        "escapes": b'{"a": "\\ud800\\udc00", "b": "\\u0000", "c": "\\ud800"}',
        "invalid-utf8": b'{"a": "\xff"}',
        "overlong": b'{"a": "\xc0\xaf"}',
        "nul": b'{}\x00{}',
        "trailing": b"{} {}",
        "duplicate": b'{"a": 1, "a": 2}',
    })
    for name, data in texts.items():
        put("json", name, data)

    urls = [
        "https://updates.example.test/", "https://updates.example.test", "https://127.0.0.1:8443/v1/x?y=1",
        "https://[::1]:9/a", "http://updates.example.test/", "HTTPS://updates.example.test/",
        "https://user@updates.example.test/", "https://user:pw@updates.example.test/",
        "https://updates.example.test/#top", "https:///path", "https://host:/", "https://host:0/",
        "https://host:65536/", "https://ho st/", "https://host/a b", "https://host\\@evil/", "https://h\u00f6st/",
        "//host/", "https://host?q", "https://[::ffff:1.2.3.4]/", "https://[]/",
    ]
    for i, url in enumerate(urls):
        put("url", "url-%02d" % i, url.encode())


if __name__ == "__main__":
    main()
