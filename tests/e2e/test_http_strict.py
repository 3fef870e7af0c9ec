"""HTTP/1 rules where a lenient reading would let a proxy in front and this
server disagree about a request: chunked framing and trailers, request-line
versions and targets, Host values, repeated fields and forwarded clients.
Raw requests go over raw sockets to one server; curl and http.client show
that real clients are still served."""
import http.client
import json
import os
import subprocess

import pytest

from server import Responses, Server, closed_within

CHUNKED = b"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
CLOSE = b"Connection: close\r\n\r\n"


def get(target, *lines, version=b"HTTP/1.1"):
    """A request whose last request asks the server to close afterwards."""
    return b"GET " + target + b" " + version + b"\r\n" + b"".join(l + b"\r\n" for l in lines) + CLOSE


# (name, the bytes sent on one connection, the answers in order). An answer
# is the status of a refusal, or the environ values the application saw.
# After the last answer the server closes the connection without sending
# anything more.
ROWS = [
    # Chunked framing: every line ends in CR LF, trailers are field lines.
    ("trailers end only at an empty CR LF line",
     CHUNKED + b"0\r\n\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n", [400]),
    ("trailer ending in a bare LF", CHUNKED + b"0\r\nX: y\n\r\n" + get(b"/next", b"Host: a"), [400]),
    ("size line ending in a bare LF", CHUNKED + b"5\nhello\r\n0\r\n\r\n", [400]),
    ("trailer without a colon", CHUNKED + b"0\r\nnot a field\r\n\r\n", [400]),
    ("folded trailer", CHUNKED + b"0\r\nX: y\r\n z\r\n\r\n", [400]),
    ("trailer with a control byte", CHUNKED + b"0\r\nX: \x01\r\n\r\n", [400]),
    ("trailers, then a pipelined request",
     CHUNKED + b"5\r\nhello\r\n0\r\nX-Sum: 1\r\nEmpty:\r\n\r\n" + get(b"/next", b"Host: a"),
     [{"PATH_INFO": "/c", "body": "hello", "CONTENT_LENGTH": "5"}, {"PATH_INFO": "/next", "body": ""}]),
    # Request targets.
    ("absolute-form", get(b"http://example.com:8080/env?x=1", b"Host: other"),
     [{"PATH_INFO": "/env", "QUERY_STRING": "x=1", "HTTP_HOST": "example.com:8080"}]),
    ("absolute-form without a path", get(b"http://example.com", b"Host: example.com"),
     [{"PATH_INFO": "/", "QUERY_STRING": "", "HTTP_HOST": "example.com"}]),
    ("absolute-form on HTTP/1.0 without Host", b"GET https://h/p%41?q HTTP/1.0\r\n\r\n",
     [{"PATH_INFO": "/pA", "QUERY_STRING": "q", "HTTP_HOST": "h", "SERVER_PROTOCOL": "HTTP/1.0"}]),
    ("asterisk-form", b"OPTIONS * HTTP/1.1\r\nHost: a\r\n" + CLOSE,
     [{"REQUEST_METHOD": "OPTIONS", "PATH_INFO": "*", "HTTP_HOST": "a"}]),
    ("absolute-form with user info", b"GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", [400]),
    ("absolute-form without a host", b"GET http:///p HTTP/1.1\r\nHost: h\r\n\r\n", [400]),
    ("space inside the target", b"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", [400]),
    # What may come before the request line.
    ("empty lines before the request", b"\r\n\r\n" + get(b"/lead", b"Host: a"), [{"PATH_INFO": "/lead"}]),
    ("bare LFs before the request", b"\n\n" + get(b"/lead", b"Host: a"), [{"PATH_INFO": "/lead"}]),
    ("empty line before a later request", get(b"/1", b"Host: a")[:-len(CLOSE)] + b"\r\n\r\n" + get(b"/2", b"Host: a"),
     [{"PATH_INFO": "/1"}, {"PATH_INFO": "/2"}]),
    ("NUL first", b"\x00GET / HTTP/1.1\r\nHost: a\r\n\r\n", [400]),
    ("TLS ClientHello on the clear-text port", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", [400]),
    ("PRI that is not the HTTP/2 preface", b"PRI * HTTP/1.1\r\n\r\n", [400]),
    # Versions.
    ("HTTP/1.2 is served as HTTP/1.1", get(b"/v", b"Host: a", version=b"HTTP/1.2"),
     [{"PATH_INFO": "/v", "SERVER_PROTOCOL": "HTTP/1.1"}]),
    ("HTTP/1.9 keeps the connection like 1.1", get(b"/1", b"Host: a", version=b"HTTP/1.9")[:-len(CLOSE)] + b"\r\n"
     + get(b"/2", b"Host: a"), [{"PATH_INFO": "/1"}, {"PATH_INFO": "/2"}]),
    ("misspelt protocol name", b"GET / HTTX/1.1\r\nHost: a\r\n\r\n", [400]),
    ("lower-case protocol name", b"GET / http/1.1\r\nHost: a\r\n\r\n", [400]),
    ("letter for the minor digit", b"GET / HTTP/1.x\r\nHost: a\r\n\r\n", [400]),
    ("HTTP/2.0 request line", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", [505]),
    ("HTTP/3.0 request line", b"GET / HTTP/3.0\r\nHost: a\r\n\r\n", [505]),
    # Host values.
    ("Host with a space", b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", [400]),
    ("Host with a slash", b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", [400]),
    ("Host with user info", b"GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", [400]),
    ("Host IPv6 literal and port", get(b"/", b"Host: [::1]:8080"), [{"HTTP_HOST": "[::1]:8080"}]),
    ("empty Host", get(b"/", b"Host:"), [{"HTTP_HOST": ""}]),
    # Repeated fields.
    ("repeated Content-Length", b"POST /cl HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\ncontent-length: 2\r\n"
     + CLOSE + b"ok", [{"CONTENT_LENGTH": "2", "body": "ok"}]),
    ("repeated Cookie", get(b"/", b"Host: a", b"Cookie: a=1", b"Cookie: b=2; c=3"),
     [{"HTTP_COOKIE": "a=1; b=2; c=3"}]),
    # Forwarded clients: the server trusts its loopback peer.
    ("forwarded address", get(b"/", b"Host: a", b"X-Forwarded-For: 198.51.100.1, 203.0.113.9"),
     [{"REMOTE_ADDR": "203.0.113.9", "REMOTE_PORT": ""}]),
    ("forwarded host name", get(b"/", b"Host: a", b"X-Forwarded-For: evil.example"), [{"REMOTE_ADDR": "127.0.0.1"}]),
    ("forwarded markup", get(b"/", b"Host: a", b"X-Forwarded-For: <script>"), [{"REMOTE_ADDR": "127.0.0.1"}]),
    ("Forwarded IPv6 node", get(b"/", b"Host: a", b'Forwarded: for="[2001:db8::7]:4711"'),
     [{"REMOTE_ADDR": "2001:db8::7"}]),
    ("Forwarded obfuscated node", get(b"/", b"Host: a", b"Forwarded: for=_hidden;proto=https"),
     [{"REMOTE_ADDR": "127.0.0.1", "wsgi.url_scheme": "https"}]),
    ("Forwarded unknown node", get(b"/", b"Host: a", b"Forwarded: for=unknown"), [{"REMOTE_ADDR": "127.0.0.1"}]),
    ("Forwarded host name", get(b"/", b"Host: a", b"Forwarded: for=evil.example"), [{"REMOTE_ADDR": "127.0.0.1"}]),
]


@pytest.fixture(scope="module")
def strict():
    s = Server("strict_app:app", "--forwarded-allow-ips", "127.0.0.1")
    try:
        yield s.wait_ready()
    finally:
        s.stop()


def answers(server, raw, count):
    """The first `count` responses to `raw` on one connection, after which
    the server must have closed it."""
    c = server.connect()
    try:
        c.sendall(raw)
        r = Responses(c)
        got = [r.next() for _ in range(count)]
        assert r.buf == b"" and closed_within(c, 10), "the server answered more or kept the connection"
        return got
    finally:
        c.close()


@pytest.mark.parametrize("name,raw,expected", ROWS, ids=[r[0] for r in ROWS])
def test_raw_requests(strict, name, raw, expected):
    for (status, headers, body), want in zip(answers(strict, raw, len(expected)), expected):
        if isinstance(want, int):
            assert status == want
            assert headers["connection"] == "close"
        else:
            assert status == 200, body
            seen = json.loads(body)
            assert {k: seen.get(k) for k in want} == want


def no_proxy_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def test_curl_through_the_server_as_a_proxy_sends_absolute_form(strict):
    out = subprocess.run(["curl", "-sS", "--max-time", "10", "-x", f"http://127.0.0.1:{strict.port}",
                          "http://example.com:8080/env?x=1"],
                         capture_output=True, timeout=20, env=no_proxy_env())
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert (seen["PATH_INFO"], seen["QUERY_STRING"], seen["HTTP_HOST"]) == ("/env", "x=1", "example.com:8080")


def test_curl_chunked_upload_passes_the_strict_decoder(strict):
    out = subprocess.run(["curl", "-sS", "--max-time", "10", "-H", "Transfer-Encoding: chunked",
                          "--data-binary", "@-", strict.url("/up")],
                         input=b"x" * 100000, capture_output=True, timeout=20, env=no_proxy_env())
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert (seen["CONTENT_LENGTH"], len(seen["body"])) == ("100000", 100000)


def test_http_client_absolute_form_and_chunked_body(strict):
    conn = http.client.HTTPConnection("127.0.0.1", strict.port, timeout=10)
    try:
        conn.request("GET", "http://example.org/a?b=1")
        response = conn.getresponse()
        seen = json.loads(response.read())
        assert (seen["PATH_INFO"], seen["QUERY_STRING"], seen["HTTP_HOST"]) == ("/a", "b=1", "example.org")
        conn.request("POST", "/c", body=iter([b"hel", b"lo"]), encode_chunked=True)
        response = conn.getresponse()
        seen = json.loads(response.read())
        assert (seen["body"], seen["CONTENT_LENGTH"]) == ("hello", "5")
    finally:
        conn.close()
