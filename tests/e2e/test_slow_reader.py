"""A client that reads slowly holds up no one else, and streamed responses
that advance side by side each run in their own request's context."""
import threading
import time

import pytest

from stream_client import MODES, body_of, fetch, interleave, open_stream


@pytest.mark.parametrize("mode", MODES)
def test_others_are_served_while_a_slow_client_reads_a_big_stream(serve, mode):
    s = serve("stream_app:app", "--workers", "1", *MODES[mode])
    slow = open_stream(s, "/big?mib=64", rcvbuf=8192)
    received, ended, stop = [0], [False], threading.Event()

    def trickle():
        # About 100 KiB/s, far below what the server could send.
        deadline = time.monotonic() + 30
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                data = slow.recv(10240)
            except OSError:  # stalled or cut off: the checks below tell
                data = b""
            if not data:
                ended[0] = True
                return
            received[0] += len(data)
            stop.wait(0.1)

    reader = threading.Thread(target=trickle)
    reader.start()
    try:
        time.sleep(0.3)  # the slow client's socket is full by now
        waits = []
        for _ in range(20):
            start = time.monotonic()
            assert fetch(s, "/hello", timeout=5) == (200, b"hello")
            waits.append(time.monotonic() - start)
            time.sleep(0.05)
    finally:
        stop.set()
        reader.join(5)
        slow.close()
    assert max(waits) < 0.5, [round(w, 3) for w in waits]
    # The slow response was still under way all along.
    assert not ended[0], "the slow client's response ended or stalled"
    assert 0 < received[0] < 64 << 20
    assert fetch(s, "/hello") == (200, b"hello")


def own_lines(body):
    """The distinct first words of the lines of a streamed body, without what
    follows its last line feed."""
    return {line.split(b" ")[0] for line in body.split(b"\n")[:-1]}


# 8 MiB each: more than the kernel's socket buffers absorb, so that each
# response is still being produced when the next one starts.
STREAMED = "n=128&size=65536"


@pytest.mark.parametrize("mode", MODES)
def test_interleaved_streams_each_keep_their_own_context(serve, mode):
    s = serve("stream_app:app", *MODES[mode])
    raw = interleave(s, [f"/ctx?id=first&{STREAMED}", f"/ctx?id=second&{STREAMED}"])
    verdicts = []
    for own, response in zip([b"first", b"second"], raw):
        status, body = body_of(response)
        assert status == 200
        assert own_lines(body) == {own}
        verdicts.append(body.rpartition(b"\n")[2])
    assert set(verdicts) == {b"ok interleaved"}, verdicts


@pytest.mark.parametrize("mode", MODES)
def test_a_value_set_by_one_request_is_gone_in_the_next(serve, mode):
    s = serve("stream_app:app", *MODES[mode])
    # Several of each, so that on the pool every thread is likely to serve both.
    for i in range(8):
        status, body = fetch(s, f"/ctx?id=earlier{i}&n=2&size=64")
        assert (status, body.rpartition(b"\n")[2]) == (200, b"ok")
    assert {fetch(s, "/ctx-read") for _ in range(8)} == {(200, b"default")}


@pytest.mark.parametrize("mode", MODES)
def test_interleaved_flask_streams_each_see_their_own_request(serve, mode):
    s = serve("flask_stream_app:app", *MODES[mode])
    raw = interleave(s, [f"/stream?id=first&{STREAMED}", f"/stream?id=second&{STREAMED}"])
    for own, response in zip([b"first", b"second"], raw):
        status, body = body_of(response)
        assert status == 200
        assert own_lines(body) == {own}
        assert len(body) == 128 * 65536
