"""Answers with a version mark and the worker's process id. The reload tests
copy it into a folder of their own as app.py and edit VERSION there."""
import os

VERSION = "1"


def app(environ, start_response):
    body = f"{VERSION} {os.getpid()}".encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
