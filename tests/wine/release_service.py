"""A release service for the Wine tests of the update check: a test certificate
authority, nginx on 127.0.0.1 serving folders laid out by `volmar-release`, and
a small Python HTTPS server for answers that nginx does not give (a body cut
short, a server that never answers, an answer that comes late).

Everything listens on 127.0.0.1 only and is stopped by its context manager.
"""
from __future__ import annotations

import contextlib
import http.server
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import threading
import time

from buildpaths import linux_build, release_tool


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args: str, cwd: pathlib.Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Authority:
    """A test certificate authority and server certificates that it signs."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.cert = folder / "ca.pem"
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                "-days", "2", "-subj", "/CN=VOLMAR Test CA",
                "-addext", "basicConstraints=critical,CA:true",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)

    def server_cert(self, name: str) -> tuple[pathlib.Path, pathlib.Path]:
        (self.folder / f"{name}.ext").write_text(
            f"subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:false\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={name}", cwd=self.folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=self.folder)
        return self.folder / f"{name}.pem", self.folder / f"{name}.key"


class ReleaseTool:
    """volmar-release of the Linux build, signing with a key pair made for the
    tests, or with `key` (private PEM, public PEM, key id) when given. With
    `backup` (the same for the launchers' backup key) the launchers trust that
    key too, and `sign_with_backup` signs with it."""

    def __init__(self, folder: pathlib.Path, key: tuple[pathlib.Path, pathlib.Path, str] | None = None,
                 backup: tuple[pathlib.Path, pathlib.Path, str] | None = None, sign_with_backup: bool = False):
        self.backup = backup
        self.sign_with_backup = sign_with_backup
        self.path = release_tool(linux_build())
        if not self.path.is_file():
            raise FileNotFoundError(f"{self.path} is missing: build the linux-debug preset first")
        if key is None:
            keys = folder / "keys"
            out = self.run("keygen", "--out", str(keys), "--bits", "3072")
            key = (keys / "release-private.pem", keys / "release-public.pem", out.strip())
        self.private, self.public, self.key_id = key
        modulus = subprocess.run(["openssl", "rsa", "-pubin", "-in", str(self.public), "-noout", "-modulus"],
                                 check=True, capture_output=True, text=True).stdout
        self.modulus_hex = modulus.strip().split("=", 1)[1].lower().lstrip("0") or "0"
        if len(self.modulus_hex) % 2:
            self.modulus_hex = "0" + self.modulus_hex

    @classmethod
    def for_trust(cls, folder: pathlib.Path, trust: dict, sign_with_backup: bool = False) -> "ReleaseTool":
        """Signing with the primary key pair of the update-test launcher's trust
        settings (update-test-trust/trust.json of the Windows build), or with
        its backup key pair."""
        return cls(folder, key=(pathlib.Path(trust["privateKey"]), pathlib.Path(trust["publicKey"]), trust["keyId"]),
                   backup=(pathlib.Path(trust["backupPrivateKey"]), pathlib.Path(trust["backupPublicKey"]),
                           trust["backupKeyId"]),
                   sign_with_backup=sign_with_backup)

    def run(self, *args: str) -> str:
        proc = subprocess.run([str(self.path), *args], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    def sign_and_publish(self, setup: pathlib.Path, origin: str, root: pathlib.Path, url_path: str,
                         channel: str = "alpha", expires_in: int = 3600,
                         rollout_percent: int | None = None,
                         deltas: tuple[tuple[pathlib.Path, str], ...] = ()) -> pathlib.Path:
        """`deltas`: (delta setup program, its URL's path on the origin) each,
        signed into the document and published beside the setup program."""
        root.parent.mkdir(parents=True, exist_ok=True)
        envelope = root.parent / f"{root.name}-envelope.json"
        rollout = [] if rollout_percent is None else ["--rollout-percent", str(rollout_percent)]
        sign_deltas = [word for delta, path in deltas for word in ("--delta", str(delta), "--delta-url", origin + path)]
        backup = [] if self.backup is None else ["--backup-public-key", str(self.backup[1]),
                                                 "--backup-key-id", self.backup[2]]
        private, public = (self.backup[0], self.backup[1]) if self.sign_with_backup else (self.private, self.public)
        self.run("sign", "--setup", str(setup), "--key", str(private),
                 "--key-id", self.key_id, "--public-key", str(self.public), *backup, "--channel", channel,
                 "--url", origin + url_path, "--expires-in", str(expires_in), "--origin", origin,
                 "--out", str(envelope), *rollout, *sign_deltas)
        self.run("publish", "--envelope", str(envelope), "--setup", str(setup), "--root", str(root),
                 "--public-key", str(public), *[word for delta, _ in deltas for word in ("--delta", str(delta))])
        return envelope


@contextlib.contextmanager
def nginx(folder: pathlib.Path, servers: list[str]):
    """nginx in the foreground with these server blocks; stopped on exit."""
    folder.mkdir(parents=True, exist_ok=True)
    temp = folder / "temp"
    temp.mkdir(exist_ok=True)
    conf = folder / "nginx.conf"
    # As root, nginx's workers would run as "nobody", who cannot read the
    # test's private temporary folders.
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf.write_text(
        user + f"pid {folder}/nginx.pid;\nerror_log {folder}/error.log;\ndaemon off;\nevents {{}}\n"
        "http {\n  types { application/octet-stream exe; }\n  default_type application/json;\n"
        f"  access_log {folder}/access.log;\n"
        + "".join(f"  {kind}_temp_path {temp};\n" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        + "".join(servers) + "}\n")
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(folder)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        time.sleep(0.5)
        if proc.poll() is not None:
            raise RuntimeError("nginx did not start: " + proc.stderr.read().decode())
        yield folder / "access.log"
    finally:
        proc.send_signal(signal.SIGQUIT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def server_block(port: int, cert: tuple[pathlib.Path, pathlib.Path], body: str,
                 protocols: str = "TLSv1.2 TLSv1.3", ciphers: str = "HIGH:!aNULL") -> str:
    return (f"  server {{\n    listen 127.0.0.1:{port} ssl;\n    ssl_certificate {cert[0]};\n"
            f"    ssl_certificate_key {cert[1]};\n    ssl_protocols {protocols};\n"
            f"    ssl_ciphers {ciphers};\n{body}  }}\n")


class _Handler(http.server.BaseHTTPRequestHandler):
    """GET of the files in `server.files`: `server.mode` "short" sends one byte
    less than it announces, "late" answers after `server.delay` seconds,
    "silent" never answers at all. `server.date`, when set, is sent as the
    Date of every answer instead of the time."""

    protocol_version = "HTTP/1.1"

    def date_time_string(self, timestamp=None):
        return self.server.date or super().date_time_string(timestamp)

    def do_GET(self):  # noqa: N802 (the standard library's name)
        server = self.server
        if server.mode == "silent":
            server.stop.wait(120)
            return
        body = server.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        if server.mode == "late" and self.path != "/v1/launcher-updates/current":
            server.stop.wait(server.delay)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if server.mode == "short" and self.path != "/v1/launcher-updates/current":
            self.wfile.write(body[:-1])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def python_https(port: int, cert: tuple[pathlib.Path, pathlib.Path], mode: str, files: dict[str, bytes],
                 delay: float = 0, date: str | None = None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), _Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert[0], cert[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.mode, server.files, server.delay, server.stop = mode, files, delay, threading.Event()
    server.date = date
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.stop.set()
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)
