"""WSGI over HTTP/1.1 seen on raw sockets: framing, keep-alive, pipelining,
uploads, write(), file_wrapper and the declared length."""
import os
import time

import pytest

from server import APPS, Responses, read_response
from wsgi_client import ask, closed_after, exchange, get, nodelay, still_serving


def until_closed(server, raw):
    """One request on a fresh connection, read until the server closes it:
    (head, body)."""
    head, _, body = exchange(server, raw).partition(b"\r\n\r\n")
    return head, body


def test_keep_alive_serves_many_requests_on_one_connection(serve):
    s = serve()
    c = s.connect()
    try:
        for i in range(25):
            c.sendall(get("/hello"))
            status, headers, body, _ = read_response(c)
            assert (status, body) == (200, b"hello")
            assert headers["connection"] == "keep-alive"
            assert headers["content-length"] == "5"
            assert headers["server"] == "ambertail"
            assert len(headers["date"]) == 29
    finally:
        c.close()


def test_pipelined_requests_are_answered_in_order(serve):
    s = serve()
    c = s.connect()
    try:
        c.sendall(get("/method", "PUT") + get("/echo", "POST", body=b"piped") + get("/generator") +
                  get("/status/204") + get("/method", "DELETE"))
        r = Responses(c)
        answers = [r.next()[::2] for _ in range(5)]
        assert answers == [(200, b"PUT"), (200, b"piped"), (200, b"abc"), (204, b""), (200, b"DELETE")]
    finally:
        c.close()


def test_chunked_upload_whole_and_byte_by_byte(serve):
    s = serve()
    payload = (b"5\r\nhello\r\n" b"1;ext=1\r\n,\r\n" b"0A\r\n0123456789\r\n" b"0\r\nX-Trailer: t\r\n\r\n")
    head = get("/echo", "POST", headers=[("Transfer-Encoding", "chunked")])
    status, _, body, _, c = ask(s, head + payload)
    c.close()
    assert (status, body) == (200, b"hello,0123456789")

    c = nodelay(s.connect())
    try:
        c.sendall(head)
        for b in payload:
            c.sendall(bytes([b]))
            time.sleep(0.002)
        status, _, body, _ = read_response(c)
        assert (status, body) == (200, b"hello,0123456789")
        # The connection stays usable after a chunked request.
        c.sendall(get("/hello"))
        assert read_response(c)[2] == b"hello"
    finally:
        c.close()


def test_expect_100_continue_gets_the_interim_response_first(serve):
    s = serve()
    c = s.connect()
    try:
        c.sendall(get("/echo", "POST", headers=[("Expect", "100-continue"), ("Content-Length", "5")]))
        interim = b""
        while len(interim) < 25:
            data = c.recv(25 - len(interim))
            assert data
            interim += data
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        c.sendall(b"later")
        status, _, body, _ = read_response(c)
        assert (status, body) == (200, b"later")
    finally:
        c.close()


@pytest.mark.parametrize("path,framing", [
    ("/hello", ("content-length", "5")),
    ("/generator", ("transfer-encoding", "chunked")),
    ("/head-tracked", ("content-length", "8")),
])
def test_head_announces_what_get_would_and_sends_no_body(serve, path, framing):
    s = serve()
    c = s.connect()
    try:
        c.sendall(get(path, "HEAD") + get("/hello"))
        r = Responses(c)
        status, headers, _ = r.next(head_only=True)
        name, value = framing
        assert (status, headers[name]) == (200, value)
        # Right after the head comes the next response: no body bytes.
        assert r.next()[::2] == (200, b"hello")
        assert r.buf == b""
    finally:
        c.close()


@pytest.mark.parametrize("path,expected_length", [
    ("/status/204", None),
    ("/status/304", None),
    ("/not-modified-with-length", "5"),
])
def test_bodiless_statuses_keep_the_connection_in_step(serve, path, expected_length):
    s = serve()
    c = s.connect()
    try:
        c.sendall(get(path) + get("/hello"))
        r = Responses(c)
        status, headers, _ = r.next()
        assert "transfer-encoding" not in headers
        assert headers.get("content-length") == expected_length
        assert headers["connection"] == "keep-alive"
        assert r.next()[::2] == (200, b"hello")
        assert r.buf == b""
    finally:
        c.close()


def test_declared_length_overflow_sends_only_the_declared_bytes_then_closes(serve, tmp_path):
    log = tmp_path / "closed"
    s = serve(env={"AT_TEST_CLOSE_LOG": str(log)})
    status, headers, body, _, c = ask(s, get("/declared?declared=5&actual=8"))
    assert (status, headers["content-length"], body) == (200, "5", b"xxxxx")
    assert closed_after(c)
    s.wait_for(r"\[warn\].*application produced more than its declared Content-Length")
    assert still_serving(s)
    # close() runs once the response is out; still_serving above has waited
    # for a later request, which comes after it.
    assert log.read_text() == "declared\n"


def test_declared_length_shortfall_closes_the_connection(serve):
    s = serve()
    head, body = until_closed(s, get("/declared?declared=5&actual=3"))
    assert b"\r\nContent-Length: 5\r\n" in head
    assert body == b"xxx"
    s.wait_for(r"\[warn\].*application produced less than its declared Content-Length")


def test_write_callable_streams_before_the_returned_body(serve):
    s = serve()
    status, headers, body, _, c = ask(s, get("/write"))
    c.close()
    assert (status, headers["transfer-encoding"], body) == (200, "chunked", b"one,two,three")

    head, body = until_closed(s, get("/write", version="HTTP/1.0"))
    assert b"Transfer-Encoding" not in head and b"Content-Length" not in head
    assert b"\r\nConnection: close" in head
    assert body == b"one,two,three"


def test_write_past_the_declared_length_raises_and_closes(serve):
    s = serve()
    status, headers, body, _, c = ask(s, get("/write-overflow"))
    assert (status, headers["content-length"], body) == (200, "3", b"abc")
    assert closed_after(c)
    s.wait_for(r"write refused: write\(\) went past the declared Content-Length")
    assert still_serving(s)


def test_write_kept_past_its_request_is_refused(serve):
    s = serve()
    c = s.connect()
    try:
        c.sendall(get("/keep-write"))
        assert read_response(c)[2] == b"kept"
        c.sendall(get("/late-write"))
        assert read_response(c)[2] == b"RuntimeError: write() called outside its own request"
    finally:
        c.close()


def test_file_wrapper_sends_the_file(serve):
    s = serve()
    status, headers, body, _, c = ask(s, get("/file"))
    c.close()
    with open(os.path.join(APPS, "wsgi_app.py"), "rb") as f:
        assert body == f.read()
    assert status == 200


def test_one_mebibyte_echo(serve):
    s = serve()
    payload = os.urandom(1 << 20)
    status, headers, body, _, c = ask(s, get("/echo", "POST", body=payload), timeout=30)
    c.close()
    assert status == 200
    assert headers["content-length"] == str(len(payload))
    assert body == payload


def test_http10_generator_body_is_close_delimited(serve):
    s = serve()
    head, body = until_closed(s, get("/generator", version="HTTP/1.0"))
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Content-Length" not in head and b"Transfer-Encoding" not in head
    assert b"\r\nConnection: close" in head
    assert body == b"abc"


def test_application_connection_close_ends_the_connection(serve):
    s = serve()
    status, headers, body, _, c = ask(s, get("/connection-close"))
    assert (status, headers["connection"], body) == (200, "close", b"ok")
    assert closed_after(c)


def test_lazy_start_response_inside_the_generator(serve):
    s = serve()
    status, headers, body, _, c = ask(s, get("/lazy-start"))
    c.close()
    assert (status, body) == (200, b"x")


def test_status_text_is_passed_through(serve):
    s = serve()
    _, _, _, raw, c = ask(s, get("/status/201"))
    c.close()
    assert raw.startswith(b"HTTP/1.1 201 Whatever\r\nX-Status: 201\r\nContent-Length: 11\r\n")


def test_exc_info_keyword_replaces_the_head(serve):
    s = serve()
    status, headers, body, _, c = ask(s, get("/exc-info"))
    c.close()
    assert (status, body) == (503, b"busy")
    assert "x-first" not in headers


def test_input_stream_lines_and_iteration(serve):
    s = serve()
    status, _, body, _, c = ask(s, get("/lines", "POST", body=b"a\nb\nc"))
    c.close()
    assert body == b'{"first": "a\\n", "rest": ["b\\n", "c"]}'


FAILURES_BEFORE_THE_HEAD = [
    ("/raise", r"\[error\].*application error: "),
    ("/no-start", r"\[error\].*application returned without calling start_response"),
    ("/raise-in-iterator", r"\[error\].*application iterator raised: "),
    ("/bad-status?status=200OK", r"\[error\].*application returned a malformed status line"),
    ("/bad-status?status=200%0D%0AX-Injected:1", r"\[error\].*application returned a malformed status line"),
    ("/bad-status?status=200%0AX-Injected:1", r"\[error\].*application returned a malformed status line"),
    ("/bad-header", r"\[error\].*rejected a response header containing control characters"),
    # A list is known whole before its head: an item that is not bytes is refused in time.
    ("/list-with-text", r"\[error\].*response body item must be bytes, not str$"),
]


@pytest.mark.parametrize("path,line", FAILURES_BEFORE_THE_HEAD, ids=[f[0] for f in FAILURES_BEFORE_THE_HEAD])
def test_failures_before_the_head_get_the_canned_500(serve, path, line):
    s = serve()
    head, body = until_closed(s, get(path))
    assert head.startswith(b"HTTP/1.1 500 Internal Server Error\r\n")
    assert b"\r\nConnection: close" in head
    assert b"Injected" not in head + body
    assert body == b"Internal Server Error"
    s.wait_for(line)
    assert still_serving(s)


def test_iterator_error_shows_its_traceback(serve):
    s = serve()
    ask(s, get("/raise-in-iterator"))[4].close()
    s.wait_for(r"ValueError: iterator boom")


FAILURES_AFTER_THE_HEAD = [
    ("/raise-after-write", b"partial", r"\[error\].*application error: "),
    ("/raise-mid-iterator", b"first", r"\[error\].*application iterator raised: "),
]


@pytest.mark.parametrize("path,sent,line", FAILURES_AFTER_THE_HEAD, ids=[f[0] for f in FAILURES_AFTER_THE_HEAD])
def test_failures_after_the_head_close_the_connection(serve, path, sent, line):
    s = serve()
    head, body = until_closed(s, get(path))
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nTransfer-Encoding: chunked" in head
    # A chunk of what was produced, and no terminating chunk and no 500.
    assert body == b"%x\r\n%s\r\n" % (len(sent), sent)
    assert b"500" not in head + body
    s.wait_for(line)
    assert still_serving(s)


def test_websocket_upgrade_is_not_served_by_wsgi(serve):
    s = serve()
    got = exchange(s, get("/hello", headers=[("Connection", "Upgrade"), ("Upgrade", "websocket"),
                                             ("Sec-WebSocket-Version", "13"),
                                             ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")]))
    assert got.startswith(b"HTTP/1.1 501 Not Implemented\r\n")
    assert still_serving(s)


def test_other_upgrades_are_served_as_plain_requests(serve):
    s = serve()
    status, _, body, _, c = ask(s, get("/hello", headers=[("Connection", "Upgrade"), ("Upgrade", "h2c")]))
    c.close()
    assert (status, body) == (200, b"hello")
