"""A WSGI application for the tests of streamed responses, slow clients and
application threads.

/big?mib=N[&tag=T]   N MiB as 64 KiB items whose bytes follow from their
                     index (big_chunk), with Content-Length; with a tag,
                     close() is recorded for /closed with the items produced
/closed              JSON list of [tag, items produced] per close() so far
/sleep?ms=N          sleeps, then JSON: thread id, wsgi.multithread and the
                     context variable as seen at entry
/hello               b"hello"
/ctx?id=X[&n=&size=] sets the context variable to X, then yields n lines of
                     `size` bytes each starting with the value it reads at that
                     step; the last line is "ok" or "leak", followed by
                     " interleaved" when another /ctx stepped meanwhile
/ctx-read            the context variable at entry ("default" unless a value
                     leaked from an earlier request)
/stop-late?ms=N      sleeps N ms (default 20000): outlives any short grace period
/spin?s=N            busy-loops in Python for N seconds (default 20)
"""
import contextvars
import hashlib
import json
import threading
import time
from urllib.parse import parse_qsl

CHUNK_SIZE = 64 << 10
DEFAULT = "default"

request_id = contextvars.ContextVar("request_id", default=DEFAULT)

# Records of close() calls, read back through /closed.
_closed = []
# Every /ctx step in order, as the id of the request that made it.
_steps = []
_lock = threading.Lock()


def big_chunk(index):
    """Item `index` of /big: 64 KiB that differ from those of every other index."""
    return hashlib.sha256(index.to_bytes(8, "big")).digest() * (CHUNK_SIZE // 32)


def big_digest(mib):
    """sha256 hex digest of the whole /big?mib=`mib` body."""
    h = hashlib.sha256()
    for i in range(mib * (1 << 20) // CHUNK_SIZE):
        h.update(big_chunk(i))
    return h.hexdigest()


class BigBody:
    """The /big body; close() is recorded when the request carried a tag."""

    def __init__(self, count, tag):
        self.count, self.tag, self.produced = count, tag, 0

    def __iter__(self):
        for i in range(self.count):
            self.produced += 1
            yield big_chunk(i)

    def close(self):
        if self.tag:
            with _lock:
                _closed.append([self.tag, self.produced])


def _ctx_steps(own, n, size):
    with _lock:
        first = len(_steps)
    verdict = "ok"
    for _ in range(n):
        seen = request_id.get()
        if seen != own:
            verdict = "leak"
        with _lock:
            _steps.append(own)
        line = seen.encode()
        yield line + b" " * (size - len(line) - 1) + b"\n"
    with _lock:
        others = any(s != own for s in _steps[first:])
    yield (verdict + (" interleaved" if others else "")).encode()


def _reply(start_response, body, content_type="text/plain"):
    start_response("200 OK", [("Content-Type", content_type), ("Content-Length", str(len(body)))])
    return [body]


def app(environ, start_response):
    path = environ["PATH_INFO"]
    q = dict(parse_qsl(environ.get("QUERY_STRING", "")))

    if path == "/hello":
        return _reply(start_response, b"hello")

    if path == "/big":
        mib = int(q.get("mib", "1"))
        start_response("200 OK", [("Content-Type", "application/octet-stream"),
                                  ("Content-Length", str(mib << 20))])
        return BigBody(mib * (1 << 20) // CHUNK_SIZE, q.get("tag"))

    if path == "/closed":
        with _lock:
            body = json.dumps(_closed).encode()
        return _reply(start_response, body, "application/json")

    if path == "/sleep":
        seen = request_id.get()
        time.sleep(int(q.get("ms", "1000")) / 1000)
        body = json.dumps({"thread": threading.get_ident(), "multithread": environ["wsgi.multithread"],
                           "ctx": seen}).encode()
        return _reply(start_response, body, "application/json")

    if path == "/ctx":
        own = q.get("id", "none")
        request_id.set(own)
        start_response("200 OK", [("Content-Type", "text/plain")])
        return _ctx_steps(own, int(q.get("n", "64")), int(q.get("size", "16384")))

    if path == "/ctx-read":
        return _reply(start_response, request_id.get().encode())

    if path == "/stop-late":
        time.sleep(int(q.get("ms", "20000")) / 1000)
        return _reply(start_response, b"late")

    if path == "/spin":
        end = time.monotonic() + float(q.get("s", "20"))
        n = 0
        while time.monotonic() < end:
            n += 1
        return _reply(start_response, str(n).encode())

    start_response("404 Not Found", [("Content-Type", "text/plain"), ("Content-Length", "9")])
    return [b"not found"]
