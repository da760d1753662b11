"""A small HTTP server on 127.0.0.1 for the runtime download runs.

    fixture_server.py FOLDER LOG

Prints its port on the first line of standard output and serves the files of
FOLDER as /<mode>/<file name>, appending each request's path to LOG. Modes:
    ok        200 with Content-Length
    redirect  302 to /ok/<file>
    long      200 without Content-Length, the file and 100000 bytes more
    short     200 without Content-Length, the file without its last 10 bytes
    digest    200 with Content-Length, one byte of the file changed
    length    200 announcing one byte more than the file holds
    missing   404
    flaky-N   500 for the first N requests of this path, then as ok
Ends when standard input closes.
"""
import collections
import http.server
import pathlib
import sys
import threading

FOLDER = pathlib.Path(sys.argv[1])
LOG = pathlib.Path(sys.argv[2])
seen = collections.Counter()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        seen[self.path] += 1
        _, mode, name = self.path.split("/", 2)
        data = (FOLDER / name).read_bytes()
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/ok/" + name)
            self.end_headers()
            return
        if mode == "missing":
            self.send_error(404)
            return
        if mode.startswith("flaky-") and seen[self.path] <= int(mode[len("flaky-"):]):
            self.send_error(500)
            return
        announce = len(data)
        if mode == "long":
            data, announce = data + bytes(100000), None
        elif mode == "short":
            data, announce = data[:-10], None
        elif mode == "digest":
            data = data[:-1] + bytes([data[-1] ^ 1])
        elif mode == "length":
            announce = len(data) + 1
        self.send_response(200)
        if announce is not None:
            self.send_header("Content-Length", str(announce))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
