#!/usr/bin/python3
"""What an idle keep-alive connection costs in server memory: opens N
connections, sends one request on each and reads its answer, leaves them
open, and divides the growth of the server's resident memory by N.
Measures ambertail (hello-world WSGI app, one worker) and nginx
(`return 200`, one worker) the same way.

usage: bench/idle_memory.py [--idle N] [--rounds R]
"""
import argparse
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from compare_wsgi import free_port, raise_nofile, start_ambertail, start_nginx, status_kib, tree, wait_port


def idle_cost(start, count):
    """KiB of resident memory per idle kept-alive connection, or None."""
    port = free_port()
    proc = start(port)
    socks = []
    try:
        if not wait_port(port):
            return None
        # A few requests first, so lazily built caches do not count.
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while s.recv(4096):
                    pass
        time.sleep(0.3)
        pids = tree(proc.pid)
        before = status_kib(pids, "VmRSS")
        # One connection at a time, each answered before the next opens: what
        # stays is the idle cost, not the high-water mark of a burst.
        for _ in range(count):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            c.recv(4096)
            socks.append(c)
        time.sleep(0.5)
        after = status_kib(pids, "VmRSS")
        return (after - before) / count
    finally:
        for c in socks:
            c.close()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()


def main():
    raise_nofile()
    p = argparse.ArgumentParser()
    p.add_argument("--idle", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    scratch = tempfile.mkdtemp(prefix="at-bench-")
    servers = [("ambertail", start_ambertail)]
    if shutil.which("nginx"):
        servers.append(("nginx", lambda port: start_nginx(port, scratch)))
    else:
        print("nginx is missing: measuring ambertail only", file=sys.stderr)
    for name, start in servers:
        costs = [idle_cost(start, a.idle) for _ in range(a.rounds)]
        costs = sorted(c for c in costs if c is not None)
        if costs:
            print(f"{name:<10} {a.idle} idle keep-alive connections: {costs[len(costs) // 2]:.2f} KiB each "
                  f"(median of {', '.join(f'{c:.2f}' for c in costs)})")
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
