"""Clear-text HTTP/2 with exact frames: how a connection opens, how the
server tells HTTP/2 from HTTP/1.1, the answer to every protocol error
(one table, one server per application kind), request fields that reach the
application, response headers, and header blocks split over CONTINUATION."""
import json
import struct

import pytest

from h2_client import (ACK, CANCEL, COMPRESSION_ERROR, CONTINUATION, DATA, END_HEADERS, END_STREAM,
                       ENABLE_CONNECT_PROTOCOL, ENABLE_PUSH, ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR,
                       FRAME_SIZE_ERROR, GOAWAY, HEADERS, INITIAL_WINDOW_SIZE, INTERNAL_ERROR, MAX_CONCURRENT_STREAMS,
                       MAX_FRAME_SIZE, MAX_HEADER_LIST_SIZE, PADDED, PING, PREFACE, PRIORITY, PRIORITY_FLAG,
                       PROTOCOL_ERROR, PUSH_PROMISE, RST_STREAM, SETTINGS, STREAM_CLOSED, WINDOW_UPDATE, H2_APPS, H2Client,
                       data, frame, ping, request_fields, rst_stream, settings, window_update)
from server import Server, recv_until_closed

# What the server writes before closing a connection that is not HTTP/2
# where HTTP/2 is required: GOAWAY, last stream 0, PROTOCOL_ERROR.
REFUSAL = frame(GOAWAY, 0, 0, struct.pack(">II", 0, PROTOCOL_ERROR))


@pytest.fixture(scope="module", params=sorted(H2_APPS))
def h2_server(request):
    """One server per application kind for the whole module."""
    s = Server(H2_APPS[request.param]).wait_ready()
    s.kind = request.param
    yield s
    s.stop()


@pytest.fixture
def client(h2_server):
    c = H2Client(h2_server.port)
    yield c
    c.close()


def pairs_of(response):
    return [tuple(p) for p in json.loads(response.body)]


# ---- opening

def test_server_opens_with_its_settings_then_connection_credit(client):
    client.wait(lambda: len(client.seen) >= 2)
    first, second = client.seen[:2]
    assert (first.type, first.flags, first.stream, len(first.payload)) == (SETTINGS, 0, 0, 30)
    assert first.settings == [(MAX_CONCURRENT_STREAMS, 128), (INITIAL_WINDOW_SIZE, 262144), (MAX_FRAME_SIZE, 16384),
                              (MAX_HEADER_LIST_SIZE, 32768), (ENABLE_PUSH, 0)]
    assert (second.type, second.stream, second.increment) == (WINDOW_UPDATE, 0, 196609)
    # Our SETTINGS is acknowledged, and a PING comes back with ACK and its payload.
    client.wait(lambda: any(f.type == SETTINGS and f.flags & ACK for f in client.seen))
    client.send(ping(b"\x00\xffpayld!"))
    echo = client.wait(lambda: client.pings).seen[-1]
    assert (echo.type, echo.flags, echo.stream, echo.payload) == (PING, ACK, 0, b"\x00\xffpayld!")


SNIFF_CASES = [
    # (server options, first bytes, refused with GOAWAY?)
    # Only the preface's own bytes select HTTP/2: anything else beside it is
    # HTTP/1.1's to answer, even when it starts like the preface.
    ((), b"PRI * HTTP/1.1\r\n\r\nXX\r\n\r\n", False),
    ((), b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", False),
    ((), b"\x16\x03\x01\x00\r\n\r\n", False),      # a TLS hello on the clear-text port
    (("--http2-only",), b"G", True),               # the first byte of a request line is enough
    (("--http2-only",), b"GET / HTTP/1.1\r\nHost: t\r\n\r\n", True),
    (("--no-http2",), PREFACE, False),
]


@pytest.mark.parametrize("options, first, refused", SNIFF_CASES)
def test_first_bytes_choose_the_protocol(serve, options, first, refused):
    s = serve(H2_APPS["wsgi"], *options)
    with s.connect() as c:
        c.sendall(first)
        got = recv_until_closed(c, timeout=5)
    if refused:
        assert got == REFUSAL, got or "nothing within 5 s"
    else:
        # Not HTTP/2 (or HTTP/2 off): answered as a bad HTTP/1.1 request.
        assert got.startswith(b"HTTP/1.1 "), got


def test_http1_still_served_beside_http2(h2_server):
    with h2_server.connect() as c:
        c.sendall(b"GET /sized?n=3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        got = recv_until_closed(c, timeout=5)
    assert got.startswith(b"HTTP/1.1 200 ")


# ---- the error table

def C(code):
    return ("goaway", code)


def S(stream, code):
    return ("reset", stream, code)


def OK(expected):
    """Stream 1 answers 200 and its JSON body holds `expected`: each (name,
    value) pair exactly once (from /headers), or the items of a dict (from /sum)."""
    return ("ok", expected)


def get(c, stream=1, extra=(), fields=None, **kw):
    return c.headers(stream, fields or request_fields("GET", "/headers", extra=extra), **kw)


def post(c, stream=1, extra=(), **kw):
    return c.headers(stream, request_fields("POST", "/sum", extra=extra), end_stream=False, **kw)


def head_only(length, type_, flags=0, stream=0):
    """A frame header announcing `length` bytes that never follow."""
    return struct.pack(">I", length)[1:] + bytes([type_, flags]) + struct.pack(">I", stream)


def pseudo(method="GET", path="/headers"):
    return [(":method", method), (":scheme", "http"), (":authority", "test"), (":path", path)]


ERROR_CASES = [
    # (case, frames after the preface and an empty SETTINGS, expected answer)
    ("frame over the max frame size", lambda c: head_only(16385, DATA, 0, 1), C(FRAME_SIZE_ERROR)),
    ("PING of length 7", lambda c: ping(b"1234567"), C(FRAME_SIZE_ERROR)),
    ("PING on a stream", lambda c: frame(PING, 0, 1, b"12345678"), C(PROTOCOL_ERROR)),
    ("PUSH_PROMISE", lambda c: frame(PUSH_PROMISE, END_HEADERS, 1, b"\x00\x00\x00\x02"), C(PROTOCOL_ERROR)),
    ("HEADERS on stream 0", lambda c: get(c, 0), C(PROTOCOL_ERROR)),
    ("HEADERS on an even stream", lambda c: get(c, 2), C(PROTOCOL_ERROR)),
    ("HEADERS below an opened stream", lambda c: get(c, 3) + get(c, 1), C(PROTOCOL_ERROR)),
    ("HEADERS padded past its payload",
     lambda c: frame(HEADERS, PADDED | END_HEADERS | END_STREAM, 1, b"\x05abcd"), C(PROTOCOL_ERROR)),
    ("HEADERS with PRIORITY but 3 bytes", lambda c: frame(HEADERS, PRIORITY_FLAG | END_HEADERS, 1, b"\0\0\0"),
     C(FRAME_SIZE_ERROR)),
    ("HEADERS depending on itself", lambda c: frame(HEADERS, PRIORITY_FLAG | END_HEADERS | END_STREAM, 1,
                                                    struct.pack(">IB", 1, 16) + c.block(pseudo())), C(PROTOCOL_ERROR)),
    ("HPACK index 0", lambda c: frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\x80"), C(COMPRESSION_ERROR)),
    ("HPACK index past both tables", lambda c: frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xff\x7f"),
     C(COMPRESSION_ERROR)),
    ("header block over twice the head limit",
     lambda c: frame(HEADERS, 0, 1, bytes(16384)) + frame(CONTINUATION, 0, 1, bytes(16384)) * 4,
     C(ENHANCE_YOUR_CALM)),
    ("PING inside a header block", lambda c: get(c, end_headers=False) + ping(), C(PROTOCOL_ERROR)),
    ("CONTINUATION on another stream",
     lambda c: get(c, end_headers=False) + frame(CONTINUATION, END_HEADERS, 3, b""), C(PROTOCOL_ERROR)),
    ("CONTINUATION outside a header block", lambda c: frame(CONTINUATION, END_HEADERS, 1, b"\x82"),
     C(PROTOCOL_ERROR)),
    ("trailers without END_STREAM",
     lambda c: post(c) + data(1, b"ab", False) + c.headers(1, [("x-t", "1")], end_stream=False), C(PROTOCOL_ERROR)),
    ("DATA on stream 0", lambda c: frame(DATA, 0, 0, b"x"), C(PROTOCOL_ERROR)),
    ("DATA on an idle stream", lambda c: data(1, b"x"), C(PROTOCOL_ERROR)),
    ("WINDOW_UPDATE of 0 on the connection", lambda c: window_update(0, 0), C(PROTOCOL_ERROR)),
    ("WINDOW_UPDATE of length 3", lambda c: frame(WINDOW_UPDATE, 0, 0, b"\0\0\1"), C(FRAME_SIZE_ERROR)),
    ("WINDOW_UPDATE on an idle stream", lambda c: window_update(1, 1), C(PROTOCOL_ERROR)),
    ("connection window past 2^31-1", lambda c: window_update(0, 2**31 - 1), C(FLOW_CONTROL_ERROR)),
    ("RST_STREAM on stream 0", lambda c: rst_stream(0, CANCEL), C(PROTOCOL_ERROR)),
    ("RST_STREAM on an idle stream", lambda c: rst_stream(1, CANCEL), C(PROTOCOL_ERROR)),
    ("RST_STREAM of length 3", lambda c: frame(RST_STREAM, 0, 1, b"\0\0\0"), C(FRAME_SIZE_ERROR)),
    ("SETTINGS on a stream", lambda c: frame(SETTINGS, 0, 1, b""), C(PROTOCOL_ERROR)),
    ("SETTINGS of length 5", lambda c: frame(SETTINGS, 0, 0, bytes(5)), C(FRAME_SIZE_ERROR)),
    ("SETTINGS ACK with a payload", lambda c: frame(SETTINGS, ACK, 0, bytes(6)), C(FRAME_SIZE_ERROR)),
    ("ENABLE_PUSH 2", lambda c: settings((ENABLE_PUSH, 2)), C(PROTOCOL_ERROR)),
    ("INITIAL_WINDOW_SIZE 2^31", lambda c: settings((INITIAL_WINDOW_SIZE, 2**31)), C(FLOW_CONTROL_ERROR)),
    ("MAX_FRAME_SIZE 16383", lambda c: settings((MAX_FRAME_SIZE, 16383)), C(PROTOCOL_ERROR)),
    ("MAX_FRAME_SIZE 2^24", lambda c: settings((MAX_FRAME_SIZE, 2**24)), C(PROTOCOL_ERROR)),
    ("ENABLE_CONNECT_PROTOCOL 2", lambda c: settings((ENABLE_CONNECT_PROTOCOL, 2)), C(PROTOCOL_ERROR)),
    ("GOAWAY on a stream", lambda c: frame(GOAWAY, 0, 1, bytes(8)), C(PROTOCOL_ERROR)),
    ("GOAWAY of length 7", lambda c: frame(GOAWAY, 0, 0, bytes(7)), C(FRAME_SIZE_ERROR)),
    ("PRIORITY on stream 0", lambda c: frame(PRIORITY, 0, 0, bytes(5)), C(PROTOCOL_ERROR)),
    # Stream errors: the stream is reset and the connection goes on.
    ("PRIORITY of length 4", lambda c: frame(PRIORITY, 0, 1, bytes(4)), S(1, FRAME_SIZE_ERROR)),
    ("PRIORITY depending on itself", lambda c: frame(PRIORITY, 0, 1, struct.pack(">IB", 1, 16)),
     S(1, PROTOCOL_ERROR)),
    ("uppercase header name", lambda c: get(c, extra=[("X-Upper", "1")]), S(1, PROTOCOL_ERROR)),
    ("connection: keep-alive", lambda c: get(c, extra=[("connection", "keep-alive")]), S(1, PROTOCOL_ERROR)),
    ("upgrade: h2c", lambda c: get(c, extra=[("upgrade", "h2c")]), S(1, PROTOCOL_ERROR)),
    ("te: gzip", lambda c: get(c, extra=[("te", "gzip")]), S(1, PROTOCOL_ERROR)),
    ("line feed in a value", lambda c: get(c, extra=[("x-a", "a\nb")]), S(1, PROTOCOL_ERROR)),
    (":protocol", lambda c: get(c, fields=pseudo("CONNECT") + [(":protocol", "websocket")]), S(1, PROTOCOL_ERROR)),
    ("unknown pseudo-header", lambda c: get(c, fields=pseudo() + [(":foo", "1")]), S(1, PROTOCOL_ERROR)),
    ("pseudo-header after a field",
     lambda c: get(c, fields=pseudo()[:3] + [("x-a", "1"), (":path", "/headers")]), S(1, PROTOCOL_ERROR)),
    ("repeated :path", lambda c: get(c, fields=pseudo() + [(":path", "/headers")]), S(1, PROTOCOL_ERROR)),
    ("no :path", lambda c: get(c, fields=pseudo()[:3]), S(1, PROTOCOL_ERROR)),
    ("empty :path", lambda c: get(c, fields=pseudo(path="")), S(1, PROTOCOL_ERROR)),
    ("host other than :authority", lambda c: get(c, extra=[("host", "other")]), S(1, PROTOCOL_ERROR)),
    ("END_STREAM with content-length 5", lambda c: get(c, extra=[("content-length", "5")]), S(1, PROTOCOL_ERROR)),
    ("DATA short of content-length",
     lambda c: post(c, extra=[("content-length", "10")]) + data(1, b"abcd"), S(1, PROTOCOL_ERROR)),
    ("DATA past content-length",
     lambda c: post(c, extra=[("content-length", "3")]) + data(1, b"abcd"), S(1, PROTOCOL_ERROR)),
    ("DATA after the body ended", lambda c: post(c) + data(1, b"ab") + data(1, b"cd"), S(1, STREAM_CLOSED)),
    ("WINDOW_UPDATE of 0 on a stream", lambda c: post(c) + window_update(1, 0), S(1, PROTOCOL_ERROR)),
    ("stream window past 2^31-1", lambda c: post(c) + window_update(1, 2**31 - 1), S(1, FLOW_CONTROL_ERROR)),
    # Requests that must be served.
    ("te: trailers", lambda c: get(c, extra=[("te", "trailers")]), OK([("te", "trailers")])),
    ("host equal to :authority", lambda c: get(c, extra=[("host", "test")]), OK([("host", "test")])),
    ("cookie crumbs",
     lambda c: get(c, extra=[("cookie", "a=1"), ("x-b", "2"), ("cookie", "b=2"), ("cookie", "c=3")]),
     OK([("cookie", "a=1; b=2; c=3"), ("x-b", "2")])),
    ("trailers after DATA",
     lambda c: post(c) + data(1, b"ab", False) + c.headers(1, [("x-t", "1")]), OK({"size": 2})),
    ("empty DATA ending the body", lambda c: post(c) + data(1, b""), OK({"size": 0})),
    ("padded HEADERS", lambda c: frame(HEADERS, PADDED | END_HEADERS | END_STREAM, 1,
                                       b"\x03" + c.block(pseudo()) + b"\0\0\0"), OK([("host", "test")])),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_error_table(client, build, expected):
    client.send(build(client))
    if expected[0] == "goaway":
        f = client.expect_goaway()
        assert (f.stream, f.code) == (0, expected[1]), client.seen
        return
    if expected[0] == "reset":
        stream = expected[1]
        client.wait(lambda: stream in client.streams and client.streams[stream].reset is not None,
                    what=f"RST_STREAM on {stream}")
        assert client.streams[stream].reset == expected[2]
    else:
        r = client.response(1)
        assert (r.status, r.reset) == (200, None), (r.headers, r.body)
        got = json.loads(r.body)
        if isinstance(expected[1], dict):
            assert {k: got[k] for k in expected[1]} == expected[1]
        else:
            pairs = [tuple(p) for p in got]
            for pair in expected[1]:
                assert pairs.count(pair) == 1, pairs
    assert client.alive() and client.goaway is None


# ---- response headers

def test_hop_by_hop_response_headers_are_dropped(client):
    r = client.get(1, "/hop")
    names = [n for n, _ in r.headers]
    # The application named Connection (and, for WSGI, Transfer-Encoding): the
    # headers are left out, the response is served and the connection stays.
    assert (r.status, r.reset, r.body) == (200, None, b"ok")
    assert "connection" not in names and "transfer-encoding" not in names
    assert r.header("x-trace") == "t-1" and all(n == n.lower() for n in names), names
    assert r.header("date") and r.header("server") == "ambertail"
    assert client.get(3, "/sized?n=5").status == 200


@pytest.mark.parametrize("n", [0, 10])
def test_head_sends_no_body(client, n):
    r = client.get(1, f"/sized?n={n}", method="HEAD")
    assert (r.status, r.header("content-length"), r.body) == (200, str(n), b"")
    first = r.frames[0]
    assert first.type == HEADERS and first.flags & END_HEADERS
    if n == 0:
        # Nothing follows the headers: END_STREAM goes on them.
        assert first.flags & END_STREAM and len(r.frames) == 1


def test_response_shorter_than_its_content_length_is_reset(client):
    r = client.get(1, "/short")
    assert (r.status, r.header("content-length"), r.reset) == (200, "100", INTERNAL_ERROR)
    assert len(r.body) <= 40
    assert client.alive()


@pytest.mark.parametrize("value", ["9223372036854775808", "99999999999999999999"])
def test_response_content_length_past_63_bits_is_refused(h2_server, client, value):
    r = client.get(1, f"/length?v={value}")
    if h2_server.kind == "wsgi":
        assert (r.status, r.body) == (500, b"")
    else:
        assert (r.status, r.body) == (200, b"raised malformed content-length")
    # The largest length that fits is declared, and the one byte sent falls short of it.
    r = client.get(3, "/length?v=9223372036854775807")
    assert (r.header("content-length"), r.body, r.reset) == ("9223372036854775807", b"x", INTERNAL_ERROR)


# ---- header blocks over CONTINUATION

def test_big_response_header_block_uses_continuation(client):
    r = client.get(1, "/big-headers?n=40")
    header_frames = [f for f in r.frames if f.type in (HEADERS, CONTINUATION)]
    assert [f.type for f in header_frames] == [HEADERS] + [CONTINUATION] * (len(header_frames) - 1)
    assert len(header_frames) >= 3 and all(len(f.payload) <= 16384 for f in header_frames)
    assert [bool(f.flags & END_HEADERS) for f in header_frames] == [False] * (len(header_frames) - 1) + [True]
    big = [(n, v) for n, v in r.headers if n.startswith("x-big-")]
    assert len(big) == 40 and all(len(v) == 1000 for _, v in big)
    assert r.body == b"big"


@pytest.mark.parametrize("kind", sorted(H2_APPS))
def test_big_request_header_block_over_continuation(serve, kind):
    s = serve(H2_APPS[kind], "--max-header-size", "65536")
    c = H2Client(s.port)
    sent = [(f"x-big-{i}", "v" * 1000) for i in range(40)]
    block = c.block(request_fields("GET", "/headers", extra=sent), huffman=False)
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    assert len(pieces) == 3
    c.send(frame(HEADERS, END_STREAM, 1, pieces[0]), frame(CONTINUATION, 0, 1, pieces[1]),
           frame(CONTINUATION, END_HEADERS, 1, pieces[2]))
    r = c.response(1)
    assert r.status == 200, (r.reset, r.body)
    # WSGI sees the fields as environ keys, in no order of their own.
    assert sorted(p for p in pairs_of(r) if p[0].startswith("x-big-")) == sorted(sent)
