"""What a WSGI application gives, as it reaches real clients: statuses with
and without a reason phrase, interim statuses, body items that are not
bytes, long tracebacks in the log, and sync applications behind generic
(*args) wrappers."""
import http.client
import re

import pytest
import requests

from server import Responses
from wsgi_client import ask, exchange, get, still_serving

APP = "response_app:app"
CANNED_500 = b"HTTP/1.1 500 Internal Server Error\r\n"


def canned_500(server, raw):
    """Sends one request on a fresh connection and checks that the answer is
    the canned 500 and that the server then closes the connection."""
    head, _, body = exchange(server, raw).partition(b"\r\n\r\n")
    assert head.startswith(CANNED_500), head
    assert b"\r\nConnection: close" in head
    assert body == b"Internal Server Error"


# An interim status cannot end a response: sent as one, the client would wait
# for the final response (100, 103) or take the connection as switched (101)
# while the server went on reading HTTP/1 from it.
@pytest.mark.parametrize("status", ["100 Continue", "101 Switching Protocols", "103 Early Hints"])
@pytest.mark.parametrize("path", ["/status", "/status-write"])
def test_interim_statuses_are_refused_with_the_canned_500(serve, status, path):
    s = serve(APP)
    raw = get(f"{path}?status={status.replace(' ', '%20')}",
              headers=[("Connection", "Upgrade"), ("Upgrade", "example/1")])
    canned_500(s, raw)
    s.wait_for(r"\[error\].*application returned a malformed status line$")
    assert still_serving_app(s)


def still_serving_app(server):
    status, _, body, _, c = ask(server, get("/status?status=200%20OK"))
    c.close()
    return (status, body) == (200, b"body")


# A status without a reason phrase, or with an empty one, goes out with the
# standard phrase; a given phrase is kept. The same on the write() path.
STATUS_LINES = [
    ("200", b"HTTP/1.1 200 OK\r\n", "OK"),
    ("404%20", b"HTTP/1.1 404 Not Found\r\n", "Not Found"),
    ("299", b"HTTP/1.1 299 Success\r\n", "Success"),
    ("299%20Fine%20Thanks", b"HTTP/1.1 299 Fine Thanks\r\n", "Fine Thanks"),
]


@pytest.mark.parametrize("path", ["/status", "/status-write"])
@pytest.mark.parametrize("status,line,reason", STATUS_LINES, ids=[s[0] for s in STATUS_LINES])
def test_status_line_always_has_a_reason_phrase(serve, path, status, line, reason):
    s = serve(APP)
    c = s.connect()
    try:
        # Twice on one connection: the response is framed and kept alive.
        c.sendall(get(f"{path}?status={status}") * 2)
        r = Responses(c)
        for _ in range(2):
            code, headers, body, head = r.next_with_head()
            assert head.startswith(line), head
            assert code == int(status[:3])
            assert headers["connection"] == "keep-alive"
            assert body == (b"body" if path == "/status" else b"written")
    finally:
        c.close()
    client = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    try:
        client.request("GET", f"{path}?status={status}")
        response = client.getresponse()
        response.read()
        assert (response.status, response.reason) == (int(status[:3]), reason)
    finally:
        client.close()


# A body item that is not bytes, known before the head: a list or tuple (even
# with a declared length), a generator's first item, or write() before the
# head (the application lets the TypeError out).
NOT_BYTES_BEFORE_THE_HEAD = [
    ("/list-text", r"\[error\].*response body item must be bytes, not str$"),
    ("/tuple-declared", r"\[error\].*response body item must be bytes, not int$"),
    ("/generator-text-first", r"\[error\].*response body item must be bytes, not str$"),
    ("/write-text", r"^TypeError: response body item must be bytes, not str$"),
]


@pytest.mark.parametrize("path,line", NOT_BYTES_BEFORE_THE_HEAD, ids=[n[0] for n in NOT_BYTES_BEFORE_THE_HEAD])
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_body_item_that_is_not_bytes_before_the_head_gets_the_canned_500(serve, path, line, method):
    s = serve(APP)
    canned_500(s, get(path, method))
    s.wait_for(line)
    assert still_serving_app(s)


# Once the head is out the response cannot be repaired: what was produced
# before the item went out, then the connection closes without the last chunk.
NOT_BYTES_AFTER_THE_HEAD = [
    ("/generator-text-later", [b"first", b"second"], r"\[error\].*response body item must be bytes, not str$"),
    ("/write-text-after-head", [b"partial"], r"^TypeError: response body item must be bytes, not str$"),
]


@pytest.mark.parametrize("path,sent,line", NOT_BYTES_AFTER_THE_HEAD, ids=[n[0] for n in NOT_BYTES_AFTER_THE_HEAD])
def test_body_item_that_is_not_bytes_after_the_head_closes_the_connection(serve, path, sent, line):
    s = serve(APP)
    head, _, body = exchange(s, get(path)).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nTransfer-Encoding: chunked" in head
    assert body == b"".join(b"%x\r\n%s\r\n" % (len(part), part) for part in sent)
    s.wait_for(line)
    assert still_serving_app(s)


def test_write_of_text_raises_into_the_application_and_writes_nothing(serve):
    s = serve(APP)
    r = requests.get(s.url("/write-text-recovered"), timeout=10)
    assert (r.status_code, r.text) == (200, "recovered: response body item must be bytes, not str")
    assert s.count(r"\[error\]") == 0


def test_a_long_traceback_keeps_its_end(serve):
    s = serve(APP)
    canned_500(s, get("/deep-raise"))
    s.wait_for(r"^ValueError: the deep end$")
    lines = s.log.split("\n")
    start = next(i for i, l in enumerate(lines) if re.search(r"\[error\].*application error: $", l)) + 1
    end = next(i for i, l in enumerate(lines) if l == "ValueError: the deep end")
    traceback = lines[start:end + 1]
    assert traceback[0] == "Traceback (most recent call last):"
    assert re.fullmatch(r"  \.\.\. \(\d+ lines left out\)", traceback[1])
    # The innermost frame survives with the exception line.
    assert traceback[-3].endswith(", in _deep")
    assert traceback[-2].strip() == 'raise ValueError("the deep end")'
    # The whole traceback fits in one log line's room.
    assert sum(len(l.encode()) + 1 for l in traceback) <= 4095


# Sync WSGI applications behind wrappers whose own signature is *args are
# detected as WSGI and served.
WRAPPED_APPS = ["werkzeug_app", "validated", "partial", "wrapped", "instance"]


@pytest.mark.parametrize("name", WRAPPED_APPS)
def test_sync_applications_behind_generic_wrappers_are_served_as_wsgi(serve, name):
    s = serve(f"response_app:{name}")
    s.wait_for(r"worker ready \(WSGI\)")
    r = requests.get(s.url("/path"), timeout=10)
    assert r.status_code == 200
    assert r.text == ("werkzeug /path" if name == "werkzeug_app" else "wrapped /path")
    assert s.count(r"\[error\]") == 0
