"""HTTP/2 streams under load and flow control: the stream limit and the
HPACK table across a refused stream, the reset budget, zero and changing
initial windows, draining, and many uploads over one connection."""
import hashlib
import http.client
import json
import signal

import pytest

from h2_client import (CANCEL, DATA, ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, INITIAL_WINDOW_SIZE, NO_ERROR,
                       REFUSED_STREAM, STREAM_CLOSED, H2_APPS, H2Client, data, request_fields, rst_stream, settings,
                       window_update)


def release_holds(server):
    """Wakes every /hold request over HTTP/1.1; returns how many were waiting."""
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        c.request("GET", "/release")
        return int(c.getresponse().read())
    finally:
        c.close()


def test_129th_stream_refused_and_hpack_stays_in_step(serve):
    s = serve(H2_APPS["asgi"])
    c = H2Client(s.port, timeout=20)
    held = list(range(1, 257, 2))
    c.send(*(c.headers(sid, request_fields("GET", "/hold")) for sid in held))
    # The 129th inserts x-marker into the HPACK table, and is refused.
    c.send(c.headers(257, request_fields("GET", "/headers", extra=[("x-marker", "abc")]), end_stream=False))
    c.wait(lambda: 257 in c.streams and c.streams[257].ended, what="answer to the 129th stream")
    assert c.streams[257].reset == REFUSED_STREAM and not c.streams[257].blocks
    # Trailers on the refused stream insert x-t; they are ignored, not a
    # connection error. DATA on it is answered on the stream.
    c.send(c.headers(257, [("x-t", "1")]))
    assert c.alive() and c.goaway is None
    c.send(data(257, b"late"))
    c.wait(lambda: len(c.streams[257].frames) >= 2, what="answer to DATA on the refused stream")
    assert c.streams[257].frames[-1].code == STREAM_CLOSED and c.goaway is None

    assert release_holds(s) == 128
    for sid in held:
        r = c.response(sid)
        assert (r.status, r.body) == (200, b"released"), sid
    # Both entries are sent by index: the server decodes them only if its
    # table took in the refused stream's block and the ignored trailers.
    block = c.block(request_fields("GET", "/headers", extra=[("x-marker", "abc"), ("x-t", "1")]), huffman=False)
    assert b"abc" not in block and b"x-t" not in block
    c.send(c.headers(259, block))
    r = c.response(259)
    assert r.status == 200 and ["x-marker", "abc"] in json.loads(r.body) and ["x-t", "1"] in json.loads(r.body)
    c.close()


RESET_CASES = [
    # (resets before one stream is let finish, or None; resets until GOAWAY)
    (None, 256),
    (255, 257),   # the finished stream gave one reset back
]


@pytest.mark.parametrize("finish_after, resets", RESET_CASES)
def test_reset_budget(serve, finish_after, resets):
    s = serve(H2_APPS["wsgi"])
    c = H2Client(s.port)
    sid = 1

    def reset(count):
        nonlocal sid
        frames = []
        for _ in range(count):
            # A WSGI stream waits for its body: the reset cancels unfinished work.
            frames += [c.headers(sid, request_fields("POST", "/sum"), end_stream=False), rst_stream(sid, CANCEL)]
            sid += 2
        c.send(*frames)

    if finish_after is not None:
        reset(finish_after)
        assert c.get(sid, "/sized?n=1").status == 200
        sid += 2
        reset(resets - finish_after - 1)
    else:
        reset(resets - 1)
    assert c.alive() and c.goaway is None
    reset(1)
    f = c.expect_goaway()
    assert (f.code, f.last_stream) == (ENHANCE_YOUR_CALM, sid - 2)
    s.wait_for("h2 peer cancelled far more streams than it completed")


def quiet_data(c, seconds=0.5):
    return [f for f in c.quiet(seconds) if f.type == DATA]


@pytest.mark.parametrize("kind", sorted(H2_APPS))
def test_zero_initial_window_until_window_updates(serve, kind):
    s = serve(H2_APPS[kind])
    c = H2Client(s.port, settings_pairs=[(INITIAL_WINDOW_SIZE, 0)], auto_credit=False)
    c.request(1, "GET", "/sized?n=70000")
    c.wait(lambda: 1 in c.streams and c.streams[1].blocks, what="response HEADERS")
    r = c.streams[1]
    assert r.status == 200 and quiet_data(c) == []
    # The stream window opens past the connection's: 65535 bytes come, then the connection window stops them.
    c.send(window_update(1, 100000))
    c.wait(lambda: len(r.body) >= 65535, what="a connection window of DATA")
    assert quiet_data(c) == [] and len(r.body) == 65535 and not r.ended
    c.send(window_update(0, 70000 - 65535))
    c.response(1)
    assert (r.reset, len(r.body)) == (None, 70000)


WINDOW_CHANGES = [
    # (INITIAL_WINDOW_SIZE values in one SETTINGS frame, after 0 was in force; bytes then allowed)
    ((50, 100), 100),
    ((200, 30), 30),
    ((100, 0, 70), 70),
]


@pytest.mark.parametrize("values, allowed", WINDOW_CHANGES)
def test_initial_window_given_several_times_in_one_frame(serve, values, allowed):
    s = serve(H2_APPS["asgi"])
    c = H2Client(s.port, settings_pairs=[(INITIAL_WINDOW_SIZE, 0)], auto_credit=False)
    c.request(1, "GET", "/sized?n=1000")
    c.wait(lambda: 1 in c.streams and c.streams[1].blocks, what="response HEADERS")
    r = c.streams[1]
    assert quiet_data(c) == []
    # The open stream's window moves by the last value minus the one in force before the frame.
    c.send(settings(*((INITIAL_WINDOW_SIZE, v) for v in values)))
    c.wait(lambda: len(r.body) >= allowed, what=f"{allowed} bytes of DATA")
    assert quiet_data(c) == [] and len(r.body) == allowed
    c.send(window_update(1, 1000 - allowed))
    c.response(1)
    assert (r.reset, len(r.body)) == (None, 1000)


def test_draining_sends_goaway_and_finishes_streams_in_flight(serve):
    s = serve(H2_APPS["asgi"], "--graceful-timeout", "10000")
    c = H2Client(s.port)
    c.request(1, "GET", "/sleep?ms=1500")
    c.request(3, "GET", "/sleep?ms=1500")
    assert c.alive()
    s.signal(signal.SIGTERM)
    r = c.response(3, timeout=15)
    assert (r.status, r.body) == (200, b"slept") and c.streams[1].body == b"slept"
    assert c.goaway is not None, c.seen
    assert (c.goaway.code, c.goaway.last_stream) == (NO_ERROR, 3)
    # The GOAWAY came before the answers it let finish.
    first_end = min(c.seen.index(f) for f in c.streams[1].frames + c.streams[3].frames)
    assert c.seen.index(c.goaway) < first_end
    c.wait(lambda: c.closed, what="close after draining")
    assert s.wait_exit(timeout=15) == 0


def test_data_past_the_receive_window_is_a_flow_control_error(serve):
    # /hold never reads its body, so no credit comes back for it.
    s = serve(H2_APPS["asgi"])
    c = H2Client(s.port)
    window = 262144
    c.send(c.headers(1, request_fields("POST", "/hold"), end_stream=False),
           *(data(1, bytes(16384), False) for _ in range(window // 16384)))
    assert c.alive() and 1 not in c.streams
    c.send(data(1, b"x", False))
    # Both windows are overrun by the same byte: either answer is a flow-control error.
    c.wait(lambda: c.closed or 1 in c.streams, what="answer to the overrun")
    got = c.goaway.code if c.goaway else c.streams[1].reset
    assert got == FLOW_CONTROL_ERROR, c.seen
    release_holds(s)


@pytest.mark.parametrize("kind", sorted(H2_APPS))
def test_many_uploads_over_one_connection(serve, kind):
    # Each upload is above the initial stream window, and together they are
    # many times the connection window: credit must come back as bodies are read.
    s = serve(H2_APPS[kind])
    c = H2Client(s.port, timeout=30)
    for i in range(12):
        body = bytes([i]) * (600_000 + i)
        r = c.get(2 * i + 1, "/sum", method="POST", body=body)
        assert r.status == 200, (i, r.reset)
        assert json.loads(r.body) == {"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}


@pytest.mark.parametrize("kind", sorted(H2_APPS))
def test_body_over_max_body_resets_the_stream(serve, kind):
    s = serve(H2_APPS[kind], "--max-body", "100000")
    c = H2Client(s.port, timeout=20)
    r = c.get(1, "/sum", method="POST", body=bytes(300_000))
    assert (r.status, r.reset) == (None, ENHANCE_YOUR_CALM)
    # Trailers on the reset stream add x-t to the HPACK table and are otherwise ignored.
    c.send(c.headers(1, [("x-t", "1")]))
    assert c.alive() and c.goaway is None
    block = c.block(request_fields("POST", "/sum", extra=[("x-t", "1")]), huffman=False)
    assert b"x-t" not in block
    c.send(c.headers(3, block, end_stream=False))
    c.send_body(3, bytes(50_000))
    r = c.response(3)
    assert r.status == 200 and json.loads(r.body)["size"] == 50_000
