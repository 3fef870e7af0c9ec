"""A raw ASGI application over HTTP/1.1, driven by raw sockets and
http.client: the scope, receive() and send(), the errors raised into the
application, keep-alive and pipelining, clients that leave, back-pressure
both ways and an idle worker's CPU."""
import hashlib
import http.client
import json
import os
import socket
import time

import pytest

from asgi_client import cpu_seconds, noted
from server import Responses, closed_within, recv_until_closed
from test_wsgi_close import _rss_kib as rss_kib
from wsgi_client import ask, get, still_serving


@pytest.fixture
def start(serve, tmp_path):
    """start(*options, env=None) serves asgi_app with a notes file; returns (server, notes path)."""
    log = tmp_path / "notes"

    def run(*options, env=None):
        return serve("asgi_app:app", *options, env={"AT_TEST_NOTES": str(log), **(env or {})}), log
    return run


def scope_of(server, raw):
    status, _, body, _, c = ask(server, raw)
    try:
        assert status == 200, body
        return json.loads(body), c.getsockname()[1]
    finally:
        c.close()


# ---- the scope

def test_scope_of_a_request(start):
    s, _ = start()
    scope, client_port = scope_of(s, get("/scope/x%20y?a=1&b=%20", headers=[
        ("X-Custom", "v"), ("Accept", "a"), ("ACCEPT", "b")]))
    assert scope.pop("client") == ["127.0.0.1", client_port]
    # Without --host the server calls itself localhost.
    assert scope.pop("server") == ["localhost", s.port]
    assert scope.pop("state") == {"db": "connected", "worker": s.proc.pid}
    assert scope == {
        "type": "http", "asgi": {"version": "3.0", "spec_version": "2.3"}, "http_version": "1.1",
        "method": "GET", "scheme": "http", "root_path": "",
        "path": "/scope/x y", "raw_path": "/scope/x%20y", "raw_path_type": "bytes",
        "query_string": "a=1&b=%20", "query_string_type": "bytes",
        # Every header in arrival order, names lower-cased, repeats kept apart.
        "headers": [["host", "test"], ["x-custom", "v"], ["accept", "a"], ["accept", "b"]],
    }


SCOPE_CASES = [
    # (request bytes, expected subset of the scope)
    (get("/scope", version="HTTP/1.0"), {"http_version": "1.0", "query_string": "", "path": "/scope"}),
    (get("/scope", "POST", body=b"x=1"), {"method": "POST", "http_version": "1.1"}),
    (get("/scope", "PURGE"), {"method": "PURGE"}),
    (get("/scope", "OPTIONS"), {"method": "OPTIONS"}),
    # An escape that is not UTF-8 decodes with a surrogate instead of failing.
    (get("/%FF%2Fa?%FF"), {"path": "/\udcff/a", "raw_path": "/%FF%2Fa", "query_string": "%FF"}),
    (get("/a%2"), {"path": "/a%2", "raw_path": "/a%2"}),
]


def test_scope_table(start):
    s, _ = start()
    for raw, expected in SCOPE_CASES:
        scope, _ = scope_of(s, raw)
        assert {k: scope.get(k) for k in expected} == expected, raw


ROOT_PATH_CASES = [
    # (target, path, raw_path)
    ("/api/x%20y?q=1", "/x y", "/api/x%20y"),
    ("/api/", "/", "/api/"),
    ("/api/deeper/path", "/deeper/path", "/api/deeper/path"),
    # Not on a segment boundary: the prefix is not the root path.
    ("/apix", "/apix", "/apix"),
    ("/apiary/x", "/apiary/x", "/apiary/x"),
    ("/other", "/other", "/other"),
]


def test_root_path_is_stripped_only_on_a_segment_boundary(start):
    s, _ = start("--root-path", "/api")
    for target, path, raw_path in ROOT_PATH_CASES:
        scope, _ = scope_of(s, get(target))
        assert (scope["root_path"], scope["path"], scope["raw_path"]) == ("/api", path, raw_path), target
    assert scope_of(s, get("/api/x%20y?q=1"))[0]["query_string"] == "q=1"
    # The root itself: nothing is left below it.
    assert scope_of(s, get("/api"))[0]["path"] == ""


# ---- receive() and send()

def test_receive_gives_the_body_then_disconnect_once_the_response_is_complete(start):
    s, log = start()
    # A request without a body: one empty message at once.
    status, _, body, _, c = ask(s, get("/trace"))
    c.close()
    assert (status, json.loads(body)) == (200, [["http.request", 0, False]])
    assert "after-response http.disconnect" in noted(log, "after-response")
    # A chunked body in pieces: nothing lost, the last message says no more.
    c = s.connect()
    try:
        c.sendall(get("/trace", "POST", headers=[("Transfer-Encoding", "chunked")]))
        for piece in (b"5\r\nhello\r\n", b"6\r\n world\r\n", b"0\r\n\r\n"):
            time.sleep(0.1)
            c.sendall(piece)
        status, _, body = Responses(c).next()
    finally:
        c.close()
    messages = json.loads(body)
    assert {m[0] for m in messages} == {"http.request"}
    assert sum(m[1] for m in messages) == 11
    assert [m[2] for m in messages] == [True] * (len(messages) - 1) + [False]
    assert noted(log, "after-response", 2).count("after-response http.disconnect") == 2


def test_keep_alive_echo_head_and_framing_with_http_client(start):
    s, _ = start()
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    try:
        for i in range(3):
            payload = os.urandom(1000 * (i + 1))
            conn.request("POST", "/echo", body=payload)
            r = conn.getresponse()
            assert (r.status, r.read()) == (200, payload)
        first_socket = conn.sock
        conn.request("HEAD", "/hello")
        r = conn.getresponse()
        assert (r.status, r.getheader("Content-Length"), r.read()) == (200, "5", b"")
        # A response without a declared length is chunked on HTTP/1.1.
        conn.request("GET", "/stream?size=100000&chunk=30000")
        r = conn.getresponse()
        assert (r.getheader("Transfer-Encoding"), r.read()) == ("chunked", b"s" * 100000)
        conn.request("GET", "/hello")
        r = conn.getresponse()
        assert r.read() == b"hello"
        assert r.getheader("Server") == "ambertail" and r.getheader("Date")
        assert conn.sock is first_socket
    finally:
        conn.close()


def test_http_1_0_stream_is_close_delimited(start):
    s, _ = start()
    status, headers, body, _, c = ask(s, get("/stream?size=70000&chunk=30000", version="HTTP/1.0"))
    c.close()
    assert (status, body) == (200, b"s" * 70000)
    assert "transfer-encoding" not in headers and "content-length" not in headers


def test_pipelined_requests_are_answered_in_order_with_their_own_scope(start):
    s, _ = start()
    c = s.connect()
    try:
        c.sendall(get("/slow?s=0.3", "POST", body=b"first-body")
                  + get("/scope?second=1", headers=[("X-Second", "yes")])
                  + get("/hello"))
        replies = Responses(c)
        status, _, body = replies.next()
        first = json.loads(body)
        assert status == 200 and first["body"] == "first-body"
        assert (first["scope"]["path"], first["scope"]["query_string"]) == ("/slow", "s=0.3")
        assert first["scope"]["headers"] == [["host", "test"], ["content-length", "10"]]
        status, _, body = replies.next()
        second = json.loads(body)
        assert (second["path"], second["query_string"]) == ("/scope", "second=1")
        assert ["x-second", "yes"] in second["headers"]
        status, _, body = replies.next()
        assert (status, body) == (200, b"hello")
    finally:
        c.close()


# ---- errors raised into the application

SEND_ERRORS = [
    # (case, answer the application gives)
    ("no-args", "TypeError: send() takes exactly one message"),
    ("two-args", "TypeError: send() takes exactly one message"),
    ("not-a-dict", "TypeError: an ASGI message must be a dict"),
    ("no-type", "ValueError: an ASGI message needs a type"),
    ("type-not-text", "ValueError: an ASGI message needs a type"),
    ("unknown-type", "ValueError: unsupported ASGI message type"),
    ("body-before-start", "RuntimeError: http.response.body before http.response.start"),
    ("no-status", "ValueError: http.response.start needs a status"),
    ("status-99", "ValueError: status out of range"),
    ("status-600", "ValueError: status out of range"),
    ("status-text", "ValueError: status out of range"),
    ("headers-not-iterable", "ValueError: http.response.start headers must be an iterable of pairs"),
    ("header-not-a-pair", "ValueError: each response header must be a (name, value) pair"),
    ("header-is-bytes", "ValueError: each response header must be a (name, value) pair"),
    ("header-name-not-bytes", "ValueError: a response header name is not bytes"),
    ("header-value-not-bytes", "ValueError: a response header value is not bytes"),
    ("content-length-text", "ValueError: malformed content-length"),
    ("content-length-20-digits", "ValueError: malformed content-length"),
    ("control-character", "ValueError: header contains a control character"),
    ("start-twice", "RuntimeError: http.response.start sent twice"),
]

# Raised once the response is over: the application can only note them.
LATE_SEND_ERRORS = [
    # (case, what the application noted, body on the wire, keep-alive ended)
    ("body-after-completion", "RuntimeError: http.response.body after the response was completed", b"ok", False),
    ("overflow", "RuntimeError: response body is longer than the declared Content-Length", b"abc", True),
    ("underflow", "RuntimeError: response ended before the declared Content-Length was sent", b"abc", True),
]


def test_send_errors_reach_the_application(start):
    s, log = start()
    for case, answer in SEND_ERRORS:
        status, headers, body, whole, c = ask(s, get(f"/bad-send?case={case}"))
        c.close()
        assert (status, body.decode()) == (200, answer), case
        assert b"injected" not in whole.lower() and b"x-a:" not in whole.lower(), case
    # A body that is not bytes: the conversion's own TypeError.
    status, _, body, _, c = ask(s, get("/bad-send?case=body-not-bytes"))
    c.close()
    assert status == 200 and body.startswith(b"TypeError: "), body
    for case, answer, sent, closes in LATE_SEND_ERRORS:
        c = s.connect()
        try:
            c.sendall(get(f"/bad-send?case={case}"))
            got = recv_until_closed(c, timeout=10 if closes else 2)
            assert got.partition(b"\r\n\r\n")[2] == sent, case
            assert closed_within(c, 0.5) == closes, case
        finally:
            c.close()
        assert f"{case} {answer}" in noted(log, case + " "), case
    assert still_serving(s)


def test_task_that_raises_before_starting_gets_the_canned_500(start):
    s, _ = start()
    status, _, _, _, c = ask(s, get("/raise"))
    c.close()
    assert status == 500
    s.wait_for(r"RuntimeError: boom before start")
    lines = s.lines
    failed = next(i for i, line in enumerate(lines) if line.endswith("application task failed"))
    assert lines[failed].startswith("[error] ")
    assert lines[failed + 1] == "Traceback (most recent call last):"
    assert still_serving(s)


def test_response_started_but_never_finished_closes_the_connection(start):
    s, _ = start()
    c = s.connect()
    c.sendall(get("/start-only"))
    got = recv_until_closed(c, timeout=10)
    assert closed_within(c, 0.5)
    c.close()
    # Whatever of the head went out, the chunked body never ends: the client
    # cannot take it for a whole response.
    assert not got.endswith(b"0\r\n\r\n")
    s.wait_for(r"^\[warn\]  pid=\d+ application finished without completing the response$")
    assert still_serving(s)


# ---- callables and connections

def test_callables_kept_past_their_request_are_dead(start):
    s, _ = start()
    c = s.connect()
    try:
        c.sendall(get("/keep-channels"))
        replies = Responses(c)
        assert replies.next()[2] == b"kept"
        # The task of the first request uses its old receive and send while
        # the second request's response is open on the same connection.
        c.sendall(get("/use-kept"))
        status, _, body, head = replies.next_with_head()
        assert status == 200 and b"x-intruder" not in head.lower()
        assert json.loads(body) == {"receive": "http.disconnect", "send": "returned"}
        c.sendall(get("/hello"))
        assert replies.next()[2] == b"hello"
        assert replies.buf == b""
    finally:
        c.close()


def test_stalled_body_is_closed_after_the_request_timeout(start):
    s, log = start("--request-timeout", "1000")
    c = s.connect()
    try:
        c.sendall(get("/stalled-body", "POST", headers=[("Content-Length", "1000")]) + b"x" * 10)
        c.settimeout(15)
        tail = recv_until_closed(c, timeout=15)
    finally:
        c.close()
    assert b"200" not in tail.partition(b"\r\n")[0]
    lines = noted(log, "stalled-body finally")
    assert [line for line in lines if line.startswith("stalled-body")] == \
        ["stalled-body http.disconnect", "stalled-body finally"]
    assert still_serving(s)


def test_client_that_leaves_mid_response(start):
    s, log = start()
    # Waiting in receive(): the departure arrives as http.disconnect.
    c = s.connect()
    c.sendall(get("/hold"))
    c.settimeout(10)
    assert c.recv(4096).startswith(b"HTTP/1.1 200 ")
    time.sleep(0.2)
    c.close()
    assert "hold finally http.disconnect" in noted(log, "hold finally")
    # Blocked in send() on a large stream: the task still ends.
    c = s.connect()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.sendall(get("/stream?size=209715200&chunk=65536"))
    c.settimeout(10)
    assert c.recv(4096).startswith(b"HTTP/1.1 200 ")
    c.close()
    assert any(line.startswith("stream finally") for line in noted(log, "stream finally", timeout=20))
    assert still_serving(s)
    assert s.proc.poll() is None


# ---- back-pressure and memory

def test_upload_to_a_slow_reader_is_read_a_bounded_amount_ahead(start):
    s, _ = start()
    payload = os.urandom(8 << 20)
    c = s.connect(timeout=60)
    try:
        c.sendall(get("/slow-reader?delay=0.02", "POST", body=payload))
        status, _, body = Responses(c, timeout=60).next()
    finally:
        c.close()
    report = json.loads(body)
    assert status == 200
    assert (report["total"], report["sha256"]) == (len(payload), hashlib.sha256(payload).hexdigest())
    # The server stops reading about 256 KiB ahead of the application.
    assert report["largest"] < 1 << 20, report
    assert report["messages"] > 8, report


def test_slow_reader_of_a_large_stream_keeps_server_memory_bounded(start):
    s, log = start()
    c = s.connect(timeout=30)
    try:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.sendall(get(f"/stream?size={256 << 20}&chunk=65536"))
        got = c.recv(65536)
        assert got.startswith(b"HTTP/1.1 200 ")
        start_rss = peak = rss_kib(s.proc.pid)
        # About 1 MiB/s for 10 s: the application must wait for the socket.
        received, began = len(got), time.monotonic()
        while time.monotonic() - began < 10:
            want = int((time.monotonic() - began + 0.1) * (1 << 20)) - received
            while want > 0:
                data = c.recv(min(want, 65536))
                if not data:
                    raise AssertionError("server closed the stream")
                received += len(data)
                want -= len(data)
            peak = max(peak, rss_kib(s.proc.pid))
            time.sleep(0.1)
    finally:
        c.close()
    assert received < 64 << 20
    assert peak - start_rss < 64 * 1024, f"server grew by {peak - start_rss} KiB"
    assert any(line.startswith("stream finally") for line in noted(log, "stream finally", timeout=20))
    assert still_serving(s)


def test_quiet_worker_uses_no_cpu(start):
    s, _ = start()
    assert still_serving(s)
    time.sleep(1)
    before = cpu_seconds(s.proc.pid)
    time.sleep(10)
    used = cpu_seconds(s.proc.pid) - before
    assert used < 0.3, f"{used:.2f} s of CPU in 10 s without traffic"
