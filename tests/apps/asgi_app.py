"""A raw ASGI application with the routes the end-to-end tests drive.

What a test cannot see on the wire (a late receive(), a task's finally, the
lifespan) is appended as one line to the file named by AT_TEST_NOTES.
AT_TEST_LIFESPAN chooses the lifespan behaviour: "ok" (the default: startup
stores a state), "fail" (startup fails with the message "db down") or
"raise" (the application does not support lifespan)."""
import asyncio
import hashlib
import json
import os

from app_notes import note

LIFESPAN = os.environ.get("AT_TEST_LIFESPAN", "ok")

# Callables a background task keeps past their own request (/keep-channels).
_kept = {}
# Tasks that run on after their request, held so they are not collected.
_background = set()


def _query(scope):
    out = {}
    for part in scope["query_string"].decode("latin-1").split("&"):
        if part:
            k, _, v = part.partition("=")
            out[k] = v
    return out


async def respond(send, body, status=200, headers=(), content_type=b"text/plain"):
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", content_type), (b"content-length", str(len(body)).encode()),
                            *headers]})
    await send({"type": "http.response.body", "body": body})


async def respond_json(send, value, status=200):
    await respond(send, json.dumps(value).encode(), status, content_type=b"application/json")


async def read_body(receive):
    """The whole request body, and the messages that carried it."""
    chunks, messages = [], []
    while True:
        message = await receive()
        messages.append(message)
        if message["type"] != "http.request":
            break
        chunks.append(message.get("body", b""))
        if not message.get("more_body", False):
            break
    return b"".join(chunks), messages


def scope_view(scope):
    """The scope as JSON-able values: bytes as Latin-1 text, tuples as lists."""
    view = {}
    for key, value in scope.items():
        if key == "headers":
            value = [[n.decode("latin-1"), v.decode("latin-1")] for n, v in value]
        elif key == "state":
            value = {k: v for k, v in value.items() if isinstance(v, (str, int))}
        elif isinstance(value, bytes):
            value = value.decode("latin-1")
        elif isinstance(value, tuple):
            value = list(value)
        elif not isinstance(value, (str, int, float, bool, type(None))):
            value = dict(value) if hasattr(value, "keys") else repr(value)
        view[key] = value
    view["query_string_type"] = type(scope["query_string"]).__name__
    view["raw_path_type"] = type(scope["raw_path"]).__name__
    return view


# ---- send() misuse: each case makes one bad call and reports what it raised

async def _bad_args(send):
    await send()


async def _two_args(send):
    await send({"type": "http.response.start", "status": 200}, {})


def _start(**extra):
    return {"type": "http.response.start", "status": 200, **extra}


BAD_BEFORE_START = {
    "no-args": _bad_args,
    "two-args": _two_args,
    "not-a-dict": lambda send: send([("type", "http.response.start")]),
    "no-type": lambda send: send({"status": 200}),
    "type-not-text": lambda send: send({"type": b"http.response.start"}),
    "unknown-type": lambda send: send({"type": "http.response.trailers"}),
    "body-before-start": lambda send: send({"type": "http.response.body", "body": b"x"}),
    "no-status": lambda send: send({"type": "http.response.start"}),
    "status-99": lambda send: send(_start(status=99)),
    "status-600": lambda send: send(_start(status=600)),
    "status-text": lambda send: send(_start(status="200")),
    "headers-not-iterable": lambda send: send(_start(headers=5)),
    "header-not-a-pair": lambda send: send(_start(headers=[(b"x-a", b"1", b"2")])),
    "header-is-bytes": lambda send: send(_start(headers=[b"x-a"])),
    "header-name-not-bytes": lambda send: send(_start(headers=[(1, b"v")])),
    "header-value-not-bytes": lambda send: send(_start(headers=[(b"x-a", 1.5)])),
    "content-length-text": lambda send: send(_start(headers=[(b"content-length", b"12a")])),
    "content-length-20-digits": lambda send: send(_start(headers=[(b"content-length", b"9" * 20)])),
    "control-character": lambda send: send(_start(headers=[(b"x-bad", b"a\r\nInjected: 1")])),
}


async def _start_twice(send):
    await send(_start())
    await send(_start(status=201))


async def _body_not_bytes(send):
    await send(_start())
    await send({"type": "http.response.body", "body": "text", "more_body": True})


BAD_AFTER_START = {
    "start-twice": _start_twice,
    "body-not-bytes": _body_not_bytes,
}


async def _body_after_completion(send):
    await send(_start(headers=[(b"content-length", b"2")]))
    await send({"type": "http.response.body", "body": b"ok"})
    await send({"type": "http.response.body", "body": b"late"})


async def _overflow(send):
    await send(_start(headers=[(b"content-length", b"3")]))
    await send({"type": "http.response.body", "body": b"abcde"})


async def _underflow(send):
    await send(_start(headers=[(b"content-length", b"5")]))
    await send({"type": "http.response.body", "body": b"abc"})


# The response is over when these raise: the outcome goes to the notes only.
BAD_AFTER_COMPLETION = {
    "body-after-completion": _body_after_completion,
    "overflow": _overflow,
    "underflow": _underflow,
}


def _outcome(error):
    return f"{type(error).__name__}: {error}" if error else "no error"


async def bad_send(scope, receive, send):
    case = _query(scope)["case"]
    error = None
    try:
        await (BAD_BEFORE_START.get(case) or BAD_AFTER_START.get(case) or BAD_AFTER_COMPLETION[case])(send)
    except Exception as e:
        error = e
    text = _outcome(error)
    note(f"{case} {text}")
    if case in BAD_BEFORE_START:
        # A refused start leaves nothing started: a good one still works.
        await respond(send, text.encode())
    elif case in BAD_AFTER_START:
        await send({"type": "http.response.body", "body": text.encode()})


# ---- routes

async def echo(scope, receive, send):
    body, _ = await read_body(receive)
    await respond(send, body, content_type=b"application/octet-stream")


async def trace(scope, receive, send):
    """Answers the messages the body came in; then records what a receive()
    after the completed response returns."""
    _, messages = await read_body(receive)
    await respond_json(send, [[m["type"], len(m.get("body", b"")), m.get("more_body", False)] for m in messages])
    late = await asyncio.wait_for(receive(), 10)
    note(f"after-response {late['type']}")


async def slow_reader(scope, receive, send):
    """Reads the body slowly and reports the largest piece one receive() gave."""
    delay = float(_query(scope).get("delay", "0.05"))
    digest, total, largest, count = hashlib.sha256(), 0, 0, 0
    while True:
        await asyncio.sleep(delay)
        message = await receive()
        if message["type"] != "http.request":
            break
        body = message.get("body", b"")
        digest.update(body)
        total += len(body)
        largest = max(largest, len(body))
        count += 1
        if not message.get("more_body", False):
            break
    await respond_json(send, {"total": total, "largest": largest, "messages": count,
                              "sha256": digest.hexdigest()})


async def stream(scope, receive, send):
    """Streams `size` bytes in pieces of `chunk` without a declared length."""
    q = _query(scope)
    size, chunk = int(q.get("size", "1048576")), int(q.get("chunk", "65536"))
    block = b"s" * chunk
    sent = 0
    try:
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/octet-stream")]})
        while sent < size:
            piece = block if size - sent >= chunk else block[:size - sent]
            await send({"type": "http.response.body", "body": piece, "more_body": True})
            sent += len(piece)
        await send({"type": "http.response.body"})
    finally:
        note(f"stream finally after {sent >> 20} MiB")


async def hold(scope, receive, send):
    """Starts a response, then waits for the client to leave."""
    message = {"type": "none"}
    try:
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"holding", "more_body": True})
        await read_body(receive)
        message = await asyncio.wait_for(receive(), 30)
    finally:
        note(f"hold finally {message['type']}")


async def stalled_body(scope, receive, send):
    """Reads a body that stops arriving; records how receiving ended."""
    try:
        _, messages = await read_body(receive)
        note(f"stalled-body {messages[-1]['type']}")
    finally:
        note("stalled-body finally")


async def slow(scope, receive, send):
    note(f"slow begins {os.getpid()}")
    await asyncio.sleep(float(_query(scope).get("s", "1")))
    body, _ = await read_body(receive)
    note(f"slow done {scope['path']}")
    await respond_json(send, {"pid": os.getpid(), "body": body.decode("latin-1"), "scope": scope_view(scope)})


async def keep_channels(scope, receive, send):
    """Leaves a task holding this request's receive and send, then answers."""
    _kept.clear()
    _kept["go"] = asyncio.Event()
    _kept["result"] = asyncio.get_running_loop().create_future()

    async def later():
        await _kept["go"].wait()
        try:
            late = await asyncio.wait_for(receive(), 5)
            outcome = {"receive": late["type"]}
            await send({"type": "http.response.start", "status": 299, "headers": [(b"x-intruder", b"1")]})
            await send({"type": "http.response.body", "body": b"intruder"})
            outcome["send"] = "returned"
        except Exception as e:
            outcome = {"error": _outcome(e)}
        _kept["result"].set_result(outcome)

    task = asyncio.get_running_loop().create_task(later())
    _background.add(task)
    task.add_done_callback(_background.discard)
    await respond(send, b"kept")


async def use_kept(scope, receive, send):
    """Lets the task of /keep-channels use its stale callables during this request."""
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    _kept["go"].set()
    outcome = await asyncio.wait_for(_kept["result"], 10)
    await send({"type": "http.response.body", "body": json.dumps(outcome).encode()})


async def state(scope, receive, send):
    """Answers the request's lifespan state, then changes it."""
    view = scope_view(scope).get("state")
    if "state" in scope:
        scope["state"]["changed_by_request"] = scope["path"]
    await respond_json(send, {"has_state": "state" in scope, "state": view})


async def forever(scope, receive, send):
    """Starts a background task that never ends on its own."""
    async def spin():
        try:
            while True:
                await asyncio.sleep(0.5)
        finally:
            note(f"forever cancelled {os.getpid()}")

    task = asyncio.get_running_loop().create_task(spin())
    _background.add(task)
    await respond(send, b"spinning")


async def raise_before_start(scope, receive, send):
    raise RuntimeError("boom before start")


async def start_only(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})


async def pid(scope, receive, send):
    await respond(send, str(os.getpid()).encode())


async def hello(scope, receive, send):
    await respond(send, b"hello")


async def scope_route(scope, receive, send):
    await read_body(receive)
    await respond_json(send, scope_view(scope))


ROUTES = {
    "/hello": hello,
    "/echo": echo,
    "/trace": trace,
    "/slow-reader": slow_reader,
    "/stream": stream,
    "/hold": hold,
    "/stalled-body": stalled_body,
    "/slow": slow,
    "/keep-channels": keep_channels,
    "/use-kept": use_kept,
    "/state": state,
    "/forever": forever,
    "/raise": raise_before_start,
    "/start-only": start_only,
    "/pid": pid,
    "/bad-send": bad_send,
}


async def lifespan(scope, receive, send):
    if LIFESPAN == "raise":
        raise RuntimeError("no lifespan here")
    message = await receive()
    assert message["type"] == "lifespan.startup"
    note(f"startup {os.getpid()}")
    if LIFESPAN == "fail":
        await send({"type": "lifespan.startup.failed", "message": "db down"})
        return
    scope["state"]["db"] = "connected"
    scope["state"]["worker"] = os.getpid()
    await send({"type": "lifespan.startup.complete"})
    message = await receive()
    note(f"{message['type']} {os.getpid()}")
    await send({"type": "lifespan.shutdown.complete"})


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        return await lifespan(scope, receive, send)
    route = ROUTES.get(scope["path"], scope_route)
    await route(scope, receive, send)
