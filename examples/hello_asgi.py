"""A small ASGI application: `ambertail hello_asgi:app` from this directory.

Greets the name given in the query (/?name=Ada) and, for a POST, says how
many bytes of body it received. The same app serves the ASGI benchmark."""
from urllib.parse import parse_qs


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            else:
                await send({"type": "lifespan.shutdown.complete"})
                return
    query = scope["query_string"]
    name = parse_qs(query.decode("latin-1")).get("name", ["world"])[0] if query else "world"
    received = 0
    more = True
    while more:
        message = await receive()
        if message["type"] == "http.disconnect":
            return
        received += len(message.get("body", b""))
        more = message.get("more_body", False)
    text = f"Hello, {name}!\n"
    if scope["method"] == "POST":
        text += f"You sent {received} bytes.\n"
    body = text.encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                            (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
