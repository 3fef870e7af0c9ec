"""Clients for streamed responses (tests/apps/stream_app.py and
flask_stream_app.py): slow readers, readers that alternate between several
responses, and the records of the application's close() calls.

Every read has a socket time-out and every loop a deadline."""
import hashlib
import json
import socket
import sys
import time

from server import APPS
from wsgi_client import ask, get

sys.path.insert(0, APPS)
from stream_app import big_digest  # noqa: E402,F401 (re-exported for the tests)

# The two ways a worker runs a WSGI application: on its event loop, or on a
# pool of application threads.
MODES = {"inline": (), "pool": ("--wsgi-threads", "4")}


def fetch(server, path, timeout=10.0):
    """One GET on a fresh connection: (status, body)."""
    status, _, body, _, c = ask(server, get(path, headers=[("Connection", "close")]), timeout=timeout)
    c.close()
    return status, body


def fetch_json(server, path, timeout=10.0):
    status, body = fetch(server, path, timeout)
    assert status == 200, (status, body)
    return json.loads(body)


def open_stream(server, path, rcvbuf=16384, timeout=10.0):
    """A connection with a small receive buffer (set before connecting, so
    the window it advertises stays small) that has sent a GET for `path`
    with Connection: close and read nothing yet."""
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    c.settimeout(timeout)
    c.connect(("127.0.0.1", server.port))
    c.sendall(get(path, headers=[("Connection", "close")]))
    return c


def split_head(data):
    """(status, headers dict with lower-case names, rest) of bytes that hold a
    whole response head."""
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), headers, rest


def read_big(sock, pause_every=64, pause=0.02, timeout=120.0):
    """Reads a Content-Length response to its end, sleeping `pause` seconds
    after every `pause_every` reads, hashing rather than keeping the body.
    Returns (status, body length, sha256 hex digest of the body)."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\r\n\r\n" not in data:
        assert time.monotonic() < deadline, "head not complete"
        more = sock.recv(65536)
        assert more, f"closed before the head ended: {data!r}"
        data += more
    status, headers, rest = split_head(data)
    length = int(headers["content-length"])
    digest, got, reads = hashlib.sha256(rest), len(rest), 0
    while got < length and time.monotonic() < deadline:
        more = sock.recv(65536)
        if not more:
            break
        digest.update(more)
        got += len(more)
        reads += 1
        if reads % pause_every == 0:
            time.sleep(pause)
    return status, got, digest.hexdigest()


def _read_piece(sock, size, what):
    """Up to `size` bytes of the response to `what`: fewer only when the peer closed."""
    parts, got = [], 0
    while got < size:
        try:
            more = sock.recv(size - got)
        except socket.timeout:
            raise AssertionError(f"the response to {what} stalled after {got} bytes of a piece") from None
        if not more:
            break
        parts.append(more)
        got += len(more)
    return b"".join(parts)


def interleave(server, paths, piece=256 << 10, timeout=60.0):
    """Opens one slow connection per path in turn, each only after a first
    piece of the previous response arrived, then reads `piece` bytes from
    each in turn until all are complete. Every response must therefore make
    progress while the others wait for their reader. Returns the raw
    responses in the order of `paths`."""
    deadline = time.monotonic() + timeout
    socks, got, done = [], [], []
    try:
        for path in paths:
            socks.append(open_stream(server, path))
            first = _read_piece(socks[-1], piece, path)
            assert first, f"no response to {path} while the earlier ones waited for their reader"
            got.append([first])
            done.append(len(first) < piece)
        while not all(done):
            assert time.monotonic() < deadline, "responses not complete"
            for i, sock in enumerate(socks):
                if not done[i]:
                    more = _read_piece(sock, piece, paths[i])
                    got[i].append(more)
                    done[i] = len(more) < piece
    finally:
        for sock in socks:
            sock.close()
    return [b"".join(parts) for parts in got]


def body_of(raw):
    """(status, body) of a raw response that ended with the connection,
    chunked transfer coding removed."""
    status, headers, rest = split_head(raw)
    if headers.get("transfer-encoding") != "chunked":
        return status, rest
    out, pos = [], 0
    while True:
        end = rest.index(b"\r\n", pos)
        size = int(rest[pos:end].split(b";")[0], 16)
        if size == 0:
            return status, b"".join(out)
        out.append(rest[end + 2:end + 2 + size])
        pos = end + 4 + size


def closed_record(server, tag, timeout=10.0):
    """Waits (bounded) until /closed lists `tag`; returns the number of items
    the body had produced when it was closed, or None."""
    deadline = time.monotonic() + timeout
    while True:
        for name, produced in fetch_json(server, "/closed"):
            if name == tag:
                return produced
        if time.monotonic() > deadline:
            return None
        time.sleep(0.05)
