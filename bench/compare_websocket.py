#!/usr/bin/python3
"""WebSocket echo on ambertail and Debian's uvicorn (websockets backend,
uvloop), both serving tests/apps/ws_app.py's /echo with one worker on
127.0.0.1, measured in the same run with binary messages of 16 B and 64 KiB.

The client is this script: several connections on one asyncio loop, each
sending a window of masked frames in one write and reading the echoes back
before the next window. The echoes of a window have a known size, so the
client counts bytes rather than parsing frames (the first window of every
connection is compared byte for byte). Prints messages/s, the median window
round trip, the server's CPU time per message and peak RSS, and the ratios
ambertail/uvicorn of messages/s (target: at least 2 for 16 B messages) and
of CPU time per message. The client shares the machine with the server: with
one message in flight it is often the limit, and the CPU time per message
then tells the servers apart better than messages/s.

usage: bench/compare_websocket.py [--duration S] [--connections N] [--rounds R]
"""
import argparse
import asyncio
import importlib.util
import os
import statistics
import struct
import subprocess
import sys
import time

from compare_wsgi import APPS, ROOT, measure_all, raise_nofile

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from ws_client import BINARY, frame, upgrade_request  # noqa: E402

HTTP_PARSER = "httptools" if importlib.util.find_spec("httptools") else "h11"
SIZES = [(16, 1), (16, 32), (64 << 10, 4)]  # (message size, messages in flight per connection)


def server_frame(payload):
    """The unmasked frame a server sends for a binary message."""
    n = len(payload)
    head = struct.pack("!BB", 0x80 | BINARY, n) if n < 126 else (
        struct.pack("!BBH", 0x80 | BINARY, 126, n) if n < 1 << 16 else struct.pack("!BBQ", 0x80 | BINARY, 127, n))
    return head + payload


async def _connection(port, batch, expected, window, deadline, rtts):
    """Sends `batch` (`window` frames) and reads back `expected` until
    `deadline`; returns (messages echoed, errors)."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 22)
    except OSError:
        return 0, 1
    try:
        writer.write(upgrade_request("/echo"))
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        if not head.startswith(b"HTTP/1.1 101 "):
            return 0, 1
        done, first = 0, True
        while time.monotonic() < deadline:
            started = time.perf_counter()
            writer.write(batch)
            got = await asyncio.wait_for(reader.readexactly(len(expected)), 30)
            rtts.append(time.perf_counter() - started)
            if first and got != expected:
                return done, 1
            first = False
            done += window
        return done, 0
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
        return 0, 1
    finally:
        writer.close()


def echo_load(size, window):
    """A load(port, seconds, connections) for measure_all: (messages/s,
    median window round trip in ms, failed connections)."""
    payload = bytes(i & 0xFF for i in range(size))
    batch = b"".join(frame(BINARY, payload) for _ in range(window))
    expected = server_frame(payload) * window

    def load(port, seconds, connections):
        async def run():
            deadline = time.monotonic() + seconds
            rtts = []
            started = time.monotonic()
            results = await asyncio.gather(*[_connection(port, batch, expected, window, deadline, rtts)
                                             for _ in range(connections)])
            elapsed = time.monotonic() - started
            messages = sum(r[0] for r in results)
            return messages / elapsed, (statistics.median(rtts) * 1000 if rtts else 0.0), sum(r[1] for r in results)
        try:
            import uvloop
            uvloop.install()
        except ImportError:
            pass
        return asyncio.run(run())
    return load


def ambertail(port):
    binary = os.environ.get("AT_BINARY", os.path.join(ROOT, "build", "ambertail"))
    return subprocess.Popen([binary, "--port", str(port), "--log-level", "warning", "ws_app:app"],
                            cwd=APPS, stderr=subprocess.DEVNULL)


def uvicorn(port):
    return subprocess.Popen(
        ["/usr/bin/python3", "-m", "uvicorn", "--host", "127.0.0.1", "--port", str(port), "--loop", "uvloop",
         "--http", HTTP_PARSER, "--ws", "websockets", "--workers", "1", "--log-level", "warning", "ws_app:app"],
        cwd=APPS, stderr=subprocess.DEVNULL)


def main():
    raise_nofile()
    p = argparse.ArgumentParser()
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    for size, window in SIZES:
        rows = measure_all([("ambertail", ambertail), ("uvicorn-websockets", uvicorn)], a.duration,
                           a.connections, a.rounds, echo_load(size, window))
        print(f"\n{size} B binary echo, {a.connections} connections x {window} in flight, "
              f"best of {a.rounds} x {a.duration} s")
        print(f"{'server':<20}{'messages/s':>12}{'RTT ms':>9}{'CPU us/msg':>12}{'peak RSS KiB':>14}{'failed':>8}"
              "  rounds")
        for name, r in rows:
            if r:
                print(f"{name:<20}{r['rps']:>12.0f}{r['latency']:>9.2f}{r['cpu_us']:>12.2f}{r['rss']:>14}"
                      f"{r['errors']:>8}  " + ", ".join(f"{x:.0f}" for x in r["rounds"]))
        (_, at), (_, uv) = rows
        if at and uv and uv["rps"] and at["cpu_us"]:
            value = at["rps"] / uv["rps"]
            goal = f"  (target >= 2: {'met' if value >= 2 else 'missed'})" if size == 16 else ""
            print(f"ambertail/uvicorn   {value:6.2f} messages/s{goal}; "
                  f"{uv['cpu_us'] / at['cpu_us']:.2f} x less server CPU per message")


if __name__ == "__main__":
    main()
