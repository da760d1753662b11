"""The example web server configuration of docs/ is one that nginx accepts,
and it serves a folder laid out by `volmar-release publish` as a launcher
needs: the document uncached, setup programs immutable, nothing else, no
TLS below 1.2."""
import pathlib
import signal
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent.parent
EXAMPLE = REPO / "docs" / "nginx-release-service.conf"


@pytest.fixture
def server(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                    "-out", "cert.pem", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True, capture_output=True)
    root = tmp_path / "root"
    (root / "v1" / "launcher-updates").mkdir(parents=True)
    (root / "v1" / "launcher-updates" / "current").write_text('{"algorithm": "RS256"}')
    (root / "setup").mkdir()
    (root / "setup" / "VOLMAR-Setup-1.exe").write_bytes(b"MZ setup")
    (root / ".volmar-release-abc123").write_text("a publish in progress")
    (root / "v1" / "launcher-updates" / ".volmar-release.lock").write_text("")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    block = EXAMPLE.read_text()
    block = block.replace("/etc/ssl/volmar/updates.example.com.fullchain.pem", str(tmp_path / "cert.pem"))
    block = block.replace("/etc/ssl/volmar/updates.example.com.key", str(tmp_path / "key.pem"))
    block = block.replace("/srv/volmar-updates", str(root))
    block = block.replace("listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;").replace("listen [::]:443 ssl;", "")
    assert f"127.0.0.1:{port}" in block and str(root) in block
    temp = tmp_path / "temp"
    temp.mkdir()
    conf = tmp_path / "nginx.conf"
    conf.write_text(
        "user root;\n" * (subprocess.run(["id", "-u"], capture_output=True, text=True).stdout.strip() == "0")
        + f"pid {tmp_path}/nginx.pid;\nerror_log {tmp_path}/error.log;\ndaemon off;\nevents {{}}\n"
        f"http {{\n  include /etc/nginx/mime.types;\n  access_log off;\n"
        + "".join(f"  {k}_temp_path {temp};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        + block + "}\n")
    checked = subprocess.run(["nginx", "-t", "-c", str(conf), "-p", str(tmp_path)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(tmp_path)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        assert proc.poll() is None
        context = ssl.create_default_context(cafile=str(tmp_path / "cert.pem"))
        yield port, context
    finally:
        proc.send_signal(signal.SIGQUIT)
        proc.wait(timeout=10)


def get(port, context, path):
    request = urllib.request.Request(f"https://localhost:{port}{path}")
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, b""


def test_the_example_serves_a_published_folder_as_launchers_need(server):
    port, context = server
    status, headers, body = get(port, context, "/v1/launcher-updates/current")
    assert (status, headers["Cache-Control"], body) == (200, "no-cache", b'{"algorithm": "RS256"}')
    status, headers, body = get(port, context, "/setup/VOLMAR-Setup-1.exe")
    assert (status, headers["Cache-Control"], body) == (200, "public, max-age=31536000, immutable", b"MZ setup")
    for path in ("/", "/setup/", "/v1/", "/.volmar-release-abc123", "/v1/launcher-updates/.volmar-release.lock",
                 "/setup/missing.exe"):
        assert get(port, context, path)[0] == 404, path


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1])
def test_the_example_offers_no_tls_below_1_2(server, version):
    port, _ = server
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = version
    context.maximum_version = version
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with pytest.raises(ssl.SSLError):
            context.wrap_socket(raw, server_hostname="localhost")
