#!/usr/bin/python3
"""HTTP/2 in clear text (prior knowledge) under h2load -c10 -m10: the
hello-world WSGI app (tests/apps/hello_wsgi.py) and ASGI app
(examples/hello_asgi.py) on ambertail, the same ASGI app on Debian's
hypercorn, and `return 200 "hello"` on nginx (`listen ... http2`), one worker
each on 127.0.0.1. Each server gets a warm-up run, then `--rounds` runs of
`--duration` seconds (each with h2load's own 1 s warm-up); the best round
counts.

Prints requests/s, mean time per request, the server's CPU time per request,
peak RSS, the requests that failed or had no 2xx answer (bad) and the ratio to
nginx per server. A server that does not speak h2c shows 0 requests/s and
"failed" instead of stopping the run.

usage: bench/compare_h2.py [--duration S] [--clients N] [--streams M] [--rounds R]
"""
import argparse
import re
import shutil
import subprocess
import sys
import tempfile

from compare_asgi import EXAMPLES, ambertail
from compare_wsgi import APPS, measure, raise_nofile, start_nginx


def h2load(streams, scheme="http"):
    """A load function for `measure`: h2load with `streams` concurrent streams
    per client, on h2c or (scheme "https") h2 over TLS."""

    def run(port, duration, clients):
        try:
            r = subprocess.run(["h2load", f"-c{clients}", f"-m{streams}", "-D", str(duration), "--warm-up-time", "1",
                                f"{scheme}://127.0.0.1:{port}/"], capture_output=True, text=True, timeout=duration + 60)
        except subprocess.TimeoutExpired:
            return 0.0, 0.0, "timeout"
        rps = re.search(r"finished in [\d.]+s, ([\d.]+) req/s", r.stdout)
        if not rps:
            return 0.0, 0.0, "no result"
        failed = re.search(r"(\d+) failed, (\d+) errored, (\d+) timeout", r.stdout)
        codes = re.search(r"status codes: \d+ 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", r.stdout)
        mean = re.search(r"time for request:\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\b", r.stdout)
        latency = float(mean.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[mean.group(2)] if mean else 0.0
        bad = sum(int(n) for m in (failed, codes) if m for n in m.groups())
        return float(rps.group(1)), latency, bad

    return run


def print_rows(title, rows, latency):
    """A table of `measure` results, [(name, result or None)], the first row
    being nginx's: req/s, the latency column (named `latency`), the server's
    CPU time per request, peak RSS, bad answers and the ratio to nginx."""
    print(f"\n{title}")
    print(f"{'server':<16}{'req/s':>12}{latency:>10}{'CPU us/req':>12}{'peak RSS KiB':>14}{'bad':>9}{'/nginx':>8}"
          "  rounds")
    nginx_rps = rows[0][1]["rps"] if rows[0][1] else 0
    for name, r in rows:
        if not r:
            print(f"{name:<16}{'did not start':>12}")
            continue
        rps = f"{r['rps']:.0f}" if r["rps"] > 0 else "0 failed"
        ratio = f"{r['rps'] / nginx_rps:.2f}" if nginx_rps else "-"
        print(f"{name:<16}{rps:>12}{r['latency']:>10.2f}{r['cpu_us']:>12.1f}{r['rss']:>14}{r['errors']:>9}{ratio:>8}  "
              + ", ".join(f"{x:.0f}" for x in r["rounds"]))


def hypercorn(app, cwd):
    return lambda port: subprocess.Popen(["/usr/bin/hypercorn", "--bind", f"127.0.0.1:{port}", "--workers", "1", app],
                                         cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    raise_nofile()
    p = argparse.ArgumentParser()
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--clients", type=int, default=10)
    p.add_argument("--streams", type=int, default=10)
    p.add_argument("--rounds", type=int, default=2)
    a = p.parse_args()
    for tool in ("h2load", "nginx", "/usr/bin/hypercorn"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup-deps")
    scratch = tempfile.mkdtemp(prefix="at-bench-")
    # nginx ends an HTTP/2 connection after 1000 requests by default, and
    # h2load does not reconnect.
    nginx = lambda port: start_nginx(port, scratch, " http2", " keepalive_requests 100000000;")  # noqa: E731
    servers = [
        ("nginx", nginx),
        ("ambertail-wsgi", ambertail("hello_wsgi:app", APPS)),
        ("ambertail-asgi", ambertail("hello_asgi:app", EXAMPLES)),
        ("hypercorn", hypercorn("hello_asgi:app", EXAMPLES)),
    ]
    rows = [(name, measure(name, start, a.duration, a.clients, a.rounds, h2load(a.streams)))
            for name, start in servers]

    print_rows(f"hello world over h2c, h2load -c{a.clients} -m{a.streams}, best of {a.rounds} x {a.duration} s",
               rows, "mean ms")
    print("targets: ambertail-wsgi and ambertail-asgi at least 0.80 of nginx")
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
