"""The access log: one line per response, as text after the info tag or as a
JSON object, for every protocol and application kind."""
import json
import re
import time

import pytest

from curl_client import curl_checked
from h2_client import ENHANCE_YOUR_CALM, H2Client
from metrics_client import classes, scrape, start_metered, until
from server import Server, free_port, read_response, recv_until_closed
from ws_client import RawWebSocket
from wsgi_client import exchange, get, still_serving

FORMAT_OPTIONS = {"text": ["--access-log"], "json": ["--access-log-format", "json"]}
TEXT_LINE = re.compile(r"^\[info\]  pid=(?P<pid>\d+) (?P<method>\S*) (?P<target>\S*) "
                       r"(?P<status>\d+) (?P<duration>\d+)us$")
JSON_KEYS = ["level", "pid", "method", "target", "status", "duration_us", "proto"]


class Entry:
    """One access line, parsed: `pairs` holds the JSON keys in their order
    (None for text, which has no protocol either)."""

    def __init__(self, raw, pid, method, target, status, duration, proto=None, pairs=None):
        self.raw, self.pid, self.method, self.target = raw, pid, method, target
        self.status, self.duration, self.proto, self.pairs = status, duration, proto, pairs

    def __repr__(self):
        return repr(self.raw)


def parse(line, fmt):
    """The Entry of an access line in `fmt`; None for any other log line."""
    if fmt == "json":
        if not line.startswith("{"):
            return None
        pairs = json.loads(line, object_pairs_hook=list)
        d = dict(pairs)
        return Entry(line, d["pid"], d["method"], d["target"], d["status"], d["duration_us"], d["proto"], pairs)
    m = TEXT_LINE.match(line)
    if not m:
        return None
    return Entry(line, int(m["pid"]), m["method"], m["target"], int(m["status"]), int(m["duration"]))


class Logged:
    """A single-worker server writing its access log in `fmt`, with metrics."""

    def __init__(self, app, fmt, *args):
        self.fmt = fmt
        self.server = start_metered(app, *FORMAT_OPTIONS[fmt], "--max-body", "1024", *args)
        self.sentinels = 0

    def around(self, action):
        """Runs action() and returns the raw log lines it caused: those
        written before the answer to a request sent after it. One worker
        writes them in order, so nothing of the action can come later."""
        start = len(self.server.lines)
        action()
        self.sentinels += 1
        mark = f"/hello?sentinel-{self.sentinels}-end"
        assert exchange(self.server, get(mark, headers=[("Connection", "close")])).startswith(b"HTTP/1.1 200 ")
        self.server.wait_for(re.escape(mark))
        lines = self.server.lines[start:]
        end = next(i for i, line in enumerate(lines) if mark in line)
        return lines[:end]

    def entries(self, action):
        """The parsed access lines action() caused."""
        return [e for e in (parse(line, self.fmt) for line in self.around(action)) if e]


@pytest.fixture(scope="module")
def logged():
    """logged(app, fmt, *options) is the module's server for that
    application, format and options, started on first use."""
    started = {}

    def get_server(app="wsgi_app:app", fmt="json", *options):
        key = (app, fmt, options)
        if key not in started:
            started[key] = Logged(app, fmt, *options)
        return started[key]

    yield get_server
    for log in started.values():
        log.server.stop()


def check(log, entry, method, target, status, proto):
    """The line says what the request was, in its format's exact shape."""
    pid = log.server.proc.pid
    assert (entry.pid, entry.method, entry.target, entry.status) == (pid, method, target, status), entry
    assert isinstance(entry.duration, int) and 0 <= entry.duration < 60_000_000, entry
    if log.fmt == "text":
        assert entry.raw == f"[info]  pid={pid} {method} {target} {status} {entry.duration}us"
        return
    assert [k for k, _ in entry.pairs] == JSON_KEYS
    assert dict(entry.pairs)["level"] == "info"
    assert entry.proto == proto
    assert entry.raw == json.dumps(dict(entry.pairs), separators=(",", ":"), ensure_ascii=False)


def sent(server, raw, status):
    """Sends one request that closes its connection and checks its status."""
    got = exchange(server, raw)
    assert re.match(rb"HTTP/1\.[01] %d " % status, got), got[:200]


def close_after(path, version="HTTP/1.1", method="GET", body=b""):
    return get(path, method, headers=[("Connection", "close")] if version == "HTTP/1.1" else (),
               body=body, version=version)


# (name, request bytes or None for HTTP/2 through curl, method, target, status, protocol)
REQUESTS = [
    ("HTTP/1.1 with a query", close_after("/hello?x=1&y=2"), "GET", "/hello?x=1&y=2", 200, "HTTP/1.1"),
    ("HTTP/1.0", close_after("/hello", "HTTP/1.0"), "GET", "/hello", 200, "HTTP/1.0"),
    ("HEAD", close_after("/hello", method="HEAD"), "HEAD", "/hello", 200, "HTTP/1.1"),
    ("POST with a body", close_after("/echo", method="POST", body=b"abc"), "POST", "/echo", 200, "HTTP/1.1"),
    ("absolute-form target", close_after("http://test/hello"), "GET", "http://test/hello", 200, "HTTP/1.1"),
    ("application error", close_after("/raise"), "GET", "/raise", 500, "HTTP/1.1"),
    ("HTTP/2", None, "GET", "/hello?h2=1", 200, "HTTP/2"),
]


# Each way an application's response goes out: WSGI inline and through its
# thread pool, and ASGI.
APPS = {"wsgi": ("wsgi_app:app",), "wsgi pool": ("wsgi_app:app", "--wsgi-threads", "2"), "asgi": ("asgi_app:app",)}


@pytest.mark.parametrize("fmt", ["text", "json"])
@pytest.mark.parametrize("app", APPS)
@pytest.mark.parametrize("name,raw,method,target,status,proto", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_one_line_per_response(logged, app, fmt, name, raw, method, target, status, proto):
    log = logged(APPS[app][0], fmt, *APPS[app][1:])
    s = log.server

    def request():
        if raw is None:
            curl_checked("--http2-prior-knowledge", "2", s.url(target), status=status)
        else:
            sent(s, raw, status)
    entries = log.entries(request)
    assert len(entries) == 1, entries
    check(log, entries[0], method, target, status, proto)


def test_pipelined_requests_get_a_line_each_in_order(logged):
    log = logged("asgi_app:app")
    raw = get("/hello?1") + get("/hello?2", "HEAD") + get("/echo", "POST", headers=[("Connection", "close")],
                                                           body=b"abc")
    entries = log.entries(lambda: exchange(log.server, raw))
    assert [(e.method, e.target, e.status) for e in entries] == \
        [("GET", "/hello?1", 200), ("HEAD", "/hello?2", 200), ("POST", "/echo", 200)]


@pytest.mark.parametrize("app", APPS)
def test_streams_of_one_http2_connection_get_a_line_each(logged, app):
    log = logged(APPS[app][0], "json", *APPS[app][1:])
    # (stream, method, target, body, status): a body beyond --max-body gets
    # the stream reset, which is no response and has no line.
    streams = [(1, "GET", "/hello?s=1", None, 200), (3, "GET", "/raise", None, 500),
               (5, "POST", "/echo?big", b"b" * 2000, None), (7, "POST", "/echo", b"abc", 200)]

    def requests():
        h2 = H2Client(log.server.port)
        try:
            for stream, method, target, body, status in streams:
                r = h2.get(stream, target, method=method, body=body)
                assert (r.status, r.reset) == (status, None if status else ENHANCE_YOUR_CALM), target
        finally:
            h2.close()
    entries = log.entries(requests)
    answered = [s for s in streams if s[4]]
    assert len(entries) == len(answered), entries
    for entry, (_, method, target, _, status) in zip(entries, answered):
        check(log, entry, method, target, status, "HTTP/2")


@pytest.mark.parametrize("app", APPS)
def test_an_interim_100_continue_is_not_logged_nor_counted(logged, app):
    log = logged(APPS[app][0], "json", *APPS[app][1:])
    s = log.server
    before = scrape(s)

    def request():
        c = s.connect()
        try:
            c.sendall(get("/echo", "POST", headers=[("Expect", "100-continue"), ("Content-Length", "5"),
                                                    ("Connection", "close")]))
            interim = b""
            for _ in range(25):
                if interim.endswith(b"\r\n\r\n"):
                    break
                interim += c.recv(1)
            assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
            c.sendall(b"later")
            got = recv_until_closed(c)
            assert got.startswith(b"HTTP/1.1 200 ") and got.endswith(b"later"), got
        finally:
            c.close()
    entries = log.entries(request)
    assert [(e.method, e.target, e.status) for e in entries] == [("POST", "/echo", 200)]
    after = scrape(s)
    assert after.classes_since(before) == classes(200, 200)  # the sentinel's 200 too


# (name, request, status, method and target when the head was read)
CANNED = [
    ("oversized body", b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 413, ("POST", "/echo")),
    ("unknown transfer coding", b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     501, ("POST", "/echo")),
    ("malformed request line", b"GET  / HTTP/1.1\r\n\r\n", 400, None),
    ("target too long", b"GET /" + b"a" * 40000 + b" HTTP/1.1\r\n", 414, None),
]


@pytest.mark.parametrize("name,raw,status,request_line", CANNED, ids=[c[0] for c in CANNED])
def test_canned_errors_are_logged_and_counted(logged, name, raw, status, request_line):
    log = logged()
    before = scrape(log.server)
    entries = log.entries(lambda: sent(log.server, raw, status))
    assert [e.status for e in entries] == [status]
    assert [k for k, _ in entries[0].pairs] == JSON_KEYS
    if request_line:
        assert (entries[0].method, entries[0].target) == request_line
    after = scrape(log.server)
    assert after.classes_since(before) == classes(status, 200)  # the sentinel's 200 too


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_a_canned_error_after_a_slow_request_is_not_given_its_duration(logged, fmt):
    log = logged("wsgi_app:app", fmt)
    s = log.server
    before = scrape(s)

    def requests():
        c = s.connect()
        try:
            c.sendall(get("/slow?s=0.3"))
            assert read_response(c)[0] == 200
            time.sleep(0.3)
            c.sendall(b"GET  / HTTP/1.1\r\n\r\n")
            assert recv_until_closed(c).startswith(b"HTTP/1.1 400 ")
        finally:
            c.close()
    slow, canned = log.entries(requests)
    assert (slow.target, slow.status, canned.status) == ("/slow?s=0.3", 200, 400)
    assert slow.duration >= 300_000
    assert canned.duration < slow.duration, (slow, canned)
    # Only the slow response took longer than a quarter of a second.
    after = scrape(s)
    long_ones = [e.bucket("+Inf") - e.bucket("0.250000") for e in (before, after)]
    assert long_ones[1] - long_ones[0] == 1


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_an_overlong_target_is_cut_within_one_line(logged, fmt):
    log = logged("wsgi_app:app", fmt)
    target = "/" + "t" * 4999
    lines = log.around(lambda: sent(log.server, close_after(target), 404))
    found = [line for line in lines if "/ttttt" in line]
    assert len(found) == 1
    line = found[0]
    assert len(line.encode()) + 1 <= 4096
    if fmt == "text":
        assert line.startswith(f"[info]  pid={log.server.proc.pid} GET /ttt") and len(line) >= 4000
        return
    assert line.endswith(',"proto":"HTTP/1.1","truncated":true}'), line[-120:]
    pairs = json.loads(line, object_pairs_hook=list)
    assert [k for k, _ in pairs] == JSON_KEYS + ["truncated"]
    d = dict(pairs)
    assert (d["method"], d["status"], d["truncated"]) == ("GET", 404, True)
    assert target.startswith(d["target"]) and len(d["target"]) >= 3500


# (raw target, the target the JSON line holds, the text of the raw line)
TARGETS = [
    (b"/caf\xc3\xa9", "/caf\u00e9", "/caf\u00e9"),
    (b"/smile/\xf0\x9f\x98\x80", "/smile/\U0001f600", "/smile/\U0001f600"),
    (b"/caf\xc3\xa9/\xff", "/caf\u00c3\u00a9/\u00ff", r"/caf\u00c3\u00a9/\u00ff"),
    (b"/open/\xc3", "/open/\u00c3", r"/open/\u00c3"),
    (b"/surrogate/\xed\xa0\x80", "/surrogate/\u00ed\u00a0\u0080", r"/surrogate/\u00ed\u00a0\u0080"),
]


@pytest.mark.parametrize("raw,target,written", TARGETS, ids=["valid", "4-byte", "0xff", "open sequence", "surrogate"])
def test_json_targets_are_copied_when_valid_utf8_and_escaped_when_not(logged, raw, target, written):
    log = logged()
    request = b"GET " + raw + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
    entries = log.entries(lambda: sent(log.server, request, 404))
    assert [e.target for e in entries] == [target]
    line = entries[0].raw
    assert f'"target":"{written}"' in line and "\ufffd" not in line


WEBSOCKETS = [("/echo", 101), ("/close-before-accept", 403), ("/raise-before-accept", 500)]


@pytest.mark.parametrize("path,status", WEBSOCKETS)
def test_websocket_handshakes_are_logged_with_their_status(logged, path, status):
    log = logged("ws_app:app")
    before = scrape(log.server)

    def handshake():
        ws = RawWebSocket(log.server.port, path)
        try:
            assert ws.status == status
        finally:
            ws.close()
    entries = log.entries(handshake)
    assert len(entries) == 1
    check(log, entries[0], "GET", path, status, "HTTP/1.1")
    after = scrape(log.server)
    assert after.classes_since(before) == classes(status, 200)


def wait_serving(server, timeout=20.0):
    """Waits until the server answers (bounded): a quiet log has no ready line."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if still_serving(server):
                return
        except OSError:
            pass
        assert time.monotonic() < deadline and server.proc.poll() is None, server.log
        time.sleep(0.1)


@pytest.mark.parametrize("level,lines", [("warning", 0), ("debug", 4)])
def test_the_log_level_governs_access_lines_but_not_counting(level, lines):
    s = Server("wsgi_app:app", "--access-log", "--log-level", level, "--metrics-port", str(port := free_port()))
    s.metrics_port = port
    try:
        wait_serving(s)  # one /hello
        for path, status in [("/hello", 200), ("/missing", 404), ("/raise", 500)]:
            sent(s, close_after(path), status)
        e = until(s, lambda e: e.status("2xx") + e.status("4xx") + e.status("5xx") >= 4)
        assert e.classes_since() == classes(200, 200, 404, 500)
    finally:
        s.stop()
    assert len([line for line in s.lines if TEXT_LINE.match(line)]) == lines, s.log
