"""The routes the HTTP/2 end-to-end tests drive, as a WSGI callable `wsgi`
and an ASGI callable `asgi` that answer the same paths alike:

- /headers: the request headers as JSON pairs [[name, value], ...] in arrival
  order with lower-case names (WSGI: from the HTTP_* keys and the two content
  keys, sorted by name).
- /sum: reads the whole body; answers {"size": n, "sha256": hex}.
- /bytes?n=N: N bytes of `pattern`, streamed in 64 KiB pieces without a
  declared length.
- /hop: a 200 "ok" that also names Connection and Transfer-Encoding, and a
  mixed-case X-Trace header.
- /short: declares Content-Length 100 and sends 40 bytes.
- /big-headers?n=N: N headers x-big-<i> of 1000 bytes each.
- /sized?n=N: N bytes of `pattern` with a declared length (HEAD works).
- /length?v=V: one byte under a Content-Length of V (ASGI: what send() raised, if it did).
ASGI only:
- /hold: waits (at most 20 s) until /release, then answers "released".
- /release: wakes every /hold; answers how many were waiting.
- /sleep?ms=N: answers "slept" after N milliseconds."""
import asyncio
import hashlib
import json

PIECE = 65536
_BLOCK = hashlib.sha256(b"ambertail h2").digest() * (PIECE // 32)


def pattern(n):
    """n deterministic bytes: a 64 KiB block repeated and cut."""
    whole, rest = divmod(n, PIECE)
    return _BLOCK * whole + _BLOCK[:rest]


def _query(text):
    out = {}
    for part in text.split("&"):
        if part:
            k, _, v = part.partition("=")
            out[k] = v
    return out


def _pieces(n):
    for start in range(0, n, PIECE):
        yield _BLOCK[:min(PIECE, n - start)]


def _digest(body):
    return json.dumps({"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}).encode()


BIG_VALUE = "v" * 1000


def _common(path, q):
    """(status, headers, body) of the routes both callables answer alike; None otherwise."""
    if path == "/hop":
        return 200, [("Content-Type", "text/plain"), ("Connection", "close"),
                     ("Transfer-Encoding", "chunked"), ("X-Trace", "t-1")], b"ok"
    if path == "/short":
        return 200, [("Content-Length", "100")], b"x" * 40
    if path == "/big-headers":
        return 200, [(f"x-big-{i}", BIG_VALUE) for i in range(int(q.get("n", "40")))], b"big"
    if path == "/length":
        return 200, [("Content-Length", q.get("v", ""))], b"x"
    if path == "/sized":
        body = pattern(int(q.get("n", "0")))
        return 200, [("Content-Length", str(len(body)))], body
    return None


# ---- WSGI

def wsgi(environ, start_response):
    path = environ["PATH_INFO"]
    q = _query(environ.get("QUERY_STRING", ""))
    if path == "/headers":
        pairs = sorted((k[5:].lower().replace("_", "-"), v) for k, v in environ.items() if k.startswith("HTTP_"))
        for key in ("CONTENT_TYPE", "CONTENT_LENGTH"):
            if environ.get(key):
                pairs.append((key.lower().replace("_", "-"), environ[key]))
        start_response("200 OK", [("Content-Type", "application/json")])
        return [json.dumps(pairs).encode()]
    if path == "/sum":
        body = environ["wsgi.input"].read()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [_digest(body)]
    if path == "/bytes":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return _pieces(int(q.get("n", "0")))
    common = _common(path, q)
    if common is None:
        start_response("404 Not Found", [("Content-Length", "0")])
        return [b""]
    status, headers, body = common
    start_response(f"{status} OK", headers)
    return [body]


# ---- ASGI

_released = None
_holding = 0


async def _read_body(receive):
    chunks = []
    while True:
        message = await receive()
        if message["type"] != "http.request":
            break
        chunks.append(message.get("body", b""))
        if not message.get("more_body", False):
            break
    return b"".join(chunks)


async def _send(send, status, headers, body, more=False):
    await send({"type": "http.response.start", "status": status,
                "headers": [(n.encode(), v.encode()) for n, v in headers]})
    await send({"type": "http.response.body", "body": body, "more_body": more})


async def _hold():
    global _released, _holding
    if _released is None:
        _released = asyncio.Event()
    _holding += 1
    try:
        await asyncio.wait_for(_released.wait(), 20)
        return b"released"
    except asyncio.TimeoutError:
        return b"timed out"
    finally:
        _holding -= 1


async def asgi(scope, receive, send):
    global _released
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            await send({"type": message["type"] + ".complete"})
            if message["type"] == "lifespan.shutdown":
                return
    path = scope["path"]
    q = _query(scope["query_string"].decode("latin-1"))
    if path == "/headers":
        pairs = [[n.decode("latin-1"), v.decode("latin-1")] for n, v in scope["headers"]]
        return await _send(send, 200, [("content-type", "application/json")], json.dumps(pairs).encode())
    if path == "/sum":
        return await _send(send, 200, [("content-type", "application/json")], _digest(await _read_body(receive)))
    if path == "/bytes":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        for piece in _pieces(int(q.get("n", "0"))):
            await send({"type": "http.response.body", "body": piece, "more_body": True})
        return await send({"type": "http.response.body", "body": b""})
    if path == "/hold":
        return await _send(send, 200, [], await _hold())
    if path == "/release":
        waiting = _holding
        if _released is not None:
            _released.set()
            _released = None
        return await _send(send, 200, [], str(waiting).encode())
    if path == "/sleep":
        await asyncio.sleep(int(q.get("ms", "0")) / 1000)
        return await _send(send, 200, [], b"slept")
    if path == "/length":
        try:
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"content-length", q.get("v", "").encode())]})
        except ValueError as e:
            return await _send(send, 200, [], f"raised {e}".encode())
        return await send({"type": "http.response.body", "body": b"x"})
    if path == "/hop":
        # An ASGI application may name Connection as it does over HTTP/1.1;
        # what send() makes of it is reported in the body.
        try:
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"connection", b"close"), (b"X-Trace", b"t-1")]})
        except ValueError as e:
            return await _send(send, 200, [("x-trace", "t-1")], f"raised {e}".encode())
        return await send({"type": "http.response.body", "body": b"ok"})
    common = _common(path, q)
    if common is None:
        return await _send(send, 404, [], b"")
    await _send(send, *common)
