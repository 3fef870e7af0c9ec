"""Answers with the worker's process id, to see which worker served a request.

When the file named by AT_TEST_BREAK_IMPORT exists, importing fails, so a test
can make the workers started after that moment fail to boot."""
import os
import time

_break = os.environ.get("AT_TEST_BREAK_IMPORT")
if _break and os.path.exists(_break):
    raise ImportError("this module fails on purpose while " + _break + " exists")


def app(environ, start_response):
    if environ["PATH_INFO"] == "/slow":
        time.sleep(float(environ.get("QUERY_STRING", "").partition("s=")[2] or "1"))
    body = str(os.getpid()).encode()
    start_response("200 OK", [("Content-Length", str(len(body)))])
    return [body]
