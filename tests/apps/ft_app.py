"""WSGI (`wsgi`) and ASGI (`asgi`) applications for the free-threaded layout,
pure Python so they run on any interpreter build:

/cpu?ms=N      N milliseconds of Python work, answered with the thread's id
/thread        the id of the thread that served the request
/echo          the sha256 of the request body, and its length
/blob?kib=N    N KiB of bytes derived from their offset (the client checks them)

The ASGI lifespan appends "startup" and "shutdown" to AT_TEST_NOTES; with
AT_TEST_HANG_STARTUP set its start-up never completes."""
import hashlib
import os
import threading
import time

from app_notes import note
from h2_app import _query


def burn(ms):
    deadline = time.perf_counter() + ms / 1000
    n = 0
    while time.perf_counter() < deadline:
        n += sum(range(200))
    return n


def blob(kib):
    piece = bytes(range(256)) * 4
    return [bytes((b + i) % 256 for b in piece) for i in range(kib)]


def answer(path, query, body):
    """(content type, chunks) for a request."""
    if path == "/cpu":
        burn(int(query.get("ms", "100")))
        return [str(threading.get_ident()).encode()]
    if path == "/thread":
        return [str(threading.get_ident()).encode()]
    if path == "/echo":
        return [f"{hashlib.sha256(body).hexdigest()} {len(body)}".encode()]
    if path == "/blob":
        return blob(int(query.get("kib", "64")))
    return [b"hello"]


def wsgi(environ, start_response):
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length) if length else b""
    chunks = answer(environ["PATH_INFO"], _query(environ.get("QUERY_STRING", "")), body)
    size = sum(len(c) for c in chunks)
    start_response("200 OK", [("Content-Type", "application/octet-stream"), ("Content-Length", str(size))])
    return chunks


async def asgi(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                note("startup")
                if os.environ.get("AT_TEST_HANG_STARTUP"):
                    time.sleep(3600)
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                note("shutdown")
                await send({"type": "lifespan.shutdown.complete"})
                return
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    chunks = answer(scope["path"], _query(scope["query_string"].decode("latin-1")), body)
    size = sum(len(c) for c in chunks)
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/octet-stream"), (b"content-length", str(size).encode())]})
    for i, c in enumerate(chunks):
        await send({"type": "http.response.body", "body": c, "more_body": i + 1 < len(chunks)})
    if not chunks:
        await send({"type": "http.response.body", "body": b""})
