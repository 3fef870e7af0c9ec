"""A WSGI application with the routes the end-to-end tests drive."""
import json
import os
import time

CLOSE_LOG = os.environ.get("AT_TEST_CLOSE_LOG")

# A write() callable kept past its own request (see /keep-write).
_kept = {}


def _query(environ):
    out = {}
    for part in environ.get("QUERY_STRING", "").split("&"):
        if part:
            k, _, v = part.partition("=")
            out[k] = v
    return out


def _note_close(tag):
    if CLOSE_LOG:
        with open(CLOSE_LOG, "a") as f:
            f.write(tag + "\n")


class TrackedBody:
    """An iterable whose close() is recorded, to prove it runs exactly once."""

    def __init__(self, tag, chunks, delay=0.0):
        self.tag, self.chunks, self.delay = tag, chunks, delay

    def __iter__(self):
        for c in self.chunks:
            if self.delay:
                time.sleep(self.delay)
            yield c

    def close(self):
        _note_close(self.tag)


def app(environ, start_response):
    path = environ["PATH_INFO"]
    q = _query(environ)
    method = environ["REQUEST_METHOD"]

    if path == "/hello":
        body = b"hello"
        start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
        return [body]

    if path == "/echo":
        body = environ["wsgi.input"].read()
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return [body]

    if path == "/environ" or path.endswith("/environ"):
        keys = {k: v for k, v in environ.items() if isinstance(v, (str, int, bool))}
        body = json.dumps(keys, sort_keys=True).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]

    if path == "/generator":
        def gen():
            yield b""
            yield b"a"
            yield b"bc"
        start_response("200 OK", [("Content-Type", "text/plain")])
        return gen()

    if path == "/lazy-start":
        def gen():
            start_response("200 OK", [("Content-Type", "text/plain")])
            yield b""
            yield b"x"
        return gen()

    if path == "/write":
        write = start_response("200 OK", [("Content-Type", "text/plain")])
        write(b"one,")
        write(b"two,")
        return [b"three"]

    if path == "/file":
        f = open(__file__, "rb")
        start_response("200 OK", [("Content-Type", "text/plain")])
        return environ["wsgi.file_wrapper"](f, 4096)

    if path.startswith("/status/"):
        code = int(path.rsplit("/", 1)[1])
        start_response(f"{code} Whatever", [("X-Status", str(code))])
        return [] if code in (204, 304) else [b"status body"]

    if path == "/declared":
        declared, actual = q.get("declared", "5"), int(q.get("actual", "8"))
        start_response("200 OK", [("Content-Length", declared)])
        return TrackedBody("declared", [b"x" * actual])

    if path == "/stream":
        size, chunk = int(q.get("size", "1048576")), int(q.get("chunk", "65536"))
        block = b"s" * chunk

        def gen():
            left = size
            while left > 0:
                n = min(left, chunk)
                yield block[:n]
                left -= n
        start_response("200 OK", [("Content-Type", "application/octet-stream"),
                                  ("Content-Length", str(size))])
        return TrackedBody("stream", gen())

    if path == "/bulk":
        # One list item: below the write high-water mark it leaves without
        # a blocking write, so whatever the socket refuses waits in the loop.
        size = int(q.get("size", "262144"))
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return [b"b" * size]

    if path == "/tracked":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return TrackedBody(q.get("tag", "tracked"), [b"part"] * int(q.get("n", "3")),
                           float(q.get("delay", "0")))

    if path == "/slow":
        time.sleep(float(q.get("s", "1")))
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [b"slow done"]

    if path == "/raise":
        raise RuntimeError("boom")

    if path == "/raise-in-iterator":
        def gen():
            raise ValueError("iterator boom")
            yield b"never"
        start_response("200 OK", [])
        return gen()

    if path == "/raise-after-write":
        write = start_response("200 OK", [])
        write(b"partial")
        raise RuntimeError("late boom")

    if path == "/no-start":
        return [b"never started"]

    if path == "/bad-status":
        start_response(q.get("status", "200OK").replace("%0D", "\r").replace("%0A", "\n"), [])
        return [b"x"]

    if path == "/connection-close":
        start_response("200 OK", [("Connection", "keep-alive, Close"), ("Content-Length", "2")])
        return [b"ok"]

    if path == "/raise-mid-iterator":
        def gen():
            yield b"first"
            raise ValueError("mid boom")
        start_response("200 OK", [])
        return gen()

    if path == "/list-with-text":
        start_response("200 OK", [])
        return [b"bytes first", "then text"]

    if path == "/write-overflow":
        write = start_response("200 OK", [("Content-Length", "3")])
        try:
            write(b"abcdef")
        except RuntimeError as e:
            environ["wsgi.errors"].write(f"write refused: {e}\n")
            raise
        return []

    if path == "/keep-write":
        _kept["write"] = start_response("200 OK", [("Content-Length", "4")])
        return [b"kept"]

    if path == "/late-write":
        try:
            _kept["write"](b"late")
            outcome = b"no error"
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}".encode()
        start_response("200 OK", [("Content-Length", str(len(outcome)))])
        return [outcome]

    if path == "/lines":
        stream = environ["wsgi.input"]
        first = stream.readline()
        rest = [line for line in stream]
        body = json.dumps({"first": first.decode(), "rest": [r.decode() for r in rest]}).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]

    if path == "/exc-info":
        try:
            raise KeyError("handled")
        except KeyError:
            import sys
            start_response("200 OK", [("X-First", "1")])
            start_response("503 Busy", [("Content-Length", "4")], exc_info=sys.exc_info())
        return [b"busy"]

    if path == "/bad-header":
        start_response("200 OK", [("X-Bad", "a\r\nInjected: 1")])
        return [b"x"]

    if path == "/not-modified-with-length":
        start_response("304 Not Modified", [("Content-Length", "5"), ("ETag", '"v1"')])
        return []

    if path == "/head-tracked":
        start_response("200 OK", [("Content-Length", "8")])
        return TrackedBody("head", [b"", b"12345678"])

    if path == "/method":
        body = method.encode()
        start_response("200 OK", [("Content-Length", str(len(body)))])
        return [body]

    body = b"not found"
    start_response("404 Not Found", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]


application = app
