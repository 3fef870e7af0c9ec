"""A WSGI application for the worker's robustness tests: slow answers,
large uploads read back in pieces, and a handler that restores the default
SIGPIPE disposition, as some libraries do."""
import hashlib
import signal
import time
from urllib.parse import parse_qs


def _answer(start_response, body, status="200 OK"):
    start_response(status, [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]


def app(environ, start_response):
    path = environ["PATH_INFO"]
    query = parse_qs(environ.get("QUERY_STRING", ""))

    if path == "/hello":
        return _answer(start_response, b"hello")

    if path == "/sleep":
        time.sleep(float(query.get("s", ["1"])[0]))
        return _answer(start_response, b"slept")

    if path == "/upload":
        # Read in pieces, as a streaming parser would: what the server holds
        # is what the test measures, not what the application holds.
        stream = environ["wsgi.input"]
        digest = hashlib.sha256()
        total = 0
        while True:
            piece = stream.read(65536)
            if not piece:
                break
            digest.update(piece)
            total += len(piece)
        body = f"{total} {environ.get('CONTENT_LENGTH', '')} {digest.hexdigest()}".encode()
        return _answer(start_response, body)

    if path == "/sigpipe-default":
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        time.sleep(float(query.get("s", ["0.3"])[0]))
        return _answer(start_response, b"x" * (8 << 20))

    return _answer(start_response, b"not found", "404 Not Found")
