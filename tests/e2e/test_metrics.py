"""The metrics listener: the exposition, what it counts, and how it answers
whatever arrives on its port."""
import collections
import os
import re
import select
import signal
import socket
import struct
import subprocess
import time

import pytest

from h2_client import H2Client
from metrics_client import (CLASSES, SCRAPE, Exposition, answer_body, classes, fetch, read_to_close, scrape,
                            start_metered, until)
from server import Server, children_of, read_response
from wsgi_client import exchange, get, still_serving

# The families in the order they are exposed, with their types and help texts.
FAMILIES = [
    ("ambertail_requests_total", "counter", "Responses sent, by status class."),
    ("ambertail_connections_accepted_total", "counter", "Connections accepted."),
    ("ambertail_connections_closed_total", "counter", "Connections closed."),
    ("ambertail_connections_rejected_total", "counter", "Connections refused for want of a slot or a descriptor."),
    ("ambertail_connections_active", "gauge", "Connections open right now."),
    ("ambertail_connection_slots", "gauge", "Connection table capacity, summed over workers."),
    ("ambertail_buffer_pool_hits_total", "counter", "Read buffers taken from the pool's free list."),
    ("ambertail_buffer_pool_misses_total", "counter", "Read buffers that had to be allocated."),
    ("ambertail_workers", "gauge", "Workers sharing these counters."),
    ("ambertail_request_duration_seconds", "histogram", "Time from dispatch to the response head being queued."),
]

LE = ["0.000500", "0.001000", "0.002500", "0.005000", "0.010000", "0.025000", "0.050000", "0.100000",
      "0.250000", "0.500000", "1.000000", "2.500000", "5.000000", "10.000000", "+Inf"]

@pytest.fixture(scope="module")
def metered():
    """One single-worker WSGI server with metrics for the tests that only
    look at differences between scrapes."""
    s = start_metered("wsgi_app:app")
    yield s
    s.stop()


def histogram_is_consistent(e):
    counts = [v for _, v in e.buckets()]
    assert [le for le, _ in e.buckets()] == LE
    assert counts == sorted(counts), counts
    assert counts[-1] == e.value("ambertail_request_duration_seconds_count")


def served(server, path, method="GET"):
    """Status of one request on a connection of its own."""
    c = server.connect()
    try:
        c.sendall(get(path, method, headers=[("Connection", "close")]))
        return read_response(c)[0]
    finally:
        c.close()


# ---- the exposition

def test_exposition_lists_every_family_in_order(metered):
    served(metered, "/hello")
    body = fetch(metered.metrics_port)
    text = body.decode()
    assert text.endswith("\n") and "\r" not in text
    comments = [line for line in text.split("\n") if line.startswith("#")]
    expected = []
    for name, kind, help_text in FAMILIES:
        expected += [f"# HELP {name} {help_text}", f"# TYPE {name} {kind}"]
    assert comments == expected
    e = Exposition(body)
    assert [(f.type, f.documentation) for f in e.families] == [(kind, h) for _, kind, h in FAMILIES]
    requests = e.families[0]
    assert [s.labels for s in requests.samples] == [{"status": c} for c in CLASSES]
    for family in e.families[1:-1]:
        assert len(family.samples) == 1 and family.samples[0].labels == {}, family
    histogram_is_consistent(e)
    assert e.value("ambertail_workers") == 1
    # Seconds are written with exactly six decimals.
    assert re.search(r"^ambertail_request_duration_seconds_sum \d+\.\d{6}$", text, re.M), text


STATUS_MIX = [("/hello", 200), ("/hello?again", 200), ("/status/204", 204), ("/status/201", 201),
              ("/status/302", 302),
              ("/missing", 404), ("/status/451", 451),
              ("/raise", 500), ("/status/503", 503), ("/status/599", 599)]


def test_responses_are_counted_by_status_class(metered):
    before = scrape(metered)
    for path, status in STATUS_MIX:
        assert served(metered, path) == status, path
    after = scrape(metered)
    assert after.classes_since(before) == classes(*[status for _, status in STATUS_MIX])
    samples = after.value("ambertail_request_duration_seconds_count") - \
        before.value("ambertail_request_duration_seconds_count")
    assert samples == len(STATUS_MIX)
    # A canned answer to a malformed head counts under its class too.
    assert exchange(metered, b"GET  / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    canned = scrape(metered)
    assert canned.classes_since(after) == classes(400)


def test_request_durations_fill_the_histogram(metered):
    before = scrape(metered)
    assert served(metered, "/slow?s=0.3") == 200
    for _ in range(3):
        assert served(metered, "/hello") == 200
    after = scrape(metered)
    histogram_is_consistent(after)
    count = "ambertail_request_duration_seconds_count"
    assert after.value(count) - before.value(count) == 4
    # The slow response lies above every edge below 0.3 s.
    above = (after.bucket("+Inf") - after.bucket("0.250000")) - (before.bucket("+Inf") - before.bucket("0.250000"))
    assert above >= 1
    spent = after.value("ambertail_request_duration_seconds_sum") - \
        before.value("ambertail_request_duration_seconds_sum")
    assert 0.3 <= spent < 60, spent
    # Every sample of a bucket is in every larger one.
    grown = [a - b for (_, a), (_, b) in zip(after.buckets(), before.buckets())]
    assert grown == sorted(grown) and grown[-1] == 4, grown


# ---- connections

def accepted_is_closed_plus_active(e):
    accepted, closed, active = e.connections
    assert accepted == closed + active, e.connections


def keep_alive_exchange(sock, path="/hello"):
    sock.sendall(get(path))
    status, _, body, _ = read_response(sock)
    assert (status, body) == (200, b"hello")


def test_connections_are_counted_once_whatever_they_carry():
    s = start_metered("wsgi_app:app")
    try:
        assert scrape(s).connections == (0, 0, 0)
        # Ten HTTP/2 streams on one connection, then three HTTP/1.1
        # connections of two requests each.
        nghttp = subprocess.run(["nghttp", "-n", "-m", "10", s.url("/hello")], capture_output=True, timeout=30)
        assert nghttp.returncode == 0, nghttp.stderr
        for _ in range(3):
            c = s.connect()
            keep_alive_exchange(c)
            keep_alive_exchange(c)
            c.close()
        e = until(s, lambda e: e.connections[2] == 0, each=accepted_is_closed_plus_active)
        assert e.connections == (4, 4, 0)
        assert e.status("2xx") == 16
        assert e.value("ambertail_buffer_pool_hits_total") + e.value("ambertail_buffer_pool_misses_total") >= 4
        assert e.value("ambertail_buffer_pool_hits_total") >= 1  # a closed connection's buffer is reused

        # While connections stay open: one HTTP/2 connection with three
        # finished streams and two kept-alive HTTP/1.1 connections.
        h2 = H2Client(s.port)
        opened = [s.connect(), s.connect()]
        try:
            for stream in (1, 3, 5):
                assert h2.get(stream, "/hello").status == 200
            for c in opened:
                keep_alive_exchange(c)
            e = scrape(s)
            assert e.connections == (7, 4, 3)
        finally:
            h2.close()
            for c in opened:
                c.close()
        e = until(s, lambda e: e.connections[2] == 0, each=accepted_is_closed_plus_active)
        assert e.connections == (7, 7, 0)
    finally:
        s.stop()


def test_a_full_table_counts_a_rejection():
    s = start_metered("wsgi_app:app", "--max-connections", "1")
    try:
        holder = s.connect()
        try:
            # Half a head keeps the only slot busy.
            holder.sendall(b"GET /hello HTTP/1.1\r\nHo")
            time.sleep(0.2)
            assert exchange(s, b"").startswith(b"HTTP/1.1 503 ")
            e = scrape(s)
            assert e.value("ambertail_connections_rejected_total") == 1
            assert e.value("ambertail_connection_slots") == 1
            assert e.connections == (1, 0, 1)
        finally:
            holder.close()
    finally:
        s.stop()


# ---- what arrives on the metrics port

def readable(socks, wait=0.0):
    return select.select(socks, [], [], wait)[0]


def open_metrics(server):
    return socket.create_connection(("127.0.0.1", server.metrics_port), timeout=10)


def answered_after_the_wait(sock, since):
    """The scrape is answered once a silent client's five seconds are up."""
    answer_body(read_to_close(sock, timeout=10.0))
    waited = time.monotonic() - since
    assert 4.5 <= waited <= 7.5, waited


BIG = b"x" * (100 * 1024)

# Every request, whatever it says, gets the same exposition and a close,
# before a silent client's five seconds are up.
ANY_REQUEST = [
    ("GET /metrics", SCRAPE),
    ("any path and query", b"GET /any/where?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("HTTP/1.0 without fields", b"GET / HTTP/1.0\r\n\r\n"),
    ("POST with a body", b"POST /submit HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"),
    ("POST with a 100 KiB body", b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(BIG) + BIG),
    ("a head and bytes it does not announce", b"PUT / HTTP/1.1\r\nHost: t\r\n\r\n" + BIG),
    ("bare LF LF", b"GET / HTTP/1.1\nHost: t\n\n"),
    ("not HTTP at all", b"\x16\x03\x01 hello\r\n\r\n"),
    ("5000 bytes without a head end", b"GET /" + b"a" * 4995),
]


def test_every_request_gets_the_same_exposition_and_a_close(metered):
    bodies = {}
    for name, request in ANY_REQUEST:
        with open_metrics(metered) as c:
            c.sendall(request)
            # Not reset, not held back until the five seconds of a silent client.
            try:
                bodies[name] = answer_body(read_to_close(c, timeout=3.0))
            except (OSError, AssertionError) as e:
                bodies[name] = e
    Exposition(bodies[ANY_REQUEST[0][0]])
    # Nothing on the main port happened in between: every answer is the same.
    same = {name: body if isinstance(body, Exception) else body == bodies[ANY_REQUEST[0][0]]
            for name, body in bodies.items()}
    assert same == {name: True for name, _ in ANY_REQUEST}


def test_silent_scrapes_wait_and_a_ninth_is_answered_at_once(metered):
    # Eight clients wait: four send nothing, four half a head.
    waiting, opened_at = [], []
    try:
        for i in range(8):
            c = open_metrics(metered)
            if i % 2:
                c.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\n")
            waiting.append(c)
            opened_at.append(time.monotonic())
        time.sleep(0.5)
        with open_metrics(metered) as ninth:
            answer_body(read_to_close(ninth, timeout=3.0))
        assert readable(waiting) == []
        for c, start in zip(waiting, opened_at):
            answered_after_the_wait(c, start)
    finally:
        for c in waiting:
            c.close()


def test_answered_clients_that_stay_open_leave_a_silent_one_waiting(metered):
    # Eight clients have their answer but keep their sockets open a while:
    # they wait for nothing, so a silent client still gets its five seconds.
    answered = []
    try:
        for _ in range(8):
            c = open_metrics(metered)
            c.sendall(SCRAPE)
            answer_body(read_to_close(c, timeout=3.0))
            answered.append(c)
        start = time.monotonic()
        with open_metrics(metered) as silent:
            answered_after_the_wait(silent, start)
    finally:
        for c in answered:
            c.close()


# (first part, rest): the head ends only with the rest.
PIECES = [
    (b"GET / HTTP/1.1\r\nHost: t\r\n", b"\r\n"),
    (b"GET / HTTP/1.1\r\nHost: t\r\n\r", b"\n"),
    (b"GET / HTTP/1.1\n", b"\n"),
    (b"GET /" + b"a" * 3000, b"a" * 1200),
]


def test_a_head_in_pieces_is_answered_when_it_ends(metered):
    # Twice the cases: all eight waiting places are taken (and were freed by
    # whatever waited before).
    socks = []
    try:
        for first, _ in PIECES * 2:
            c = open_metrics(metered)
            c.sendall(first)
            socks.append(c)
        time.sleep(0.5)
        assert readable(socks) == []
        for c, (_, rest) in zip(socks, PIECES * 2):
            c.sendall(rest)
        for c in socks:
            answer_body(read_to_close(c, timeout=3.0))
    finally:
        for c in socks:
            c.close()


@pytest.mark.parametrize("leave", ["close", "reset", "half-close"])
def test_a_client_that_leaves_without_a_word_gets_nothing(metered, leave):
    for _ in range(10):
        c = open_metrics(metered)
        if leave == "reset":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if leave == "half-close":
            c.shutdown(socket.SHUT_WR)
            try:
                assert read_to_close(c, timeout=3.0) == b""
            except ConnectionResetError:
                pass
        c.close()
    # Half a head and then the end of the stream is still answered.
    with open_metrics(metered) as c:
        c.sendall(b"GET /metrics HTTP/1.1\r\n")
        c.shutdown(socket.SHUT_WR)
        answer_body(read_to_close(c, timeout=3.0))
    scrape(metered)
    assert still_serving(metered)


# ---- the listener

def listening(pids):
    """(address, port) of every listening IPv4 TCP socket the processes hold."""
    inodes = set()
    for pid in pids:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                continue
            if m:
                inodes.add(m.group(1))
    found = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                address, port = fields[1].split(":")
                found.add((socket.inet_ntoa(struct.pack("<I", int(address, 16))), int(port, 16)))
    return found


@pytest.mark.parametrize("metrics", ["off", "on", "own host"])
def test_the_metrics_listener_exists_only_when_asked_for(metrics):
    if metrics == "off":
        s = Server("wsgi_app:app")
    else:
        s = start_metered("wsgi_app:app", host="127.0.0.2" if metrics == "own host" else None)
    try:
        s.wait_ready()
        expected = {("127.0.0.1", s.port)}
        if metrics != "off":
            expected.add(("127.0.0.2" if metrics == "own host" else "127.0.0.1", s.metrics_port))
        assert listening([s.proc.pid]) == expected
        if metrics == "own host":
            scrape(s, host="127.0.0.2")
    finally:
        s.stop()


@pytest.mark.parametrize("workers", [1, 2])
def test_metrics_port_in_use_stops_start_up(workers):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    try:
        s = Server("wsgi_app:app", "--workers", str(workers), "--metrics-port", str(blocker.getsockname()[1]))
        assert s.wait_exit(timeout=30) == 1
        assert s.count(r"^\[error\] pid=\d+ cannot listen on the metrics port: Address already in use$") >= 1, s.log
        assert s.count("worker ready") == 0
    finally:
        blocker.close()


# ---- several workers

def pid_served(server):
    c = server.connect()
    try:
        c.sendall(get("/", headers=[("Connection", "close")]))
        status, _, body, _ = read_response(c)
        assert status == 200
        return int(body)
    finally:
        c.close()


def test_workers_share_counters_that_outlive_a_killed_worker():
    s = start_metered("pid_app:app", "--workers", "2", "--max-connections", "100", workers=2)
    try:
        e = scrape(s)
        assert (e.value("ambertail_workers"), e.value("ambertail_connection_slots")) == (2, 200)
        served_by = collections.Counter(pid_served(s) for _ in range(20))
        assert set(served_by) <= set(children_of(s.proc.pid))
        before = until(s, lambda e: e.connections[2] == 0)
        assert before.connections == (20, 20, 0)
        assert before.status("2xx") == 20
        # The worker that served most dies; its replacement counts on top.
        victim = served_by.most_common(1)[0][0]
        os.kill(victim, signal.SIGKILL)
        s.wait_for(f"worker {victim} exited; restarting")
        s.wait_ready(3)
        for _ in range(8):  # scrapes are spread over both listeners
            e = scrape(s)
            assert e.connections == before.connections
            assert e.status("2xx") == 20
            assert (e.value("ambertail_workers"), e.value("ambertail_connection_slots")) == (2, 200)
        for _ in range(4):
            pid_served(s)
        assert until(s, lambda e: e.status("2xx") == 24).status("2xx") == 24
    finally:
        s.stop()
