#!/usr/bin/python3
"""Benchmark of the release service and of the launchers' check schedule.

  service     nginx with the server block of docs/nginx-release-service.conf on
              127.0.0.1 (a throw-away self-signed certificate, a known number
              of worker processes), loaded by wrk: requests per second per core
              and latency percentiles for `current`, on open connections and
              with a new TLS connection per request, and MiB/s per core for a
              32 MiB setup program.
  schedule    10 million running launchers, checked with the OLD schedule and
              the NEW one around a one-hour outage of the origin: requests per
              second at the origin at steady state, during the outage and at
              the peak after it; and the bytes per second of a rollout.

    /usr/bin/python3 benchmarks/bench_release_service.py [--seconds 3] [--workers 1]
        [--installations 10000000] [--plot build/bench_release_service.png]

Debian's python3-numpy and python3-matplotlib, nginx, openssl and wrk.
Everything listens on 127.0.0.1 only and is stopped at the end.
"""

import argparse
import base64
import hashlib
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np

REPO = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = REPO / "docs" / "nginx-release-service.conf"
MIB = 1048576
CURRENT = "/v1/launcher-updates/current"

# ---------------------------------------------------------------------------
# The check schedules. Times in seconds.
#
# OLD (the fixed delays that the launchers used before the jittered schedule):
# after a check that found the release current, the next one exactly 5 min
# later; after a failure, exactly 1 min later.
OLD_RECHECK = 300.0
OLD_RETRY = 60.0
#
# NEW (native-launcher/check_schedule.h):
#   found current          delay = uniform(240, 360)
#   n-th failure in a row  delay = uniform(FLOOR, min(CAP, BASE * 2**n))
#                          with BASE = FLOOR = 60, CAP = 3600: a window of 1-2,
#                          1-4, 1-8, ..., then 1-60 min; n goes back to 0 on success
#   503 with Retry-After   a failure, and exactly as long as the server asks,
#                          within bounds: delay = clamp(Retry-After, FLOOR, 6 h)
NEW_RECHECK = (240.0, 360.0)
BACKOFF_BASE = 60.0
BACKOFF_CAP = 3600.0
BACKOFF_FLOOR = 60.0
RETRY_AFTER_CAP = 6 * 3600.0


def backoff_ceiling(n):
    """The upper end of the n-th consecutive failure's delay (n >= 1)."""
    return np.maximum(BACKOFF_FLOOR, np.minimum(BACKOFF_CAP, BACKOFF_BASE * 2.0 ** n))


def next_delay_new(u, failed, failures, retry_after):
    """The NEW schedule's delay to the next check, for arrays of launchers:
    `u` uniform in [0, 1), `failed` whether this check failed, `failures` the
    consecutive failures including this one, `retry_after` the 503's
    Retry-After in seconds (None: the server answered nothing)."""
    low = np.where(failed, BACKOFF_FLOOR, NEW_RECHECK[0])
    high = np.where(failed, backoff_ceiling(failures), NEW_RECHECK[1])
    delay = low + (high - low) * u
    if retry_after is not None:
        asked = min(max(float(retry_after), BACKOFF_FLOOR), RETRY_AFTER_CAP)
        delay = np.where(failed, asked, delay)
    return delay


def next_delay_old(failed):
    return np.where(failed, OLD_RETRY, OLD_RECHECK)


# ---------------------------------------------------------------------------
# The simulation: every launcher runs for the whole time, its first check at a
# random moment of the first 5 minutes; the first 30 minutes are not reported,
# so that the NEW schedule's 4 to 6 minutes have mixed the phases. The steady
# rate is that of the next 30 minutes, and the outage starts right after them.

STEADY = (1800, 3600)


def simulate(schedule, installations, outage, horizon, rng, retry_after=None, chunk=2_500_000):
    """Checks arriving at the origin in each second of [0, horizon): an array
    of counts. `outage` is (start, end): every check in it fails."""
    counts = np.zeros(horizon, dtype=np.int64)
    start, end = outage
    # In chunks, to keep the memory small; each launcher is independent.
    for first in range(0, installations, chunk):
        size = min(chunk, installations - first)
        t = rng.uniform(0.0, OLD_RECHECK, size)
        failures = np.zeros(size, dtype=np.int16)
        while t.size:
            counts += np.bincount(t.astype(np.int64), minlength=horizon)
            failed = (t >= start) & (t < end)
            if schedule == "old":
                t = t + next_delay_old(failed)
            else:
                failures = np.where(failed, np.minimum(failures + 1, 64), 0).astype(np.int16)
                t = t + next_delay_new(rng.random(t.size), failed, failures, retry_after)
            keep = t < horizon
            t, failures = t[keep], failures[keep]
    return counts


def rate(counts, bucket):
    """Requests per second, averaged over buckets of `bucket` seconds."""
    whole = len(counts) // bucket * bucket
    return counts[:whole].reshape(-1, bucket).sum(axis=1) / bucket


def schedule_figures(counts, outage, after=600):
    start, end = outage
    steady = counts[STEADY[0]:STEADY[1]].mean()
    r10, r60 = rate(counts, 10), rate(counts, 60)
    peak10 = r10[end // 10:(end + after) // 10].max()
    peak60 = r60[end // 60:(end + after) // 60].max()
    # An hour later: has the schedule forgotten the outage?
    late10 = r10[(end + 3000) // 10:(end + 3600) // 10].max()
    return {"steady": steady, "outage": counts[start:end].mean(), "onset10": r10[start // 10:end // 10].max(),
            "peak10": peak10, "peak60": peak60, "late10": late10}


# ---------------------------------------------------------------------------
# The release service.

WRK_SCRIPT = """
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("VOLMAR-WRK %d %d %d %d %d %d %d %d %d %d %d\\n",
    summary.duration, summary.requests, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99)))
end
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder, name, key_args):
    subprocess.run(["openssl", "req", "-x509", *key_args, "-nodes", "-keyout", f"{name}.key",
                    "-out", f"{name}.pem", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   cwd=folder, check=True, capture_output=True)
    return folder / f"{name}.pem", folder / f"{name}.key"


def release_root(root, setup_mib):
    """A folder laid out as `volmar-release publish` lays it out: a document of
    the size of a signed one (a 3072-bit signature) and a setup program of
    random bytes under its SHA-256."""
    (root / "v1" / "launcher-updates").mkdir(parents=True)
    (root / "setup").mkdir()
    setup = os.urandom(setup_mib * MIB)
    digest = hashlib.sha256(setup).hexdigest()
    name = f"VOLMAR-Setup-{digest}.exe"
    (root / "setup" / name).write_bytes(setup)
    payload = json.dumps({"channel": "alpha", "expires": 1900000000, "launcherVersion": "1.4.0",
                          "origin": "https://updates.example.com/", "rolloutPercent": 5, "sequence": 42,
                          "setup": {"sha256": digest, "size": len(setup),
                                    "url": f"https://updates.example.com/setup/{name}"},
                          "notes": "x" * 400}, sort_keys=True)
    document = json.dumps({"algorithm": "RS256", "keyId": "volmar-0123456789abcdef",
                           "payload": base64.b64encode(payload.encode()).decode(),
                           "signature": base64.b64encode(os.urandom(384)).decode()}).encode()
    (root / "v1" / "launcher-updates" / "current").write_bytes(document)
    return document, f"/setup/{name}", digest, len(setup)


def server_block(port, cert, root):
    """The example's server block, on 127.0.0.1:port with this certificate and root."""
    block = EXAMPLE.read_text()
    replaced = (block.replace("/etc/ssl/volmar/updates.example.com.fullchain.pem", str(cert[0]))
                .replace("/etc/ssl/volmar/updates.example.com.key", str(cert[1]))
                .replace("/srv/volmar-updates", str(root))
                .replace("listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;")
                .replace("listen [::]:443 ssl;", ""))
    lines = [line for line in replaced.splitlines() if not line.lstrip().startswith("#")]
    text = "\n".join(lines) + "\n"
    if f"127.0.0.1:{port}" not in text or str(root) not in text or str(cert[0]) not in text or "443" in text:
        raise SystemExit(f"{EXAMPLE} no longer has the lines this benchmark replaces")
    return text


class Nginx:
    """nginx in the foreground with its own prefix, pid and logs in `folder`."""

    def __init__(self, folder, workers, blocks, env):
        self.folder = folder
        temp = folder / "temp"
        # nginx opens logs/error.log under its prefix before it reads error_log.
        (folder / "logs").mkdir(parents=True)
        temp.mkdir()
        conf = folder / "nginx.conf"
        # As root, the workers would run as "nobody", who cannot read the temp folder.
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf.write_text(
            user + f"worker_processes {workers};\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
            "daemon off;\nevents { worker_connections 4096; }\n"
            "http {\n  include /etc/nginx/mime.types;\n"
            # Logged as a server would log, buffered.
            f"  access_log {folder}/access.log combined buffer=256k;\n"
            + "".join(f"  {k}_temp_path {temp};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
            + "".join(blocks) + "}\n")
        checked = subprocess.run(["nginx", "-t", "-c", str(conf), "-p", str(folder)], capture_output=True, text=True,
                                 env=env)
        if checked.returncode != 0:
            raise SystemExit("nginx refuses the configuration: " + checked.stderr)
        self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(folder)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
        deadline = time.monotonic() + 10
        while len(self.workers()) < workers:
            if self.proc.poll() is not None:
                raise SystemExit("nginx did not start: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                self.stop()
                raise SystemExit("nginx started no workers")
            time.sleep(0.05)

    def workers(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = pathlib.Path("/proc", entry, "stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == self.proc.pid:
                found.append(int(entry))
        return found

    def cpu_seconds(self):
        """User and system CPU time of all workers so far."""
        total = 0
        for pid in self.workers():
            try:
                stat = pathlib.Path("/proc", str(pid), "stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])
        return total / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def check_service(port, cert, document, setup_path, digest):
    """The service answers as a launcher needs before anything is measured."""
    context = ssl.create_default_context(cafile=str(cert[0]))
    with urllib.request.urlopen(f"https://127.0.0.1:{port}{CURRENT}", context=context, timeout=10) as answer:
        if answer.read() != document or answer.headers["Cache-Control"] != "no-cache":
            raise SystemExit("nginx does not serve `current` as the example says")
    with urllib.request.urlopen(f"https://127.0.0.1:{port}{setup_path}", context=context, timeout=30) as answer:
        if hashlib.sha256(answer.read()).hexdigest() != digest or "immutable" not in answer.headers["Cache-Control"]:
            raise SystemExit("nginx does not serve the setup program as the example says")


def negotiated(port, env):
    """The protocol and key exchange that an OpenSSL client gets, as told by s_client."""
    out = subprocess.run(["openssl", "s_client", "-brief", "-connect", f"127.0.0.1:{port}"], input="",
                         capture_output=True, text=True, timeout=30, env=env).stderr
    found = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    return f"{found.get('Protocol version', '?')}, key exchange {found.get('Server Temp Key', '?')}"


def wrk(server, script, port, path, seconds, connections, threads, close, env):
    command = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--timeout", "10s",
               "-s", str(script)]
    if close:
        # Every request on a new connection with a full TLS handshake, as a
        # launcher's check 5 minutes after the last one is.
        command += ["-H", "Connection: close"]
    command.append(f"https://127.0.0.1:{port}{path}")
    cpu = server.cpu_seconds()
    result = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60, env=env)
    cpu = server.cpu_seconds() - cpu
    line = [x for x in result.stdout.splitlines() if x.startswith("VOLMAR-WRK ")]
    if result.returncode != 0 or not line:
        raise SystemExit("wrk failed: " + result.stdout + result.stderr)
    duration, requests, size, *errors = (int(x) for x in line[0].split()[1:9])
    p50, p90, p99 = (int(x) / 1000 for x in line[0].split()[9:12])
    # A failed read at the end of a run is wrk closing its own connections.
    if requests == 0 or errors[0] or errors[2] or errors[3] or errors[4]:
        raise SystemExit("wrk saw errors (connect, read, write, status, timeout): %s" % errors)
    return {"seconds": duration / 1e6, "requests": requests, "bytes": size, "cpu": cpu,
            "p50": p50, "p90": p90, "p99": p99}


def measure_service(args, work):
    certs = {"rsa": make_certificate(work, "rsa", ["-newkey", "rsa:2048"]),
             "ecdsa": make_certificate(work, "ecdsa", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"])}
    root = work / "root"
    document, setup_path, digest, setup_size = release_root(root, args.setup_mib)
    ports = {kind: free_port() for kind in certs}
    env = dict(os.environ)
    if not args.system_openssl_config:
        # OpenSSL's own defaults, as on a server with Debian's openssl.cnf, not
        # whatever this machine's system-wide configuration prefers (a group
        # such as P-384 first costs several times the handshake's CPU).
        (work / "openssl.cnf").write_text("# OpenSSL's built-in defaults\n")
        env["OPENSSL_CONF"] = str(work / "openssl.cnf")
    server = Nginx(work / "nginx", args.workers, [server_block(ports[k], certs[k], root) for k in certs], env)
    script = work / "report.lua"
    script.write_text(WRK_SCRIPT)
    runs = []
    try:
        for kind in certs:
            check_service(ports[kind], certs[kind], document, setup_path, digest)
        tls = negotiated(ports["rsa"], env)
        threads = max(2, min(8, os.cpu_count() - args.workers))
        plan = [("current, open connections", "rsa", CURRENT, 4, False),
                ("current, open connections", "rsa", CURRENT, args.connections, False),
                ("current, new TLS connection (RSA 2048)", "rsa", CURRENT, args.connections, True),
                ("current, new TLS connection (ECDSA P-256)", "ecdsa", CURRENT, args.connections, True),
                (f"setup program ({args.setup_mib} MiB)", "rsa", setup_path, 4, False)]
        for name, kind, path, connections, close in plan:
            run = wrk(server, script, ports[kind], path, args.seconds, connections, min(threads, connections), close,
                      env)
            run.update(name=name, connections=connections, setup=path == setup_path)
            runs.append(run)
    finally:
        server.stop()
    return runs, len(document), setup_size, tls


# ---------------------------------------------------------------------------


def main():
    global BACKOFF_BASE
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=3, help="length of each wrk run")
    parser.add_argument("--workers", type=int, default=1, help="nginx worker processes")
    parser.add_argument("--connections", type=int, default=64, help="wrk connections for `current`")
    parser.add_argument("--setup-mib", type=int, default=32)
    parser.add_argument("--installations", type=int, default=10_000_000)
    parser.add_argument("--outage-minutes", type=int, default=60)
    parser.add_argument("--retry-after", type=int, default=600,
                        help="Retry-After (s) of the 503 variant of the outage")
    parser.add_argument("--backoff-base", type=float, default=BACKOFF_BASE,
                        help="another first-failure ceiling (s) to try; the launcher's is BACKOFF_BASE above")
    parser.add_argument("--rollout-percent", type=float, default=5.0)
    parser.add_argument("--delta-share", type=float, default=0.10, help="a delta's size as a share of the setup")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--plot", type=pathlib.Path, default=REPO / "build" / "bench_release_service.png")
    parser.add_argument("--skip-service", action="store_true", help="only the simulation")
    parser.add_argument("--system-openssl-config", action="store_true",
                        help="nginx and wrk with this machine's OpenSSL configuration, not OpenSSL's defaults")
    parser.add_argument("--work", type=pathlib.Path, help="a folder for nginx (default: a new temp folder)")
    args = parser.parse_args()
    BACKOFF_BASE = args.backoff_base

    for tool in ("nginx", "openssl", "wrk"):
        if not args.skip_service and shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: scripts/install-deps.sh installs it")

    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
    runs = []
    if not args.skip_service:
        work = pathlib.Path(tempfile.mkdtemp(prefix="volmar-bench-service-", dir=args.work))
        try:
            runs, document_size, setup_size, tls = measure_service(args, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(f"\nThe release service: nginx {args.workers} worker(s) on 127.0.0.1, wrk for {args.seconds} s a run "
              f"(`current` is {document_size} bytes; {tls})\n")
        print(f"{'':44} {'conns':>5} {'req/s':>9} {'worker':>7} {'req/s':>9} {'p50':>7} {'p90':>7} {'p99':>7}")
        print(f"{'':44} {'':>5} {'':>9} {'CPU':>7} {'per core':>9} {'ms':>7} {'ms':>7} {'ms':>7}")
        for run in runs:
            per_second = run["requests"] / run["seconds"]
            busy = run["cpu"] / run["seconds"] / args.workers
            if run["setup"]:
                mib = run["bytes"] / MIB / run["seconds"]
                run["mib_per_core"] = mib / args.workers
                print(f"{run['name']:44} {run['connections']:>5} {mib:>7.0f} MiB/s {busy:>6.0%} "
                      f"{run['mib_per_core']:>5.0f} MiB/s  ({run['requests']} whole downloads)")
            else:
                run["per_core"] = per_second / args.workers
                print(f"{run['name']:44} {run['connections']:>5} {per_second:>9.0f} {busy:>6.0%} "
                      f"{run['per_core']:>9.0f} {run['p50']:>7.2f} {run['p90']:>7.2f} {run['p99']:>7.2f}")
        print("per core: divided by the worker processes; worker CPU: their CPU time over the run's time, "
              "per worker (below 100 %: the load generator or the machine held them back). Latency: from the request "
              "written to the answer read, a TLS handshake not included; each connection sends its next "
              "request when the answer is in, so with many connections it is mostly queueing.")

    outage = (STEADY[1], STEADY[1] + args.outage_minutes * 60)
    horizon = outage[1] + 2 * 3600
    rng = np.random.default_rng(args.seed)
    variants = [("OLD, refused", "old", None), ("NEW, refused", "new", None),
                (f"NEW, 503 Retry-After {args.retry_after} s", "new", args.retry_after)]
    results = []
    for name, schedule, retry_after in variants:
        began = time.perf_counter()
        counts = simulate(schedule, args.installations, outage, horizon, rng, retry_after)
        results.append((name, counts, schedule_figures(counts, outage), time.perf_counter() - began))

    print(f"\nThe check schedule: {args.installations:,} launchers running all the time, first checks at random "
          f"moments; the origin down for {args.outage_minutes} min (every check in it fails: refused, or a 503). "
          f"NEW: recheck uniform {NEW_RECHECK[0]:g}-{NEW_RECHECK[1]:g} s; n-th failure uniform "
          f"{BACKOFF_FLOOR:g} s to min({BACKOFF_CAP:g}, {BACKOFF_BASE:g} * 2^n) s; "
          f"Retry-After capped at {RETRY_AFTER_CAP:g} s\n")
    print(f"{'':30} {'steady':>7} {'outage':>15} {'peak in the 10 min after':>25} {'50-60 min after':>16}"
          f" {'sim':>5}")
    print(f"{'':30} {'':>7} {'mean':>7} {'peak':>7} {'10 s':>7} {'x':>4} {'1 min':>7} {'x':>5} {'10 s':>10} {'x':>5}"
          f" {'s':>5}")
    for name, _, f, seconds in results:
        print(f"{name:30} {f['steady']:>7.0f} {f['outage']:>7.0f} {f['onset10']:>7.0f} {f['peak10']:>7.0f} "
              f"{f['peak10'] / f['steady']:>4.2f} {f['peak60']:>7.0f} {f['peak60'] / f['steady']:>5.2f} "
              f"{f['late10']:>10.0f} {f['late10'] / f['steady']:>5.2f} {seconds:>5.1f}")
    print("requests per second at the origin. steady: the mean of the 30 min before the outage; outage: its mean "
          "and its busiest 10 s; after: the busiest bucket of 10 s or 1 min, x: that over steady. "
          "Target for NEW: at most 1.5 x steady in the 10 min after.")
    new = [f for name, _, f, _ in results if name == "NEW, refused"][0]
    if new["peak10"] > 1.5 * new["steady"]:
        print(f"NEW misses the target: peak {new['peak10'] / new['steady']:.2f} x steady")
    if new["onset10"] > 1.5 * new["steady"]:
        print(f"NEW refused: the busiest 10 s of the outage, in its first minutes, is "
              f"{new['onset10'] / new['steady']:.1f} x steady (every launcher retries within "
              f"{2 * BACKOFF_BASE:g} s, then {4 * BACKOFF_BASE:g} s, ...); a larger BACKOFF_BASE lowers it "
              f"(--backoff-base to try one)")

    # A release at P % rollout: each installation that takes it downloads it at
    # its first check after the publish, and those checks spread evenly over
    # the check period (5 min on average).
    takers = args.installations * args.rollout_percent / 100
    full = takers * args.setup_mib * MIB / 300
    delta = full * args.delta_share
    print(f"\nA rollout to {args.rollout_percent:g} % ({takers:,.0f} installations), downloaded within the 5 min "
          "after the publish:")
    for name, per_second in ((f"full setup programs ({args.setup_mib} MiB)", full),
                             (f"deltas ({args.delta_share:.0%}, {args.setup_mib * args.delta_share:.1f} MiB)", delta)):
        line = f"  {name:32} {per_second / MIB / 1024:>7.1f} GiB/s  {per_second * 8 / 1e9:>7.1f} Gbit/s"
        setup_runs = [r for r in runs if r["setup"]]
        if setup_runs:
            line += f"  ({per_second / MIB / setup_runs[0]['mib_per_core']:,.0f} nginx cores at the measured rate)"
        print(line)
    handshake = [r for r in runs if "RSA" in r["name"]]
    if handshake:
        cores = new["steady"] / handshake[0]["per_core"]
        old = [f for name, _, f, _ in results if name == "OLD, refused"][0]
        print(f"\n`current` at steady state ({new['steady']:,.0f} req/s), each a new TLS connection (RSA 2048): "
              f"{cores:.0f} nginx cores at the measured rate; the OLD schedule's {old['peak10']:,.0f} req/s after "
              f"an outage: {old['peak10'] / handshake[0]['per_core']:.0f}.")

    plot(args.plot, results, outage, args.installations)
    print(f"\nplot: {args.plot}")


def plot(path, results, outage, installations):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    path.parent.mkdir(parents=True, exist_ok=True)
    start, end = outage
    first, last = start - 15 * 60, end + 45 * 60
    figure, axis = plt.subplots(figsize=(11, 5.5), dpi=110)
    colours = {"OLD": "#c0392b", "NEW, refused": "#1f6fb2", "NEW, 503": "#27ae60"}
    for name, counts, _, _ in results:
        series = rate(counts, 10)
        minutes = (np.arange(len(series)) * 10 + 5 - start) / 60
        shown = (minutes >= (first - start) / 60) & (minutes <= (last - start) / 60)
        colour = next(c for key, c in colours.items() if name.startswith(key))
        axis.plot(minutes[shown], series[shown] / 1000, label=name, color=colour,
                  linewidth=0.6 if name.startswith("OLD") else 1.4, alpha=0.8 if name.startswith("OLD") else 1)
    steady = results[1][2]["steady"]
    axis.axvspan(0, (end - start) / 60, color="#999999", alpha=0.15, label="origin down")
    axis.axhline(steady / 1000, color="#555555", linestyle="--", linewidth=0.8, label="NEW steady")
    axis.axhline(1.5 * steady / 1000, color="#555555", linestyle=":", linewidth=0.8, label="1.5 x steady")
    axis.set_xlim((first - start) / 60, (last - start) / 60)
    axis.set_ylim(0, None)
    axis.set_xlabel("minutes from the start of the outage")
    axis.set_ylabel("requests per second at the origin (thousands, 10 s buckets)")
    axis.set_title(f"`current` checks of {installations / 1e6:g} million launchers around a "
                   f"{(end - start) // 60} min outage")
    axis.grid(True, linewidth=0.3)
    axis.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=6, fontsize=9, frameon=False)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


if __name__ == "__main__":
    sys.exit(main())
