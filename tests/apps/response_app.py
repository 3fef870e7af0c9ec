"""WSGI applications for the response tests: statuses as the application
gives them, body items that are not bytes, a deep traceback, and sync WSGI
callables behind generic (*args) wrappers."""
import functools
import urllib.parse
import wsgiref.validate

from werkzeug.wrappers import Request, Response


def _status(environ):
    query = urllib.parse.parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
    return query.get("status", ["200 OK"])[0]


def _text_then(first, rest):
    """A generator that starts the response lazily, as frameworks do."""
    def body(start_response):
        start_response("200 OK", [])
        yield first
        yield from rest
    return body


def _deep(depth):
    if depth == 0:
        raise ValueError("the deep end")
    return _deep_other(depth - 1)


def _deep_other(depth):
    # Two alternating frames, so the traceback does not collapse repeats.
    return _deep(depth)


def app(environ, start_response):
    path = environ["PATH_INFO"]

    if path == "/status":
        start_response(_status(environ), [("Content-Type", "text/plain")])
        return [b"body"]

    if path == "/status-write":
        write = start_response(_status(environ), [])
        write(b"written")
        return []

    if path == "/list-text":
        start_response("200 OK", [])
        return [b"bytes first", "then text"]

    if path == "/tuple-declared":
        start_response("200 OK", [("Content-Length", "5")])
        return (b"abc", 42)

    if path == "/generator-text-first":
        return _text_then("text", [b"bytes"])(start_response)

    if path == "/generator-text-later":
        return _text_then(b"first", [b"second", "third"])(start_response)

    if path == "/write-text":
        write = start_response("200 OK", [])
        write("text")
        return [b"never"]

    if path == "/write-text-recovered":
        write = start_response("200 OK", [])
        try:
            write("text")
        except TypeError as e:
            return [b"recovered: " + str(e).encode()]
        return [b"accepted"]

    if path == "/write-text-after-head":
        write = start_response("200 OK", [])
        write(b"partial")
        write("text")
        return [b"never"]

    if path == "/deep-raise":
        return _deep(150)

    start_response("404 Not Found", [("Content-Type", "text/plain")])
    return [b"no such route"]


# Sync WSGI callables behind wrappers that take *args.

def _plain(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"wrapped " + environ["PATH_INFO"].encode()]


def _wrapping(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)
    return wrapper


class _StarCall:
    def __call__(self, *args):
        return _plain(*args)


validated = wsgiref.validate.validator(_plain)
partial = functools.partial(_plain)
wrapped = _wrapping(_plain)
instance = _StarCall()


@Request.application
def werkzeug_app(request):
    return Response("werkzeug " + request.path)
