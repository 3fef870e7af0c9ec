#!/usr/bin/python3
"""Compares two builds of ambertail that differ in how their worker processes
share the TCP port, for example a SO_REUSEPORT socket per worker against one
listener inherited from the supervisor and polled exclusively. Build each
layout from its own commit and name the binaries on the command line.

Every measurement starts a fresh server with --workers 2 on 127.0.0.1, and
the builds take turns, so a machine shared with other work affects both
alike. Each is repeated (3 times by default) and the median is reported:

  (a) hello-world throughput: wrk -t2 -c50 -d10s, requests/s;
  (b) quick requests while one worker runs a 3-second request: 20 sequential
      GETs, each on a new connection; the slowest and the mean, in ms;
  (c) failed requests across 5 SIGHUPs 1 s apart under wrk -t2 -c100
      keep-alive load: wrk's socket errors plus non-2xx responses;
  (d) the same with "Connection: close" on every request, so that every
      request comes through the listener: what the listener loses, apart
      from the kept-alive connections a retiring worker closes.

usage: bench/listener_layouts.py NAME=BINARY NAME=BINARY [--repeat N]
"""
import argparse
import http.client
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_wsgi import APPS, free_port  # noqa: E402


class Server:
    """One supervisor with two workers; its log is read to know they are ready."""

    def __init__(self, binary, app):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--workers", "2", app],
                                     cwd=APPS, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.ready = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            if "worker ready" in line:
                self.ready += 1

    def wait_ready(self, count, timeout=30.0):
        deadline = time.monotonic() + timeout
        while self.ready < count:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"{count} workers not ready")
            time.sleep(0.05)
        return self

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


FAILURE_KINDS = ("connect", "read", "write", "timeout", "non-2xx")


def wrk(port, seconds, connections, *extra):
    """Requests/s and the failed requests of one run by kind: wrk's socket
    errors (connect, read, write, timeout) and non-2xx responses."""
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", *extra, f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    failed = dict.fromkeys(FAILURE_KINDS, 0)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if errors:
        failed.update(zip(FAILURE_KINDS, (int(n) for n in errors.groups())))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        failed["non-2xx"] = int(non2xx.group(1))
    return rps, failed


def get(port, path="/"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


def throughput(binary):
    s = Server(binary, "hello_wsgi:app").wait_ready(2)
    try:
        wrk(s.port, 2, 50)  # warm-up
        return wrk(s.port, 10, 50)[0]
    finally:
        s.stop()


def quick_behind_slow(binary):
    s = Server(binary, "pid_app:app").wait_ready(2)
    try:
        slow = threading.Thread(target=get, args=(s.port, "/slow?s=3"))
        slow.start()
        time.sleep(0.3)
        latencies = []
        for _ in range(20):
            started = time.monotonic()
            get(s.port)
            latencies.append((time.monotonic() - started) * 1000)
        slow.join(30)
        return max(latencies), statistics.mean(latencies)
    finally:
        s.stop()


def failures_across_sighups(binary, *extra):
    s = Server(binary, "hello_wsgi:app").wait_ready(2)
    try:
        result = {}
        load = threading.Thread(target=lambda: result.update(r=wrk(s.port, 8, 100, *extra)))
        load.start()
        for _ in range(5):
            time.sleep(1)
            s.proc.send_signal(signal.SIGHUP)
        load.join(60)
        return result["r"][1]
    finally:
        s.stop()


def describe(failed):
    kinds = ", ".join(f"{kind} {n}" for kind, n in failed.items() if n)
    return f"{sum(failed.values())}" + (f" ({kinds})" if kinds else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs=2, metavar="NAME=BINARY")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.builds]
    runs = {name: {"rps": [], "slowest": [], "mean": [], "failed": [], "closing": []} for name, _ in builds}
    for round_ in range(args.repeat):
        for name, binary in builds:
            r = runs[name]
            r["rps"].append(throughput(binary))
            slowest, mean = quick_behind_slow(binary)
            r["slowest"].append(slowest)
            r["mean"].append(mean)
            failed = failures_across_sighups(binary)
            closing = failures_across_sighups(binary, "-H", "Connection: close")
            r["failed"].append(sum(failed.values()))
            r["closing"].append(sum(closing.values()))
            print(f"round {round_ + 1} {name}: {r['rps'][-1]:.0f} req/s; quick requests slowest "
                  f"{slowest:.0f} ms, mean {mean:.0f} ms; failed across SIGHUPs {describe(failed)} kept alive, "
                  f"{describe(closing)} closing", flush=True)
    print()
    print(f"{'layout':<12}{'(a) req/s':>12}{'(b) slowest ms':>16}{'(b) mean ms':>13}{'(c) failed':>12}"
          f"{'(d) failed':>12}")
    for name, _ in builds:
        r = runs[name]
        print(f"{name:<12}{statistics.median(r['rps']):>12.0f}{statistics.median(r['slowest']):>16.0f}"
              f"{statistics.median(r['mean']):>13.0f}{statistics.median(r['failed']):>12.0f}"
              f"{statistics.median(r['closing']):>12.0f}")
    base, other = (runs[name] for name, _ in builds)
    change = statistics.median(other["rps"]) / statistics.median(base["rps"]) - 1
    print(f"\n(a) {builds[1][0]} against {builds[0][0]}: {change * 100:+.1f} %")


if __name__ == "__main__":
    main()
