"""WSGI applications on a pool of application threads: requests run side by
side, large bodies stream through the hand-off intact, a client that leaves
stops the body, threads that outlive the grace period do not hold up the
exit, and HTTP/2 streams share the pool."""
import hashlib
import json
import signal
import threading
import time

import pytest

from curl_client import curl_checked
from h2_client import H2Client
from stream_client import MODES, big_digest, closed_record, fetch, fetch_json, open_stream, read_big
from test_runtime import get_ignoring_errors, logged

POOL = MODES["pool"]


@pytest.mark.parametrize("options,suffix,multithread", [
    ((), "", False),
    (("--wsgi-threads", "1"), "", False),
    (("--wsgi-threads", "4"), " with 4 application threads", True),
], ids=["default", "one thread", "four threads"])
def test_ready_line_and_environ_follow_the_thread_count(serve, options, suffix, multithread):
    s = serve("stream_app:app", *options)
    logged(s, "info", f"worker ready (WSGI) on 127.0.0.1:{s.port}{suffix}")
    assert fetch_json(s, "/sleep?ms=0")["multithread"] is multithread


def test_slow_requests_run_side_by_side(serve):
    s = serve("stream_app:app", *POOL)
    results, errors = [], []

    def one():
        try:
            results.append(fetch_json(s, "/sleep?ms=1000"))
        except (OSError, AssertionError) as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=one) for _ in range(4)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    elapsed = time.monotonic() - start
    assert not errors and len(results) == 4
    # One after another they would take 4 s; two at a time, 2 s.
    assert elapsed < 1.9, f"four 1 s requests took {elapsed:.2f} s"
    assert len({r["thread"] for r in results}) == 4


@pytest.mark.parametrize("mode", MODES)
def test_big_body_through_a_slow_reader_arrives_intact(serve, mode):
    s = serve("stream_app:app", *MODES[mode])
    c = open_stream(s, "/big?mib=64", rcvbuf=65536)
    try:
        status, length, digest = read_big(c)
    finally:
        c.close()
    assert (status, length) == (200, 64 << 20)
    assert digest == big_digest(64)


@pytest.mark.parametrize("mode", MODES)
def test_client_leaving_mid_stream_stops_and_closes_the_body(serve, mode):
    s = serve("stream_app:app", *MODES[mode])
    c = open_stream(s, "/big?mib=64&tag=left", rcvbuf=4096)
    assert c.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")
    c.close()
    produced = closed_record(s, "left")
    assert produced is not None, "close() not called after the client left"
    # Back-pressure held the body back, and nothing more was produced for
    # nobody once the client had gone.
    assert produced < 64 * 16 // 2, f"{produced} of 1024 items produced"
    assert fetch(s, "/hello") == (200, b"hello")


@pytest.mark.parametrize("path", ["/stop-late?ms=20000", "/spin?s=20"], ids=["sleeping", "spinning"])
def test_threads_past_the_grace_period_do_not_hold_up_the_exit(serve, path):
    s = serve("stream_app:app", *POOL, "--graceful-timeout", "500")
    t = threading.Thread(target=get_ignoring_errors, args=(s.port, path, 30), daemon=True)
    t.start()
    time.sleep(0.5)  # the application is running by now
    s.signal(signal.SIGTERM)
    # The watchdog would end the process with status 0 too, but after 10 s
    # and with a line of its own.
    assert s.wait_exit(timeout=20) == 0
    logged(s, "warn", "WSGI pool threads did not stop within the grace period")
    assert "shutdown exceeded its deadline" not in s.log


def test_idle_threads_let_the_worker_exit_at_once(serve):
    # Threads that end while the worker takes the interpreter back must not
    # leave it waiting for them; the race is narrow, hence many threads and
    # a few rounds.
    for _ in range(5):
        s = serve("stream_app:app", "--wsgi-threads", "16", "--graceful-timeout", "500")
        s.signal(signal.SIGTERM)
        status = s.wait_exit(timeout=20)
        assert "shutdown exceeded its deadline" not in s.log, "the worker hung until its watchdog ended it"
        assert status == 0
        assert "did not stop" not in s.log


def test_http2_streams_of_one_connection_share_the_pool(serve):
    s = serve("stream_app:app", *POOL)
    paths = ["/sleep?ms=1000"] * 4 + ["/big?mib=1", "/hello"]
    c = H2Client(s.port)
    try:
        start = time.monotonic()
        streams = [c.request(2 * i + 1, path=path) for i, path in enumerate(paths)]
        responses = [c.response(stream, timeout=10) for stream in streams[:4]]
        elapsed = time.monotonic() - start
        responses += [c.response(stream, timeout=10) for stream in streams[4:]]
    finally:
        c.close()
    assert [r.status for r in responses] == [200] * len(paths)
    assert elapsed < 1.9, f"four 1 s requests on one connection took {elapsed:.2f} s"
    assert len({json.loads(r.body)["thread"] for r in responses[:4]}) == 4
    assert hashlib.sha256(responses[4].body).hexdigest() == big_digest(1)
    assert responses[5].body == b"hello"
    # A real peer, too.
    body = curl_checked("--http2-prior-knowledge", "2", s.url("/big?mib=8"))
    assert hashlib.sha256(body).hexdigest() == big_digest(8)
