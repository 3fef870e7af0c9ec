"""A raw ASGI application with WebSocket routes, for the WebSocket tests and
bench/compare_websocket.py. Every session appends "<tag> disconnect <code>"
to the notes (AT_TEST_NOTES) when it sees websocket.disconnect; <tag> is the
query parameter tag, or the path.

WebSocket routes:
/echo                    echoes text and bytes
/close-before-accept     closes before accepting (a 403 refusal)
/raise-before-accept     raises before accepting (a 500 refusal)
/raise-after-accept      accepts, then raises (closed with 1011)
/return-after-accept     accepts, then returns (closed with 1000)
/close?code=N&reason=R   accepts and closes with code N and reason R;
                         reason=long stands for 100 x "é" (200 bytes)
/subprotocol             accepts with the first offered subprotocol and the
                         header x-custom: yes; with bad=header-value,
                         header-name or subprotocol it first tries an accept
                         with that item malformed, then accepts plainly and
                         sends what that first accept raised as JSON
                         {"error": type name, "message": text}
/slow?delay=S&count=N    receives one message every S seconds (0.2), noting
                         "<tag> got <text>"; after N messages (when given)
                         sends the texts received as a JSON list
/flood?n=N&size=B        sends N binary messages of B bytes, then closes 1000
/scope                   sends {"scheme", "subprotocols", "path",
                         "query_string", "type"} as JSON, then closes 1000

HTTP requests get 200 "hello" (or the browser test's page at /page.html)."""
import asyncio
import json
import urllib.parse

from app_notes import note

LONG_REASON = "é" * 100

PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>websocket test</title><link rel="icon" href="data:,"></head>
<body><p id="ready">ready</p></body></html>
"""


def params(scope):
    return dict(urllib.parse.parse_qsl(scope["query_string"].decode("latin-1")))


async def until_disconnect(receive, tag, on_message=None):
    """Receives until websocket.disconnect, noting its code."""
    while True:
        message = await receive()
        if message["type"] == "websocket.disconnect":
            note(f"{tag} disconnect {message['code']}")
            return
        if on_message is not None:
            await on_message(message)


async def echo(scope, receive, send, q, tag):
    await send({"type": "websocket.accept"})

    async def back(message):
        if message.get("text") is not None:
            await send({"type": "websocket.send", "text": message["text"]})
        else:
            await send({"type": "websocket.send", "bytes": message["bytes"]})
    await until_disconnect(receive, tag, back)


async def close_before_accept(scope, receive, send, q, tag):
    await send({"type": "websocket.close"})


async def raise_before_accept(scope, receive, send, q, tag):
    raise RuntimeError("refused by raising")


async def raise_after_accept(scope, receive, send, q, tag):
    await send({"type": "websocket.accept"})
    raise RuntimeError("failed after accepting")


async def return_after_accept(scope, receive, send, q, tag):
    await send({"type": "websocket.accept"})


async def close(scope, receive, send, q, tag):
    await send({"type": "websocket.accept"})
    reason = q.get("reason", "")
    await send({"type": "websocket.close", "code": int(q.get("code", "1000")),
                "reason": LONG_REASON if reason == "long" else reason})
    await until_disconnect(receive, tag)


BAD_ACCEPTS = {
    "header-value": {"headers": [(b"x-bad", b"one\r\nInjected: yes")]},
    "header-name": {"headers": [(b"x bad:", b"one")]},
    "subprotocol": {"subprotocol": "chat\r\nInjected: yes"},
}


async def subprotocol(scope, receive, send, q, tag):
    bad = q.get("bad")
    if bad:
        try:
            await send({"type": "websocket.accept", **BAD_ACCEPTS[bad]})
            outcome = {"error": None, "message": "accepted"}
        except Exception as e:
            outcome = {"error": type(e).__name__, "message": str(e)}
            await send({"type": "websocket.accept"})
        await send({"type": "websocket.send", "text": json.dumps(outcome)})
    else:
        offered = scope["subprotocols"]
        await send({"type": "websocket.accept", "subprotocol": offered[0] if offered else None,
                    "headers": [(b"x-custom", b"yes")]})
    await until_disconnect(receive, tag)


async def slow(scope, receive, send, q, tag):
    delay = float(q.get("delay", "0.2"))
    count = int(q.get("count", "0"))
    await send({"type": "websocket.accept"})
    got = []
    while True:
        await asyncio.sleep(delay)
        message = await receive()
        if message["type"] == "websocket.disconnect":
            note(f"{tag} disconnect {message['code']}")
            return
        text = message.get("text")
        if text is None:
            text = message["bytes"].decode("latin-1")
        note(f"{tag} got {text}")
        got.append(text)
        if count and len(got) == count:
            await send({"type": "websocket.send", "text": json.dumps(got)})


async def flood(scope, receive, send, q, tag):
    await send({"type": "websocket.accept"})
    payload = b"f" * int(q.get("size", str(1 << 20)))
    for _ in range(int(q.get("n", "100"))):
        await send({"type": "websocket.send", "bytes": payload})
    note(f"{tag} sent")
    await send({"type": "websocket.close", "code": 1000})
    await until_disconnect(receive, tag)


async def scope_route(scope, receive, send, q, tag):
    await send({"type": "websocket.accept"})
    await send({"type": "websocket.send", "text": json.dumps({
        "type": scope["type"], "scheme": scope["scheme"], "subprotocols": scope["subprotocols"],
        "path": scope["path"], "query_string": scope["query_string"].decode("latin-1")})})
    await send({"type": "websocket.close", "code": 1000})
    await until_disconnect(receive, tag)


ROUTES = {
    "/echo": echo,
    "/close-before-accept": close_before_accept,
    "/raise-before-accept": raise_before_accept,
    "/raise-after-accept": raise_after_accept,
    "/return-after-accept": return_after_accept,
    "/close": close,
    "/subprotocol": subprotocol,
    "/slow": slow,
    "/flood": flood,
    "/scope": scope_route,
}


async def lifespan(receive, send):
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return


async def http(scope, receive, send):
    while (await receive()).get("more_body"):
        pass
    kind, body = (b"text/html; charset=utf-8", PAGE) if scope["path"] == "/page.html" else (b"text/plain", b"hello")
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", kind), (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        return await lifespan(receive, send)
    if scope["type"] == "http":
        return await http(scope, receive, send)
    q = params(scope)
    route = ROUTES.get(scope["path"])
    if route is None:
        await send({"type": "websocket.close"})
        return
    # websocket.connect comes first, and the routes start after it.
    assert (await receive())["type"] == "websocket.connect"
    await route(scope, receive, send, q, q.get("tag", scope["path"]))
