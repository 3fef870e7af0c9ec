"""A small site for the browser tests, served the same by `wsgi` and `asgi`.

GET /             a page with a stylesheet, a script and an image, and a form
GET /style.css    colours the page's #styled element
GET /app.js       padded past the first HTTP/2 flow-control window; marks the page
GET /pixel.png    a 4x3 PNG
POST /submit      an answer page echoing the form fields (each as its length and
                  SHA-256 too, for fields too long to compare whole), the URL
                  scheme and the protocol the server saw
anything else     404
"""
import hashlib
import html
import struct
import urllib.parse
import zlib

from ws_app import lifespan

SCRIPT_PADDING = 200_000  # bytes of comment in app.js: more than 65535, the first window
STYLED_COLOR = "rgb(1, 2, 3)"  # what the page's #styled element gets from the stylesheet


def _png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    # One filter byte per row, then RGB pixels.
    raw = b"".join(b"\x00" + b"".join(bytes((40 * x, 200, 90 * y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>browser test</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/style.css">
<script src="/app.js"></script>
</head><body>
<p id="styled">styled</p>
<img id="pixel" src="/pixel.png" alt="pixel">
<form id="form" method="post" action="/submit">
<input name="name"><textarea name="note"></textarea>
<select name="choice"><option>first</option><option>second</option></select>
<input type="checkbox" name="agree" value="yes">
<button id="send" type="submit">send</button>
</form>
</body></html>
"""

STATIC = {
    "/": ("text/html; charset=utf-8", PAGE),
    "/style.css": ("text/css", ("#styled { color: %s; }\n" % STYLED_COLOR).encode()),
    "/app.js": ("text/javascript",
                b"window.appScriptRan = true;\n/*" + b"x" * SCRIPT_PADDING + b"*/\n"),
    "/pixel.png": ("image/png", _png(4, 3)),
}


def answer_page(body, scheme, protocol):
    """The page answering POST /submit: one <li> per field, in the order sent."""
    items = []
    for name, value in urllib.parse.parse_qsl(body.decode("ascii", "replace"), keep_blank_values=True):
        digest = hashlib.sha256(value.encode("utf-8")).hexdigest()
        shown = value if len(value) <= 200 else ""
        items.append('<li data-name="%s" data-size="%d" data-sha256="%s">%s</li>'
                     % (html.escape(name), len(value.encode("utf-8")), digest, html.escape(shown)))
    return ("""<!doctype html>
<html><head><meta charset="utf-8"><title>answer</title></head><body>
<p id="scheme">%s</p><p id="protocol">%s</p>
<ul id="fields">%s</ul>
</body></html>
""" % (html.escape(scheme), html.escape(protocol), "".join(items))).encode("utf-8")


def respond(method, path, body, scheme, protocol):
    """(status, content type, body) for one request."""
    if method == "POST" and path == "/submit":
        return 200, "text/html; charset=utf-8", answer_page(body, scheme, protocol)
    if method in ("GET", "HEAD") and path in STATIC:
        return (200, *STATIC[path])
    return 404, "text/plain", b"not found\n"


REASONS = {200: "OK", 404: "Not Found"}


def wsgi(environ, start_response):
    size = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(size) if size else environ["wsgi.input"].read()
    status, kind, data = respond(environ["REQUEST_METHOD"], environ["PATH_INFO"], body,
                                 environ["wsgi.url_scheme"], environ["SERVER_PROTOCOL"])
    start_response(f"{status} {REASONS[status]}", [("Content-Type", kind), ("Content-Length", str(len(data)))])
    return [data]


async def asgi(scope, receive, send):
    if scope["type"] == "lifespan":
        return await lifespan(receive, send)
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    status, kind, data = respond(scope["method"], scope["path"], body, scope["scheme"],
                                 "HTTP/" + scope["http_version"])
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", kind.encode()), (b"content-length", str(len(data)).encode())]})
    await send({"type": "http.response.body", "body": data})
