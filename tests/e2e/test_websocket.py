"""WebSocket sessions of an ASGI application (tests/apps/ws_app.py) against
real peers: the websockets and wsproto clients, and raw frames where the
exact bytes matter. The handshake, subprotocols and accept headers, the ws
and wss schemes, refusals, how the application's endings close the session,
pings and keep-alive pings, draining on SIGTERM, and Starlette and FastAPI
routes. Protocol failures are tested in test_websocket_frames.py,
back-pressure in test_websocket_flow.py."""
import asyncio
import json
import signal
import socket
import struct

import pytest
import websockets
import websockets.exceptions
import wsproto
import wsproto.events as wse

from asgi_client import noted
from server import read_response
from tls_client import client_context
from ws_client import CLOSE, PING, PONG, SAMPLE_KEY, TEXT, RawWebSocket, accept_for, frame


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def connect(server, path, **kwargs):
    """A websockets client session; its own keep-alive pings are off so that
    only the server's pings are seen."""
    return websockets.connect(f"ws://127.0.0.1:{server.port}{path}", ping_interval=None, open_timeout=10,
                              close_timeout=5, **kwargs)


# ---- echo with real clients

def test_echo_with_websockets(ws_app):
    s, notes = ws_app()
    messages = ["héllo ☕", "", b"", b"\x00\xff" * 40000, "x" * 125, "y" * 126, "z" * 65536, bytes(range(256))]

    async def session():
        async with connect(s, "/echo") as ws:
            for m in messages:
                await ws.send(m)
                assert await ws.recv() == m
        return ws.close_code

    assert run(session()) == 1000
    assert "/echo disconnect 1000" in noted(notes, "/echo disconnect")


class WsprotoClient:
    """A wsproto client over a blocking socket: send(event), and next(kind)
    for the next event of that kind (others before it are kept in `seen`)."""

    def __init__(self, port, target, subprotocols=()):
        self.conn = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.seen = []
        self.send(wse.Request(host="test", target=target, subprotocols=list(subprotocols)))

    def send(self, event):
        self.sock.sendall(self.conn.send(event))

    def next(self, kind):
        for _ in range(10000):
            for i, e in enumerate(self.seen):
                if isinstance(e, kind):
                    return self.seen.pop(i)
            data = self.sock.recv(65536)
            self.conn.receive_data(data or None)
            self.seen.extend(self.conn.events())
            if not data and not any(isinstance(e, kind) for e in self.seen):
                raise AssertionError(f"closed before a {kind.__name__}: {self.seen}")
        raise AssertionError(f"no {kind.__name__}")

    def message(self, kind):
        """A whole message of `kind` (TextMessage or BytesMessage), joined from its frames."""
        parts = []
        while True:
            e = self.next(kind)
            parts.append(e.data)
            if e.message_finished:
                return parts[0][:0].join(parts)


def test_echo_with_wsproto(ws_app):
    """wsproto sends messages in fragments and a ping between two of them;
    each message comes back whole, the pong carries the ping's payload, and
    a close from the client is echoed."""
    s, notes = ws_app()
    c = WsprotoClient(s.port, "/echo?tag=wsproto")
    try:
        c.next(wse.AcceptConnection)
        c.send(wse.TextMessage(data="hé", message_finished=False))
        c.send(wse.Ping(payload=b"between"))
        c.send(wse.TextMessage(data="llo ☕", message_finished=True))
        assert c.next(wse.Pong).payload == b"between"
        assert c.message(wse.TextMessage) == "héllo ☕"
        blob = bytes(range(256)) * 1000
        c.send(wse.BytesMessage(data=blob[:1000], message_finished=False))
        c.send(wse.BytesMessage(data=blob[1000:], message_finished=True))
        assert c.message(wse.BytesMessage) == blob
        c.send(wse.CloseConnection(code=4001, reason="done"))
        assert c.next(wse.CloseConnection).code == 4001
    finally:
        c.sock.close()
    assert "wsproto disconnect 4001" in noted(notes, "wsproto disconnect")


# ---- the handshake

def test_switching_protocols_response(ws_app):
    s, _ = ws_app()
    c = RawWebSocket(s.port, "/echo", key=SAMPLE_KEY)
    try:
        lines = c.head.decode("latin-1").split("\r\n")
        assert lines[:4] == ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="], c.head
        names = [line.split(":")[0].lower() for line in lines[1:] if line]
        assert names == ["upgrade", "connection", "sec-websocket-accept", "date", "server"], c.head
        # The session is open: a masked text frame comes back unmasked.
        c.send(frame(TEXT, "é".encode()))
        assert c.recv_frame() == (True, TEXT, b"\xc3\xa9")
    finally:
        c.close()


UPGRADE_CASES = [
    # (extra or replaced headers, upgraded)
    ({"Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket"}, True),
    ({"Connection": "Upgrade;x", "Upgrade": "h2c, websocket"}, True),
    ({"Sec-WebSocket-Version": "8"}, False),
    ({"Connection": "upgraded"}, False),
    ({"Upgrade": "websockets"}, False),
]


@pytest.mark.parametrize("changes,upgraded", UPGRADE_CASES)
def test_what_counts_as_an_upgrade(ws_app, changes, upgraded):
    s, _ = ws_app()
    key = "x3JJHMbDL1EzLkh9GBhXDw=="
    headers = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": key,
               "Sec-WebSocket-Version": "13", **changes}
    raw = ("GET /echo HTTP/1.1\r\nHost: test\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
           + "\r\n").encode()
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.sendall(raw)
        if upgraded:
            head = b""
            while b"\r\n\r\n" not in head:
                data = c.recv(4096)
                assert data, head
                head += data
            assert head.startswith(b"HTTP/1.1 101 ") and f"Sec-WebSocket-Accept: {accept_for(key)}\r\n".encode() in head
        else:
            # An ordinary request: the application's HTTP answer.
            status, _, body, _ = read_response(c)
            assert (status, body) == (200, b"hello")


def test_subprotocol_and_accept_headers(ws_app):
    s, _ = ws_app()

    async def session():
        async with connect(s, "/subprotocol", subprotocols=["chat", "superchat"]) as ws:
            return ws.subprotocol, ws.response_headers.get("x-custom")

    assert run(session()) == ("chat", "yes")
    c = RawWebSocket(s.port, "/scope", headers=[("Sec-WebSocket-Protocol", "a, b"),
                                                ("Sec-WebSocket-Protocol", " c ,,\td")])
    try:
        assert json.loads(c.recv_frame()[2])["subprotocols"] == ["a", "b", "c", "d"]
    finally:
        c.close()


@pytest.mark.parametrize("bad", ["header-value", "header-name", "subprotocol"])
def test_malformed_accept_items_raise_into_the_application(ws_app, bad):
    """A header or subprotocol that would break the 101's head is refused by
    websocket.accept with an error; nothing of it is written, and the
    application can still accept plainly."""
    s, _ = ws_app()
    c = RawWebSocket(s.port, f"/subprotocol?bad={bad}", headers=[("Sec-WebSocket-Protocol", "chat")])
    try:
        assert c.status == 101, c.head
        assert b"Injected" not in c.head and b"x bad" not in c.head.lower(), c.head
        fin, opcode, payload = c.recv_frame()
        outcome = json.loads(payload)
        assert outcome["error"] == "ValueError" and outcome["message"], outcome
    finally:
        c.close()


def test_scheme_and_scope_over_ws(ws_app):
    s, _ = ws_app()

    async def session():
        async with connect(s, "/scope?q=1", subprotocols=["one", "two"]) as ws:
            return json.loads(await ws.recv())

    assert run(session()) == {"type": "websocket", "scheme": "ws", "subprotocols": ["one", "two"],
                              "path": "/scope", "query_string": "q=1"}


def test_wss_with_a_verified_certificate(ws_app, tls_cert):
    s, _ = ws_app("--tls-cert", tls_cert[0], "--tls-key", tls_cert[1])
    ctx = client_context(tls_cert[0])

    async def session():
        url = f"wss://localhost:{s.port}"
        async with websockets.connect(url + "/scope", ssl=ctx, ping_interval=None, open_timeout=10) as ws:
            scope = json.loads(await ws.recv())
        async with websockets.connect(url + "/echo", ssl=ctx, ping_interval=None, open_timeout=10) as ws:
            big = b"\x01" * 300000
            await ws.send(big)
            return scope, await ws.recv() == big

    scope, echoed = run(session())
    assert scope["scheme"] == "wss" and echoed


# ---- refusals

REFUSALS = [
    # (application, options, path, status)
    ("ws_app:app", (), "/close-before-accept", 403),
    ("ws_app:app", (), "/raise-before-accept", 500),
    ("ws_app:app", ("--no-websockets",), "/echo", 501),
    ("wsgi_app:app", (), "/hello", 501),
]


@pytest.mark.parametrize("app,options,path,status", REFUSALS)
def test_refused_handshakes(ws_app, app, options, path, status):
    s, _ = ws_app(*options, app=app)
    c = RawWebSocket(s.port, path)
    try:
        assert c.status == status, c.head
        assert c.head.startswith(f"HTTP/1.1 {status} ".encode()) and b"Sec-WebSocket-Accept" not in c.head
        assert b"\r\nconnection: close\r\n" in c.head.lower() and c.ends_within(10), c.head
    finally:
        c.close()

    async def client():
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
            async with connect(s, path):
                pass
        return e.value.status_code

    assert run(client()) == status


# ---- how the application ends a session

ENDINGS = [
    # (path, close code, reason the client gets, code the application then sees)
    ("/raise-after-accept", 1011, b"", None),
    ("/return-after-accept", 1000, b"", None),
    ("/close?code=4000&reason=bye", 4000, b"bye", 4000),
    ("/close?code=1000&reason=%E2%98%95", 1000, "☕".encode(), 1000),
    # Codes an endpoint must not send become 1000.
    ("/close?code=1006", 1000, b"", 1000),
    ("/close?code=1005", 1000, b"", 1000),
    ("/close?code=1015", 1000, b"", 1000),
    ("/close?code=5000", 1000, b"", 1000),
    # 200 bytes of "é": cut to 123 bytes would split a character, so 122.
    ("/close?code=1001&reason=long", 1001, "é".encode() * 61, 1001),
]


def test_how_the_application_ends_a_session(ws_app):
    s, notes = ws_app()
    for i, (path, code, reason, seen) in enumerate(ENDINGS):
        tag = f"end{i}"
        c = RawWebSocket(s.port, path + ("&" if "?" in path else "?") + f"tag={tag}")
        try:
            assert c.status == 101, (path, c.head)
            assert c.recv_close() == (code, reason), path
            c.send(frame(CLOSE, struct.pack("!H", code)))
            assert c.closed_by_server(), path
        finally:
            c.close()
        if seen is not None:
            assert f"{tag} disconnect {seen}" in noted(notes, f"{tag} disconnect"), path


def test_long_close_reason_with_websockets(ws_app):
    """The websockets client checks the reason's UTF-8 itself."""
    s, _ = ws_app()

    async def session():
        async with connect(s, "/close?code=4002&reason=long") as ws:
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await ws.recv()
        return ws.close_code, ws.close_reason

    assert run(session()) == (4002, "é" * 61)


# ---- pings

def test_ping_is_answered_with_its_payload(ws_app):
    s, _ = ws_app()
    c = RawWebSocket(s.port, "/echo")
    try:
        for payload in (b"", b"abc", bytes(range(125))):
            c.send(frame(PING, payload))
            assert c.recv_frame() == (True, PONG, payload)
    finally:
        c.close()


def test_keep_alive_pings(ws_app):
    """Pings every second with a one-second time-out: a client that answers
    stays connected; a silent one gets a ping, then is dropped, and the
    application sees 1006."""
    s, notes = ws_app("--ws-ping-interval", "1000", "--ws-ping-timeout", "1000")
    silent = RawWebSocket(s.port, "/echo?tag=silent")

    async def answering():
        async with connect(s, "/echo?tag=answering") as ws:
            await asyncio.sleep(4)
            await ws.send("still here")
            return await ws.recv()

    try:
        assert run(answering()) == "still here"
        # By now the silent client has been pinged and dropped.
        assert silent.recv_frame(timeout=10)[1] == PING
        assert silent.closed_by_server(timeout=10)
    finally:
        silent.close()
    assert "silent disconnect 1006" in noted(notes, "silent disconnect")
    assert "answering disconnect 1000" in noted(notes, "answering disconnect")


# ---- draining

def test_sigterm_closes_sessions_with_1001(ws_app):
    s, notes = ws_app()

    async def session():
        async with connect(s, "/echo?tag=drain") as ws:
            await ws.send("up")
            assert await ws.recv() == "up"
            s.signal(signal.SIGTERM)
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await ws.recv()
        return ws.close_code

    assert run(session()) == 1001
    assert s.wait_exit() == 0
    assert "drain disconnect 1001" in noted(notes, "drain disconnect")


# ---- frameworks

@pytest.mark.parametrize("app,binary", [("starlette_app:app", b"\x00\x01"), ("fastapi_app:app", None)])
def test_framework_websocket_route(ws_app, app, binary):
    s, _ = ws_app(app=app)

    async def session():
        async with connect(s, "/ws") as ws:
            await ws.send("héllo")
            seen = [await ws.recv()]
            if binary:
                await ws.send(binary)
                seen.append(await ws.recv())
        return seen, ws.close_code

    assert run(session()) == (["echo: héllo"] + ([binary] if binary else []), 1000)
