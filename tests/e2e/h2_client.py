"""A small clear-text HTTP/2 client that writes and reads exact frames.

Frames are built as raw bytes (so that tests can send what no library would),
header blocks are encoded and decoded with hpack, and every read is bounded
by a deadline. Received SETTINGS are acknowledged and, unless `auto_credit`
is off, received DATA is credited back, so long responses keep flowing."""
import socket
import struct
import time
from collections import namedtuple

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR = 5, 6, 7, 8, 9
ENHANCE_YOUR_CALM = 11

HEADER_TABLE_SIZE, ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE = 1, 2, 3, 4
MAX_FRAME_SIZE, MAX_HEADER_LIST_SIZE, ENABLE_CONNECT_PROTOCOL = 5, 6, 8

# The two callables of tests/apps/h2_app.py, which answer the same paths.
H2_APPS = {"wsgi": "h2_app:wsgi", "asgi": "h2_app:asgi"}


class Frame(namedtuple("Frame", "type flags stream payload")):
    @property
    def code(self):
        """Error code of RST_STREAM and GOAWAY."""
        return struct.unpack(">I", self.payload[:4] if self.type == RST_STREAM else self.payload[4:8])[0]

    @property
    def last_stream(self):
        return struct.unpack(">I", self.payload[:4])[0] & 0x7FFFFFFF

    @property
    def settings(self):
        """SETTINGS entries as (identifier, value) pairs in frame order."""
        return [struct.unpack(">HI", self.payload[i:i + 6]) for i in range(0, len(self.payload), 6)]

    @property
    def increment(self):
        return struct.unpack(">I", self.payload)[0] & 0x7FFFFFFF

    def __repr__(self):
        return f"Frame(type={self.type}, flags={self.flags:#x}, stream={self.stream}, len={len(self.payload)})"


def frame(type_, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([type_, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs, ack=False):
    return frame(SETTINGS, ACK if ack else 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst_stream(stream, code):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def ping(data=b"12345678", ack=False):
    return frame(PING, ACK if ack else 0, 0, data)


def goaway(last_stream, code=NO_ERROR):
    return frame(GOAWAY, 0, 0, struct.pack(">II", last_stream, code))


def data(stream, payload, end_stream=True):
    return frame(DATA, END_STREAM if end_stream else 0, stream, payload)


def request_fields(method="GET", path="/", authority="test", extra=(), scheme="http"):
    return [(":method", method), (":scheme", scheme), (":authority", authority), (":path", path), *extra]


class Response:
    """What one stream received: its header blocks (decoded), DATA bytes and end."""

    def __init__(self):
        self.blocks, self.body, self.frames = [], b"", []
        self.reset = None   # RST_STREAM code received, if any
        self.ended = False  # END_STREAM or RST_STREAM received

    @property
    def headers(self):
        return self.blocks[0] if self.blocks else []

    @property
    def status(self):
        return int(dict(self.headers)[":status"]) if self.blocks else None

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        return values[0] if values else None


class H2Client:
    """One HTTP/2 connection to 127.0.0.1:`port`. `settings_pairs` go in the
    client's first SETTINGS frame; `preface` False leaves the opening to the test.
    `sock` is an already connected socket-like object (a TLS connection) to use
    instead, and `scheme` the :scheme of requests."""

    def __init__(self, port, settings_pairs=(), preface=True, timeout=10.0, auto_credit=True, sock=None,
                 scheme="http"):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.scheme = scheme
        self.timeout = timeout
        self.auto_credit = auto_credit
        self.buf = b""
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.decoder.max_allowed_table_size = 65536
        self.closed = False
        self.seen = []            # every frame received, in order
        self.streams = {}         # stream id -> Response
        self.pings = []           # payloads of PING ACKs received
        self.goaway = None        # the GOAWAY frame received
        self.send_window = 65535  # connection-level window towards the server
        self.peer_initial_window = 65535
        self.peer_max_frame = 16384
        self.stream_windows = {}  # stream id -> send window towards the server
        self._block = None        # (stream, bytes) of a header block being assembled
        if preface:
            self.send(PREFACE + settings(*settings_pairs))

    # ---- writing

    def send(self, *chunks):
        self.sock.sendall(b"".join(chunks))

    def _reply(self, *chunks):
        """Writes what the client owes the server; a server that has closed no longer needs it."""
        try:
            self.send(*chunks)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def block(self, fields, huffman=True):
        return self.encoder.encode(fields, huffman=huffman)

    def headers(self, stream, fields, end_stream=True, end_headers=True, flags=0):
        """A HEADERS frame carrying `fields` (a list of pairs) or an already encoded block."""
        block = fields if isinstance(fields, bytes) else self.block(fields)
        flags |= (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
        return frame(HEADERS, flags, stream, block)

    def request(self, stream, method="GET", path="/", extra=(), body=None, authority="test"):
        """Sends a request; a body goes in DATA frames within the windows the server grants."""
        self.send(self.headers(stream, request_fields(method, path, authority, extra, self.scheme),
                               end_stream=body is None))
        if body is not None:
            self.send_body(stream, body)
        return stream

    def send_body(self, stream, body, end_stream=True):
        self.stream_windows.setdefault(stream, self.peer_initial_window)
        view, sent = memoryview(body), 0
        deadline = time.monotonic() + self.timeout
        while sent < len(body):
            chunk = min(self.peer_max_frame, self.send_window, self.stream_windows[stream], len(body) - sent)
            if chunk <= 0:
                self._read_one(deadline)
                if stream in self.streams and self.streams[stream].ended:
                    return
                continue
            last = sent + chunk == len(body)
            self.send(data(stream, bytes(view[sent:sent + chunk]), end_stream and last))
            sent += chunk
            self.send_window -= chunk
            self.stream_windows[stream] -= chunk
        if not body and end_stream:
            self.send(data(stream, b""))

    # ---- reading

    def _read_one(self, deadline):
        """Reads and handles one frame; None once the server closed."""
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no frame in time; seen {self.seen[-20:]}")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                raise TimeoutError(f"no frame in time; seen {self.seen[-20:]}") from None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buf += chunk
        length = int.from_bytes(self.buf[:3], "big")
        f = Frame(self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF,
                  bytes(self.buf[9:9 + length]))
        self.buf = self.buf[9 + length:]
        self.seen.append(f)
        self._handle(f)
        return f

    def _handle(self, f):
        if f.type == SETTINGS and not f.flags & ACK:
            for key, value in f.settings:
                if key == INITIAL_WINDOW_SIZE:
                    for s in self.stream_windows:
                        self.stream_windows[s] += value - self.peer_initial_window
                    self.peer_initial_window = value
                elif key == MAX_FRAME_SIZE:
                    self.peer_max_frame = value
            self._reply(settings(ack=True))
        elif f.type == PING and f.flags & ACK:
            self.pings.append(f.payload)
        elif f.type == GOAWAY:
            self.goaway = f
        elif f.type == WINDOW_UPDATE:
            if f.stream == 0:
                self.send_window += f.increment
            else:
                self.stream_windows[f.stream] = self.stream_windows.get(f.stream, self.peer_initial_window) + f.increment
        elif f.type in (HEADERS, CONTINUATION, DATA, RST_STREAM):
            r = self.streams.setdefault(f.stream, Response())
            r.frames.append(f)
            if f.type == RST_STREAM:
                r.reset, r.ended = f.code, True
            elif f.type == DATA:
                r.body += f.payload
                if self.auto_credit and f.payload:
                    self._reply(window_update(0, len(f.payload)), window_update(f.stream, len(f.payload)))
            else:
                start = b"" if f.type == HEADERS else self._block[1]
                self._block = (f.stream, start + f.payload)
                if f.flags & END_HEADERS:
                    r.blocks.append(self.decoder.decode(self._block[1]))
                    self._block = None
            if f.type in (HEADERS, DATA) and f.flags & END_STREAM:
                r.ended = True

    def wait(self, predicate, timeout=None, what="condition"):
        """Reads frames until predicate() holds; raises on timeout or close."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not predicate():
            if self._read_one(deadline) is None:
                if predicate():
                    break
                raise ConnectionError(f"closed before {what}; seen {self.seen[-20:]}")
        return self

    def response(self, stream, timeout=None):
        """The stream's Response once it ended (END_STREAM or RST_STREAM)."""
        self.wait(lambda: stream in self.streams and self.streams[stream].ended, timeout, f"end of stream {stream}")
        return self.streams[stream]

    def get(self, stream, path, extra=(), method="GET", body=None, timeout=None):
        self.request(stream, method, path, extra, body)
        return self.response(stream, timeout)

    def alive(self, payload=b"alive!!!"):
        """True when a PING is answered (the connection still serves)."""
        self.send(ping(payload))
        self.wait(lambda: payload in self.pings or self.goaway is not None, what="PING ACK")
        return payload in self.pings

    def expect_goaway(self, timeout=None):
        """The GOAWAY frame, once the server has also closed the connection."""
        self.wait(lambda: self.closed, timeout, "close")
        assert self.goaway is not None, f"closed without GOAWAY; seen {self.seen}"
        return self.goaway

    def quiet(self, seconds):
        """Frames that arrive within `seconds` (a short bounded look for what should not come)."""
        start = len(self.seen)
        deadline = time.monotonic() + seconds
        try:
            while self._read_one(deadline) is not None:
                pass
        except TimeoutError:
            pass
        return self.seen[start:]

    def close(self):
        self.sock.close()
