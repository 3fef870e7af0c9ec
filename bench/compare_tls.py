#!/usr/bin/python3
"""HTTPS: the hello-world WSGI app (tests/apps/hello_wsgi.py) and ASGI app
(examples/hello_asgi.py) on ambertail with --tls-cert/--tls-key, against
`return 200 "hello"` on nginx over TLS with the same certificate (an ECDSA
P-256 one made for this run) and TLS 1.2 and 1.3 (nginx 1.22 leaves 1.3 out
unless told), one worker each on 127.0.0.1, in three loads:

- HTTP/1.1 over TLS: wrk -c<connections> on keep-alive connections;
- h2 over TLS (chosen through ALPN): h2load -c<clients> -m<streams>;
- new connections: wrk -c<connections> -H 'Connection: close', so every
  request pays a TCP connection and a TLS handshake: the requests/s are
  handshakes per second. wrk offers the session of its previous connection,
  so with session tickets on (OpenSSL's default, and nginx's) most of them are
  resumed handshakes: an ECDHE exchange but no certificate signature.

The servers of a load run together: each gets a warm-up run, then the
`--rounds` runs of `--duration` seconds take them in turn (so that the other
load of a shared machine weighs on all alike); the best round counts. Prints requests/s, latency (p99 for wrk, mean for
h2load), the server's CPU time per request (the least of the rounds: steadier
than requests/s on a busy machine), peak RSS, bad answers (non-2xx, failed,
socket errors) and the ratio of requests/s to nginx's. When ambertail refuses TLS or does not start with it, the reason is
printed once and only nginx is measured.

usage: bench/compare_tls.py [--duration S] [--connections N] [--clients N] [--streams M] [--rounds R]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from compare_asgi import EXAMPLES, ambertail
from compare_h2 import h2load, print_rows
from compare_wsgi import APPS, ROOT, free_port, measure_all, raise_nofile, start_nginx, wait_port, wrk

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from tls_client import make_certificate  # noqa: E402  (the end-to-end tests' per-run certificate)


def tls_refusal(tls_options):
    """None when ambertail starts with `tls_options` and accepts connections,
    else why not (its last log line)."""
    binary = os.environ.get("AT_BINARY", os.path.join(ROOT, "build", "ambertail"))
    port = free_port()
    proc = subprocess.Popen([binary, "--port", str(port), *tls_options, "hello_wsgi:app"], cwd=APPS,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    up = wait_port(port, proc=proc)
    if up:
        proc.terminate()
    try:
        _, err = proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    if up:
        return None
    lines = [line for line in err.splitlines() if line.strip()]
    return lines[-1] if lines else f"exited with status {proc.returncode}"


def wrk_tls(headers=()):
    return lambda port, duration, connections: wrk(port, duration, connections, "https", headers)


def main():
    raise_nofile()
    p = argparse.ArgumentParser()
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--connections", type=int, default=50, help="wrk connections")
    p.add_argument("--clients", type=int, default=10, help="h2load clients")
    p.add_argument("--streams", type=int, default=10, help="h2load streams per client")
    p.add_argument("--rounds", type=int, default=2)
    a = p.parse_args()
    for tool in ("wrk", "h2load", "nginx", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup-deps")
    scratch = tempfile.mkdtemp(prefix="at-bench-")
    cert, key = make_certificate(scratch)
    tls = ["--tls-cert", cert, "--tls-key", key]
    refusal = tls_refusal(tls)
    if refusal:
        print(f"ambertail does not serve TLS, only nginx is measured: {refusal}")

    # nginx ends a keep-alive connection after 1000 requests by default (wrk
    # reconnects, h2load does not).
    nginx_tls = (f" ssl_certificate {cert}; ssl_certificate_key {key}; ssl_protocols TLSv1.2 TLSv1.3;"
                 " keepalive_requests 100000000;")
    servers = [("nginx", lambda port: start_nginx(port, scratch, " ssl http2", nginx_tls))]
    if not refusal:
        servers += [("ambertail-wsgi", ambertail("hello_wsgi:app", APPS, *tls)),
                    ("ambertail-asgi", ambertail("hello_asgi:app", EXAMPLES, *tls))]
    loads = [
        (f"HTTP/1.1 over TLS, wrk -c{a.connections}", a.connections, wrk_tls(), "p99 ms"),
        (f"h2 over TLS, h2load -c{a.clients} -m{a.streams}", a.clients, h2load(a.streams, "https"), "mean ms"),
        (f"a new TLS connection per request (handshakes/s), wrk -c{a.connections} -H 'Connection: close'",
         a.connections, wrk_tls(("Connection: close",)), "p99 ms"),
    ]
    tables = []
    for title, connections, load, latency in loads:
        rows = measure_all(servers, a.duration, connections, a.rounds, load)
        tables.append((f"{title}, best of {a.rounds} x {a.duration} s", rows, latency))
    for table in tables:
        print_rows(*table)
    print("\ntargets: ambertail-wsgi and ambertail-asgi at least 0.80 of nginx in each table")
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
