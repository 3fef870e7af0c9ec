"""The application's iterable is closed exactly once on every path, and a
client that leaves mid-response does not stop the server."""
import socket
import time

import pytest

from wsgi_client import exchange, get, still_serving


def closes(log, tag, count=1, timeout=10.0):
    """Waits (bounded) until `tag` was recorded `count` times; returns the records."""
    deadline = time.monotonic() + timeout
    while True:
        lines = log.read_text().splitlines() if log.exists() else []
        if lines.count(tag) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


@pytest.fixture
def tracked(serve, tmp_path):
    log = tmp_path / "closed"
    return serve(env={"AT_TEST_CLOSE_LOG": str(log)}), log


CASES = [
    ("GET", "/tracked?tag=normal", "normal", b"4\r\npart\r\n" * 3 + b"0\r\n\r\n"),
    ("HEAD", "/head-tracked", "head", b""),
    ("GET", "/declared?declared=5&actual=8", "declared", b"xxxxx"),
    ("GET", "/declared?declared=5&actual=5", "declared", b"xxxxx"),
]


@pytest.mark.parametrize("method,path,tag,body", CASES, ids=[c[1] for c in CASES])
def test_close_runs_once(tracked, method, path, tag, body):
    s, log = tracked
    got = exchange(s, get(path, method, headers=[("Connection", "close")]))
    assert got.startswith(b"HTTP/1.1 200 OK\r\n")
    assert got.partition(b"\r\n\r\n")[2] == body
    assert closes(log, tag) == [tag]
    assert still_serving(s)


def test_client_that_disconnects_mid_stream(tracked):
    s, log = tracked
    c = s.connect()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.sendall(get("/stream?size=209715200&chunk=65536"))
    c.settimeout(10)
    assert c.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")
    c.close()
    assert closes(log, "stream") == ["stream"]
    assert still_serving(s)
    assert s.proc.poll() is None


def test_client_that_disconnects_during_a_slow_generator(tracked):
    s, log = tracked
    c = s.connect()
    c.sendall(get("/tracked?tag=slow&n=400&delay=0.01"))
    c.settimeout(10)
    assert c.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")
    c.close()
    assert closes(log, "slow", timeout=15) == ["slow"]
    assert still_serving(s)


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_slow_reader_of_a_large_stream_keeps_server_memory_bounded(tracked):
    s, log = tracked
    size = 200 << 20
    c = s.connect(timeout=30)
    try:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.sendall(get(f"/stream?size={size}&chunk=1048576"))
        got = c.recv(65536)
        start_rss = _rss_kib(s.proc.pid)
        # A slow start: the server must wait for the socket, not buffer ahead.
        for _ in range(20):
            time.sleep(0.05)
            got += c.recv(65536)
        peak = _rss_kib(s.proc.pid)
        total = len(got)
        deadline = time.monotonic() + 60
        while total < size and time.monotonic() < deadline:
            data = c.recv(1 << 20)
            if not data:
                break
            total += len(data)
            peak = max(peak, _rss_kib(s.proc.pid)) if total % (16 << 20) < len(data) else peak
        head_length = got.index(b"\r\n\r\n") + 4
        assert total - head_length == size
    finally:
        c.close()
    # One produced item (1 MiB) and its copy in the output buffer at most.
    assert peak - start_rss < 32 * 1024, f"server grew by {peak - start_rss} KiB"
    assert closes(log, "stream") == ["stream"]
