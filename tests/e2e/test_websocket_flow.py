"""Back-pressure of WebSocket sessions both ways: an application sending
faster than its client reads, and a client sending faster than its
application receives; and messages still queued when the client leaves."""
import asyncio
import json
import socket

import pytest
import websockets

from asgi_client import noted
from test_wsgi_close import _rss_kib as rss_kib
from ws_client import BINARY, CLOSE, PING, TEXT, RawWebSocket, close_payload, frame


def test_slow_reader_of_a_flood_keeps_server_memory_bounded(ws_app):
    """/flood sends 200 messages of 1 MiB; the client reads slowly at first.
    The application's send() waits for the socket instead of the server
    buffering the flood."""
    s, notes = ws_app()
    count, size = 200, 1 << 20
    c = RawWebSocket(s.port, f"/flood?n={count}&size={size}&tag=flood", timeout=30)
    try:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        start = rss_kib(s.proc.pid)
        peak = start
        for _ in range(40):
            c.sock.settimeout(0.05)
            try:
                c.buf += c.sock.recv(16384)
            except socket.timeout:
                pass
            peak = max(peak, rss_kib(s.proc.pid))
        assert noted(notes, "flood sent", timeout=0.5) == [], "the whole flood was buffered"
        got = 0
        for i in range(count):
            fin, opcode, payload = c.recv_frame()
            while opcode == PING:
                fin, opcode, payload = c.recv_frame()
            assert (fin, opcode, len(payload)) == (True, BINARY, size)
            got += 1
            if i % 16 == 0:
                peak = max(peak, rss_kib(s.proc.pid))
        assert c.recv_close()[0] == 1000
    finally:
        c.close()
    assert got == count
    # A message or two in flight and the write buffer's copy, not 200 MiB.
    assert peak - start < 48 * 1024, f"server grew by {peak - start} KiB"


@pytest.mark.parametrize("queue", ["32", "2"])
def test_client_faster_than_the_application(ws_app, queue):
    """30 messages sent at once to an application taking one every 0.15 s,
    with --ws-max-queue small enough to fill: the server stops reading
    while pings run every second and time out after one; a client that
    answers pings is not dropped while the server itself holds back its
    pongs, and every message arrives in order."""
    s, notes = ws_app("--ws-max-queue", queue, "--ws-ping-interval", "1000", "--ws-ping-timeout", "1000")
    texts = [f"m{i:02d}" for i in range(30)]

    async def session():
        url = f"ws://127.0.0.1:{s.port}/slow?delay=0.15&count={len(texts)}&tag=slow"
        async with websockets.connect(url, ping_interval=None, open_timeout=10) as ws:
            for t in texts:
                await ws.send(t)
            return json.loads(await ws.recv())

    assert asyncio.run(asyncio.wait_for(session(), 30)) == texts
    lines = noted(notes, "slow disconnect")
    assert [line for line in lines if line.startswith("slow got")] == [f"slow got {t}" for t in texts]
    assert "slow disconnect 1000" in lines


ENDS = [
    # (how the client leaves after its messages, code the application sees, queue)
    ("close frame", 1000, "32"),
    ("TCP close", 1006, "32"),
    # Three of the five wait in the socket when the client leaves.
    ("TCP close", 1006, "2"),
]


@pytest.mark.parametrize("end,code,queue", ENDS)
def test_messages_queued_when_the_client_leaves_are_delivered(ws_app, end, code, queue):
    s, notes = ws_app("--ws-max-queue", queue)
    c = RawWebSocket(s.port, "/slow?delay=0.2&tag=left")
    try:
        c.send(*[frame(TEXT if i % 2 else BINARY, f"n{i}".encode()) for i in range(5)])
        if end == "close frame":
            c.send(frame(CLOSE, close_payload(1000)))
            assert c.recv_close()[0] == 1000
    finally:
        c.close()
    lines = noted(notes, "left disconnect", timeout=15)
    assert lines == [f"left got n{i}" for i in range(5)] + [f"left disconnect {code}"]
