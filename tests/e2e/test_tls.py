"""HTTPS on the TCP listener against real clients: the protocol ALPN selects,
curl, nghttp, h2load, requests and httpx, big bodies both ways with
checksums, data sent with the client's Finished, close_notify, TLS 1.2 cipher
lists, connections that stall in the handshake, find the table full or break
off, a reader the application slows down, and a drain."""
import hashlib
import json
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time

import httpx
import pytest
import requests

from curl_client import curl_checked
from h2_client import H2_APPS, PREFACE, H2Client, request_fields, settings
from server import APPS, Responses
from tls_client import MemoryTLS, client_context, client_hello, connect, open_tcp, read_until_closed, record_types
from wsgi_client import get

sys.path.insert(0, APPS)
from h2_app import pattern  # noqa: E402


@pytest.fixture
def serve_tls(serve, tls_cert):
    """serve() with the run's certificate; the server gets `cafile` (the
    certificate clients trust) and `https(path)` (its URL)."""
    cert, key = tls_cert

    def start(app="h2_app:wsgi", *args, **kwargs):
        s = serve(app, "--tls-cert", cert, "--tls-key", key, *args, **kwargs)
        s.cafile = cert
        s.https = lambda path="/": f"https://127.0.0.1:{s.port}{path}"
        return s

    return start


def served_http1(sock, n=1000):
    """Two requests on one connection are answered in HTTP/1.1."""
    responses = Responses(sock)
    for _ in range(2):
        sock.sendall(get(f"/sized?n={n}"))
        status, headers, body = responses.next()
        assert (status, body) == (200, pattern(n)), headers


def served_http2(sock, n=1000):
    """An HTTP/2 request is answered on the connection."""
    c = H2Client(None, sock=sock, scheme="https")
    r = c.get(1, f"/sized?n={n}")
    assert (r.status, r.body) == (200, pattern(n)), r.headers
    return c


# ---- what ALPN selects, and what is served after it

ALPN_CASES = [
    # server options, client's ALPN offer (None: no extension), selected, served
    ([], ["http/1.1"], "http/1.1", "http/1.1"),
    ([], ["h2", "http/1.1"], "h2", "h2"),
    ([], ["http/1.1", "h2"], "h2", "h2"),
    ([], ["h2"], "h2", "h2"),
    ([], ["h3", "spdy/3.1"], None, "http/1.1"),
    ([], None, None, "http/1.1"),
    (["--no-http2"], ["h2"], None, "http/1.1"),
    (["--no-http2"], ["h2", "http/1.1"], "http/1.1", "http/1.1"),
    (["--http2-only"], ["http/1.1", "h2"], "h2", "h2"),
    (["--http2-only"], ["http/1.1"], None, "preface"),
    (["--http2-only"], None, None, "preface"),
]


@pytest.mark.parametrize("options, offer, selected, served", ALPN_CASES,
                         ids=[f"{' '.join(o) or 'default'}-offer:{','.join(a) if a else 'none'}"
                              for o, a, _, _ in ALPN_CASES])
def test_alpn_selection_and_the_protocol_served(serve_tls, options, offer, selected, served):
    s = serve_tls("h2_app:wsgi", *options)
    tls = connect(s.port, s.cafile, offer)
    try:
        assert tls.selected_alpn_protocol() == selected
        if served == "http/1.1":
            served_http1(tls)
        elif served == "h2":
            served_http2(tls)
        else:
            # Only HTTP/2 is served: an HTTP/1.1 request is refused with
            # GOAWAY, and a connection that opens with the preface is served.
            c = H2Client(None, sock=tls, preface=False)
            c.send(get("/sized?n=10"))
            c.expect_goaway()
            second = connect(s.port, s.cafile, offer)
            try:
                served_http2(second)
            finally:
                second.close()
    finally:
        tls.close()


# ---- the request that travels with the client's Finished

class SilentH2Client(H2Client):
    """Sends nothing but what the test sends: no SETTINGS acknowledgement or
    credit that would give the server another readiness event."""

    def _reply(self, *chunks):
        pass


@pytest.mark.parametrize("alpn", ["http/1.1", "h2"])
@pytest.mark.parametrize("app", sorted(H2_APPS))
def test_request_in_the_flight_of_finished_is_answered(serve_tls, app, alpn):
    """TLS 1.3: the client's Finished and the whole request leave in one
    write, and nothing follows it; the answer must come all the same."""
    s = serve_tls(H2_APPS[app])
    t = MemoryTLS(s.port, s.cafile, [alpn], tls13=True).handshake(send_last_flight=False)
    try:
        assert t.selected_alpn() == alpn
        if alpn == "h2":
            c = SilentH2Client(None, sock=t, preface=False, scheme="https")
            t.tls.write(PREFACE + settings() + c.headers(1, request_fields("GET", "/sized?n=100", scheme="https")))
        else:
            t.tls.write(get("/sized?n=100", headers=[("Connection", "close")]))
        flight = t.pending_records()
        assert record_types(flight).count(0x17) >= 2, record_types(flight)  # Finished, then the request
        t.raw.sendall(flight)
        if alpn == "h2":
            r = c.response(1)
            assert (r.status, r.body) == (200, pattern(100))
        else:
            status, _, body = Responses(t).next()
            assert (status, body) == (200, pattern(100))
    finally:
        t.close()


def test_connection_close_ends_with_close_notify(serve_tls):
    s = serve_tls("h2_app:asgi")
    t = MemoryTLS(s.port, s.cafile, ["http/1.1"]).handshake()
    try:
        t.sendall(get("/sized?n=10", headers=[("Connection", "close")]))
        responses = Responses(t)
        status, headers, body = responses.next()
        assert (status, headers.get("connection")) == (200, "close")
        assert t.recv(1) == b""
        assert t.close_notify, "closed without close_notify"
    finally:
        t.close()


def test_openssl_s_client_tls12_with_piped_request(serve_tls):
    s = serve_tls("h2_app:asgi")
    request = get("/sized?n=300", headers=[("Connection", "close")])
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{s.port}", "-tls1_2", "-alpn", "http/1.1",
                          "-CAfile", s.cafile, "-verify_return_error", "-ign_eof"],
                         input=request, capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert b"ALPN protocol: http/1.1" in out.stdout
    assert b"Protocol  : TLSv1.2" in out.stdout
    body = out.stdout.partition(b"HTTP/1.1 200 OK\r\n")[2].partition(b"\r\n\r\n")[2]
    assert body.startswith(pattern(300)), out.stdout[-500:]


# ---- TLS 1.2 cipher list

def test_cipher_list_limits_tls12_and_leaves_tls13(serve_tls):
    s = serve_tls("h2_app:wsgi", "--tls-ciphers", "ECDHE-ECDSA-CHACHA20-POLY1305")

    def handshake(ctx):
        raw = open_tcp(s.port)
        try:
            return ctx.wrap_socket(raw, server_hostname="localhost")
        except ssl.SSLError:
            raw.close()
            raise

    ctx12 = client_context(s.cafile, ["http/1.1"])
    ctx12.maximum_version = ssl.TLSVersion.TLSv1_2
    with handshake(ctx12) as tls:
        assert tls.cipher()[:2] == ("ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2")
        served_http1(tls)
    ctx12.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")
    with pytest.raises(ssl.SSLError):
        handshake(ctx12)
    with handshake(client_context(s.cafile, ["h2"], tls13=True)) as tls:
        assert tls.version() == "TLSv1.3"
        served_http2(tls)


# ---- curl, nghttp, h2load, requests, httpx

def curl(*args, version, timeout=60, status=200):
    """curl over TLS, checking the HTTP version it used and the status; returns the body."""
    flag = "--http2" if version == "2" else "--http1.1"
    return curl_checked(flag, version, *args, timeout=timeout, status=status)


@pytest.mark.parametrize("version", ["1.1", "2"])
def test_curl_sees_https_in_environ_and_scope(serve_tls, version):
    wsgi = serve_tls("wsgi_app:app")
    environ = json.loads(curl("--cacert", wsgi.cafile, wsgi.https("/environ?a=1"), version=version))
    assert (environ["wsgi.url_scheme"], environ["QUERY_STRING"]) == ("https", "a=1"), environ
    asgi = serve_tls("asgi_app:app")
    scope = json.loads(curl("--cacert", asgi.cafile, "--data-binary", "x", asgi.https("/scope"), version=version))
    assert (scope["scheme"], scope["http_version"], scope["method"]) == ("https", version, "POST"), scope


@pytest.mark.parametrize("app", sorted(H2_APPS))
def test_nghttp_over_tls(serve_tls, app):
    s = serve_tls(H2_APPS[app])
    out = subprocess.run(["nghttp", "-nv", s.https("/sized?n=20000")], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    log = out.stdout
    assert "The negotiated protocol: h2" in log, log
    assert re.search(r"recv \(stream_id=\d+\) :status: 200", log), log
    assert "content-length: 20000" in log
    assert "recv GOAWAY" not in log and "RST_STREAM" not in log


H2LOAD_MODES = {
    # mode: (protocol ALPN selects, requests, h2load options)
    "h2": ("h2", 2000, ["-m10"]),
    "http/1.1": ("http/1.1", 2000, ["--h1"]),
    # A handshake per request: sessions made and freed at volume.
    "http/1.1-close": ("http/1.1", 500, ["--h1", "-H", "Connection: close"]),
}


@pytest.mark.parametrize("mode", sorted(H2LOAD_MODES))
@pytest.mark.parametrize("app", sorted(H2_APPS))
def test_h2load_over_tls_all_succeed(serve_tls, app, mode):
    s = serve_tls(H2_APPS[app])
    protocol, n, args = H2LOAD_MODES[mode]
    out = subprocess.run(["h2load", "-c4", f"-n{n}", *args, s.https("/sized?n=100")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert f"Application protocol: {protocol}" in out.stdout, out.stdout
    n = str(n)
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                  out.stdout)
    assert m and m.groups() == (n, n, n, n, "0", "0"), out.stdout
    assert f"status codes: {n} 2xx" in out.stdout, out.stdout


@pytest.mark.parametrize("version", ["1.1", "2"])
@pytest.mark.parametrize("app", sorted(H2_APPS))
def test_big_bodies_both_ways_over_tls(serve_tls, tmp_path, app, version):
    s = serve_tls(H2_APPS[app])
    upload = tmp_path / "upload"
    content = pattern(8 << 20)[::-1]
    upload.write_bytes(content)
    body = curl("--cacert", s.cafile, "--data-binary", f"@{upload}", s.https("/sum"), version=version, timeout=120)
    assert json.loads(body) == {"size": 8 << 20, "sha256": hashlib.sha256(content).hexdigest()}

    download = tmp_path / "download"
    curl("--cacert", s.cafile, "-o", str(download), s.https(f"/bytes?n={64 << 20}"), version=version, timeout=120)
    assert download.stat().st_size == 64 << 20
    assert hashlib.sha256(download.read_bytes()).hexdigest() == hashlib.sha256(pattern(64 << 20)).hexdigest()


class PythonClient:
    """requests or httpx with the run's certificate as CA, keeping its connection."""

    def __init__(self, name, cafile):
        self.name = name
        if name == "httpx":
            self.session = httpx.Client(verify=cafile, timeout=10)
        else:
            # A session-wide verify would yield to REQUESTS_CA_BUNDLE; one per request does not.
            self.session = requests.Session()
            self.cafile = cafile

    def get(self, url):
        if self.name == "httpx":
            return self.session.get(url)
        return self.session.get(url, verify=self.cafile, timeout=10)

    def post(self, url, body):
        if self.name == "httpx":
            return self.session.post(url, content=body)
        return self.session.post(url, data=body, verify=self.cafile, timeout=10)


@pytest.mark.parametrize("client, app", [("requests", "wsgi"), ("httpx", "asgi"), ("requests", "asgi"),
                                         ("httpx", "wsgi")])
def test_python_clients_over_one_kept_connection(serve_tls, client, app):
    s = serve_tls(H2_APPS[app])
    body = pattern(300_000)
    c = PythonClient(client, s.cafile)
    try:
        for n in (0, 1, 70_000):
            r = c.get(s.https(f"/sized?n={n}"))
            assert (r.status_code, r.content) == (200, pattern(n))
        r = c.post(s.https("/sum"), body)
        assert r.json() == {"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}
    finally:
        c.session.close()


# ---- stalled handshakes and a full table

def test_stalled_handshakes_are_closed_after_the_request_timeout(serve_tls):
    s = serve_tls("h2_app:wsgi", "--request-timeout", "1000", "--max-connections", "2")
    hello = client_hello()
    silent, half = open_tcp(s.port), open_tcp(s.port)
    try:
        half.sendall(hello[:len(hello) // 2])
        for sock in (silent, half):
            closed, got = read_until_closed(sock, 5.0)
            assert closed, "still open after 5 s with a 1 s request time-out"
            assert got[:1] in (b"", b"\x15"), got[:64]  # nothing, or a TLS alert
    finally:
        silent.close()
        half.close()
    # Their slots are free again: a whole handshake is served.
    with connect(s.port, s.cafile, ["http/1.1"]) as tls:
        served_http1(tls)


def test_full_table_sends_no_clear_text_into_tls(serve_tls):
    s = serve_tls("h2_app:wsgi", "--max-connections", "2")
    holders = [connect(s.port, s.cafile, ["http/1.1"]) for _ in range(2)]
    try:
        for h in holders:
            # Half a head: the slot is busy, not idle, so it is not given away.
            h.sendall(b"GET /sized?n=1 HTTP/1.1\r\nHo")
        time.sleep(0.3)
        extra = open_tcp(s.port)
        try:
            extra.sendall(client_hello())
            closed, got = read_until_closed(extra, 3.0)
        finally:
            extra.close()
        assert b"HTTP/1.1" not in got, got[:200]
        # Nothing and a close, or TLS records (handshake or alert) only.
        assert (closed and got == b"") or got[:1] in (b"\x15", b"\x16"), (closed, got[:64])
    finally:
        for h in holders:
            h.close()
    deadline = time.monotonic() + 5
    while True:
        try:
            with connect(s.port, s.cafile, ["http/1.1"]) as tls:
                served_http1(tls)
            break
        except (ssl.SSLError, ConnectionError, OSError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


# ---- peers that break off

def break_off(s, how):
    """Opens a connection and breaks it off as `how` says; returns (closed by
    the server within 5 s, bytes the server sent on the raw socket), or None
    when the client itself cut the connection."""
    if how == "clear-text-request":
        sock = open_tcp(s.port)
        sock.sendall(get("/sized?n=10"))
        try:
            return read_until_closed(sock, 5.0)
        finally:
            sock.close()
    t = MemoryTLS(s.port, s.cafile, ["h2" if how == "reset-mid-h2-download" else "http/1.1"]).handshake()
    try:
        if how == "close-notify-mid-head":
            t.sendall(b"GET /sized?n=1 HTTP/1.1\r\nHo")
            try:
                t.tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            t.flush()
            return read_until_closed(t.raw, 5.0)
        if how == "forged-record":
            t.raw.sendall(b"\x17\x03\x03\x00\x20" + b"\x5a" * 32)
            return read_until_closed(t.raw, 5.0)
        # A download cut by a reset once its first bytes arrived.
        if how == "reset-mid-h2-download":
            c = H2Client(None, sock=t, scheme="https")
            c.request(1, "GET", f"/bytes?n={64 << 20}")
            c.wait(lambda: 1 in c.streams and len(c.streams[1].body) > 100_000, what="the first bytes")
        else:
            t.sendall(get(f"/bytes?n={64 << 20}"))
            got = b""
            while len(got) < 100_000:
                got += t.recv(65536)
        t.raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return None
    finally:
        t.close()


@pytest.mark.parametrize("how", ["clear-text-request", "close-notify-mid-head", "forged-record",
                                 "reset-mid-h1-download", "reset-mid-h2-download"])
@pytest.mark.parametrize("app", sorted(H2_APPS))
def test_peers_that_break_off_are_closed_and_the_worker_serves_on(serve_tls, app, how):
    s = serve_tls(H2_APPS[app])
    ended = break_off(s, how)
    if ended is not None:
        closed, got = ended
        assert closed, f"still open 5 s after {how}"
        assert b"HTTP/1.1" not in got, got[:200]
    with connect(s.port, s.cafile, ["h2"]) as tls:
        served_http2(tls)
    assert s.proc.poll() is None, s.log
    # A client's fault is no server error: at most a debug line.
    assert s.count(r"^\[(error|warn)\]") == 0, s.log


# ---- reading paused by the application, and draining

@pytest.mark.parametrize("version", ["1.1", "2"])
def test_slow_reader_gets_the_whole_body_over_tls(serve_tls, tmp_path, version):
    """Reading pauses while the application lags, with records already
    decrypted inside the session; they must be taken when reading resumes."""
    s = serve_tls("asgi_app:app")
    content = pattern(2 << 20)[::-1]
    upload = tmp_path / "upload"
    upload.write_bytes(content)
    body = curl("--cacert", s.cafile, "--data-binary", f"@{upload}", s.https("/slow-reader?delay=0.005"),
                version=version, timeout=60)
    got = json.loads(body)
    assert (got["total"], got["sha256"]) == (len(content), hashlib.sha256(content).hexdigest()), got


def test_drain_closes_a_handshake_in_progress_without_clear_text(serve_tls):
    s = serve_tls("h2_app:asgi", "--graceful-timeout", "1000")
    hello = client_hello()
    half = open_tcp(s.port)
    try:
        half.sendall(hello[:len(hello) // 2])
        time.sleep(0.2)
        s.signal(signal.SIGTERM)
        closed, got = read_until_closed(half, 8.0)
    finally:
        half.close()
    assert closed, "a handshake in progress kept its connection through the drain"
    assert b"HTTP/1.1" not in got, got[:200]
    assert s.wait_exit() == 0, s.log
