"""The worker's own answers on HTTP/1.1, seen with raw sockets: canned errors,
the full table, HTTP/2 refusals, half-closed clients and refused uploads."""
import os
import socket
import time

import pytest

from server import read_response, recv_until_closed
from wsgi_client import exchange, still_serving

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


CANNED = [
    ("bad request line", b"GET  / HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
    ("HTTP/2.0 version", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported\r\n"),
    ("target too long", b"GET /" + b"a" * 40000 + b" HTTP/1.1\r\n", b"HTTP/1.1 414 URI Too Long\r\n"),
    ("head too large", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 40000 + b"\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    ("too many headers", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-H: v\r\n" * 101 + b"\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    ("coding before chunked", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     b"HTTP/1.1 501 Not Implemented\r\n"),
    ("length and chunked", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
     b"HTTP/1.1 400 Bad Request\r\n"),
    ("declared body too large", b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n\r\n",
     b"HTTP/1.1 413 Content Too Large\r\n"),
    ("bad chunk", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     b"HTTP/1.1 400 Bad Request\r\n"),
]


@pytest.mark.parametrize("name,raw,status", CANNED, ids=[c[0] for c in CANNED])
def test_canned_errors(serve, name, raw, status):
    s = serve()
    got = exchange(s, raw)
    assert got.startswith(status)
    head, _, body = got.partition(b"\r\n\r\n")
    assert b"\r\nConnection: close" in head
    assert b"\r\nDate: " in head
    assert body == status.split(b" ", 2)[2].strip()


def ends_with_a_clean_close(sock, timeout=10.0):
    """True when the server ends the connection with FIN, False on a reset."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return False
    raise AssertionError("the server neither closed nor reset the connection")


REFUSED_UPLOADS = [
    ("declared length too large", b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n\r\n", 413),
    ("bad chunk mid-body", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"5\r\nhello\r\nzz\r\n", 400),
]


@pytest.mark.parametrize("name,head,status", REFUSED_UPLOADS, ids=[r[0] for r in REFUSED_UPLOADS])
def test_refused_upload_gets_its_answer_and_a_clean_close(serve, name, head, status):
    s = serve()
    c = s.connect()
    try:
        # The client goes on sending without waiting; the refusal must still
        # be readable, and the connection end with a close instead of a reset
        # (which a client still sending turns into an error of its own).
        c.sendall(head)
        c.sendall(b"z" * 200000)
        got, headers, _, _ = read_response(c)
        assert got == status
        assert headers["connection"] == "close"
        assert ends_with_a_clean_close(c)
    finally:
        c.close()
    assert still_serving(s)


def test_full_table_gets_the_94_byte_503(serve):
    s = serve("wsgi_app:app", "--max-connections", "1")
    holder = s.connect()
    try:
        # Half a head: the slot is busy, not idle, so it is not given away.
        holder.sendall(b"GET /hello HTTP/1.1\r\nHo")
        time.sleep(0.2)
        got = exchange(s, b"")
        assert len(got) == 94
        assert got.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
        assert got.endswith(b"\r\n\r\nService Unavailable")
    finally:
        holder.close()
    # Once the slot is free again the next client is served.
    for _ in range(50):
        got = exchange(s, b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        if got.startswith(b"HTTP/1.1 200"):
            break
        time.sleep(0.05)
    assert got.startswith(b"HTTP/1.1 200")


# Other openers are HTTP/1's to answer (test_http_strict.py).
def test_only_the_preface_opens_http2(serve):
    s = serve()
    assert exchange(s, b"PRI * HTTP/2.1\r\n\r\nSM\r\n\r\n").startswith(b"HTTP/1.1 505 ")
    c = s.connect()
    try:
        c.sendall(PREFACE)
        c.settimeout(5)
        first = c.recv(9)
        assert first[3] == 4 and first[4] == 0  # the server's SETTINGS
    finally:
        c.close()


def test_without_http2_leading_empty_lines_are_skipped(serve):
    s = serve("wsgi_app:app", "--no-http2")
    c = s.connect()
    try:
        c.sendall(b"\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(c)[:3:2] == (200, b"hello")
    finally:
        c.close()


def _cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_used_over(pid, seconds):
    """CPU seconds `pid` uses during the next `seconds`."""
    before = _cpu_seconds(pid)
    time.sleep(seconds)
    return _cpu_seconds(pid) - before


def test_half_closed_client_that_never_reads_does_not_spin_the_worker(serve):
    s = serve()
    c = s.connect()
    try:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n")
        c.sendall(b"e" * 8388608)
        c.shutdown(socket.SHUT_WR)
        time.sleep(0.5)
        used = cpu_used_over(s.proc.pid, 3)
        assert used < 1.0, f"worker burnt {used:.2f}s of CPU in 3s"
    finally:
        c.close()


def test_half_closed_client_with_output_waiting_in_the_loop_neither_spins_nor_escapes_its_time_out(serve):
    # Responses below the write high-water mark leave without blocking, so
    # once the socket is full the rest waits in the event loop, where the
    # hang-up would be reported on every poll if it were still asked for.
    s = serve("wsgi_app:app", "--request-timeout", "1000")
    c = s.connect()
    try:
        c.sendall(b"GET /bulk?size=262144 HTTP/1.1\r\nHost: x\r\n\r\n" * 40)
        c.shutdown(socket.SHUT_WR)
        time.sleep(0.3)
        used = cpu_used_over(s.proc.pid, 2)
        assert used < 0.5, f"worker burnt {used:.2f}s of CPU in 2s"
        # The stalled write times out (one sweep after the time-out at most):
        # what the client finally reads ends early instead of carrying all
        # forty responses.
        time.sleep(1.0)
        got = recv_until_closed(c, timeout=20)
        assert got.startswith(b"HTTP/1.1 200 OK\r\n")
        assert len(got) < 40 * 262144
    finally:
        c.close()
    assert still_serving(s)


def test_half_closed_client_still_gets_its_response(serve):
    s = serve()
    c = s.connect()
    try:
        c.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
        c.shutdown(socket.SHUT_WR)
        status, _, body, _ = read_response(c)
        assert (status, body) == (200, b"hello")
        assert recv_until_closed(c) == b""
    finally:
        c.close()


def test_http10_chunked_request_is_answered_then_closed(serve):
    s = serve()
    got = exchange(s, b"POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"3\r\nabc\r\n0\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 200")
    assert b"\r\nConnection: close" in got
    assert got.endswith(b"abc")


def test_http10_expect_gets_no_interim_response(serve):
    s = serve()
    got = exchange(s, b"POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok")
    assert got.startswith(b"HTTP/1.1 200")
    assert b"100 Continue" not in got
