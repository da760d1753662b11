#!/usr/bin/env python3
"""A small HTTPS server for the launcher's update-check tests.

Listens on 127.0.0.1 only, on a free port that it prints as "PORT <n>". It serves
the routes of a JSON file that the tests rewrite between requests:

    {"/path": {"status": 200, "body_file": "...", "headers": {"Location": "..."},
               "length": 123, "truncate": 100}}

"length" overrides the announced Content-Length and "no_length" announces none
(the body then ends when the connection closes); "truncate" sends only that many
bytes of the body and closes the connection; "delay" waits that many seconds
before answering; "trickle": [n, seconds] sends the body n bytes at a time,
waiting that long between two pieces (a slow but steady link). "ranges" answers
"Range: bytes=N-" with 206 and its Content-Range (416 past the end), unless
If-Range differs from the route's ETag; "date" replaces the Date header;
"interim" sends a 103 answer with an ETag and a Content-Range of its own
first. Each request is appended to the log file as one JSON line (path, user
agent, Range and If-Range).

Bounded: it ends after --max-seconds, after --max-requests, or when its standard
input closes (the test program has gone).
"""
import argparse
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time
import warnings


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--tls", choices=["1.1", "1.2", "1.3"], default="1.2")
    ap.add_argument("--max-requests", type=int, default=200)
    ap.add_argument("--max-seconds", type=float, default=240)
    args = ap.parse_args()

    served = [0]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def date_time_string(self, timestamp=None):
            return getattr(self, "date", None) or super().date_time_string(timestamp)

        def do_GET(self):
            with lock:
                served[0] += 1
                over = served[0] > args.max_requests
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps({"path": self.path,
                                          "agent": self.headers.get("User-Agent", ""),
                                          "range": self.headers.get("Range"),
                                          "if_range": self.headers.get("If-Range")}) + "\n")
            if over:
                threading.Thread(target=server.shutdown, daemon=True).start()
                self.send_error(503)
                return
            try:
                with open(args.routes, encoding="utf-8") as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(self.path)
            if route is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if route.get("delay"):
                time.sleep(route["delay"])
            body = b""
            if route.get("body_file"):
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            status = route.get("status", 200)
            headers = dict(route.get("headers", {}))
            wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range") or "")
            if_range = self.headers.get("If-Range")
            if route.get("ranges") and wanted and (if_range is None or if_range == headers.get("ETag")):
                start = int(wanted.group(1))
                if start < len(body):
                    status = 206
                    headers["Content-Range"] = f"bytes {start}-{len(body) - 1}/{len(body)}"
                    body = body[start:]
                else:
                    status = 416
                    headers["Content-Range"] = f"bytes */{len(body)}"
                    body = b""
            if route.get("interim"):
                self.wfile.write(b'HTTP/1.1 103 Early Hints\r\nETag: "interim"\r\n'
                                 b"Content-Range: bytes 0-0/1\r\n\r\n")
            self.date = route.get("date")
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            if route.get("no_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(route.get("length", len(body))))
            if "truncate" in route:
                self.send_header("Connection", "close")
            self.end_headers()
            if "truncate" in route:
                self.wfile.write(body[: route["truncate"]])
                self.wfile.flush()
                self.close_connection = True
                return
            if "trickle" in route:
                piece, pause = route["trickle"]
                try:
                    for offset in range(0, len(body), piece):
                        self.wfile.write(body[offset:offset + piece])
                        self.wfile.flush()
                        time.sleep(pause)
                except OSError:  # the client went away, as a cancelled check does
                    self.close_connection = True
                return
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.tls == "1.1":
        # OpenSSL 3 speaks TLS 1.1 only at security level 0; Python warns that
        # the version is deprecated, which is the point of this server.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    elif args.tls == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    server.socket = ctx.wrap_socket(server.socket, server_side=True)

    def watch_stdin():
        try:
            sys.stdin.buffer.read()
        except OSError:
            pass
        server.shutdown()

    threading.Thread(target=watch_stdin, daemon=True).start()
    timer = threading.Timer(args.max_seconds, server.shutdown)
    timer.daemon = True
    timer.start()
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
