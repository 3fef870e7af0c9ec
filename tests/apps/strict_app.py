"""Answers every request with the environ values a protocol test looks at, as
JSON, with a declared length so that pipelined answers are easy to split."""
import json

KEYS = ("REQUEST_METHOD", "PATH_INFO", "QUERY_STRING", "SERVER_PROTOCOL", "HTTP_HOST", "CONTENT_LENGTH",
        "HTTP_COOKIE", "REMOTE_ADDR", "REMOTE_PORT", "wsgi.url_scheme")


def app(environ, start_response):
    seen = {k: environ[k] for k in KEYS if k in environ}
    seen["body"] = environ["wsgi.input"].read().decode("latin-1")
    body = json.dumps(seen, sort_keys=True).encode()
    start_response("200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
    return [body]
