"""A WebSocket client of raw frames for the end-to-end tests: it sends what
no library would (unmasked frames, reserved bits, bad close payloads) and
reads the server's frames one by one. Every read is bounded in time."""
import base64
import hashlib
import os
import socket
import struct
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="  # the sample key of RFC 6455, section 1.3

CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def upgrade_request(path, key=SAMPLE_KEY, headers=()):
    lines = [f"GET {path} HTTP/1.1", "Host: test", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    lines += [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def frame(opcode, payload=b"", fin=True, rsv=0, mask=True, length=None):
    """One frame; `length` overrides the declared payload length (the payload
    sent is `payload` whatever it says)."""
    n = len(payload) if length is None else length
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    if n < 126:
        head = struct.pack("!BB", first, (0x80 if mask else 0) | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", first, (0x80 if mask else 0) | 126, n)
    else:
        head = struct.pack("!BBQ", first, (0x80 if mask else 0) | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


class RawWebSocket:
    """A WebSocket session over a plain socket: the handshake's response head
    in `head`, then frames in and out."""

    def __init__(self, port, path, headers=(), key=SAMPLE_KEY, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        self.timeout = timeout
        self.sock.sendall(upgrade_request(path, key, headers))
        while b"\r\n\r\n" not in self.buf:
            self._more(time.monotonic() + timeout)
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.head = head + b"\r\n\r\n"
        self.status = int(head.split(b" ", 2)[1])

    def _more(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no frame in time")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        self.buf += data

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def recv_frame(self, timeout=None):
        """(fin, opcode, payload) of the next frame from the server."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while len(self.buf) < 2:
            self._more(deadline)
        first, second = self.buf[0], self.buf[1]
        assert not second & 0x80, "the server masked a frame"
        n, at = second & 0x7F, 2
        if n == 126:
            while len(self.buf) < 4:
                self._more(deadline)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            while len(self.buf) < 10:
                self._more(deadline)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        while len(self.buf) < at + n:
            self._more(deadline)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return bool(first & 0x80), first & 0x0F, payload

    def recv_close(self, timeout=None):
        """(code or None, reason bytes) of the server's close frame, skipping
        data and ping frames before it."""
        deadline = time.monotonic() + (timeout or self.timeout)
        for _ in range(10000):
            _, opcode, payload = self.recv_frame(max(0.01, deadline - time.monotonic()))
            if opcode == CLOSE:
                return (struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None), payload[2:]
        raise AssertionError("no close frame")

    def closed_by_server(self, timeout=5.0):
        """True when the server ends the connection within `timeout` with
        nothing more sent (a reset counts)."""
        self.sock.settimeout(timeout)
        try:
            return self.buf == b"" and self.sock.recv(4096) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def ends_within(self, timeout):
        """True when the server ends the connection within `timeout`;
        whatever it sends before is discarded."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self._more(deadline)
        except ConnectionError:
            return True
        except TimeoutError:
            return False

    def close(self):
        self.sock.close()
