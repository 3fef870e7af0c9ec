"""Raw-socket helpers for the WSGI end-to-end tests."""
import socket
import time

from server import read_response, recv_until_closed


def get(path, method="GET", headers=(), body=b"", version="HTTP/1.1"):
    """The bytes of one request."""
    lines = [f"{method} {path} {version}", "Host: test"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def ask(server, raw, timeout=10.0):
    """One request on a fresh connection: (status, headers, body, raw bytes, socket).
    The caller closes the socket."""
    c = server.connect(timeout=timeout)
    c.sendall(raw)
    status, headers, body, whole = read_response(c, timeout=timeout)
    return status, headers, body, whole, c


def closed_after(sock, timeout=10.0):
    """True when the server closes the connection without sending more."""
    try:
        return recv_until_closed(sock, timeout=timeout) == b""
    except OSError:
        return True
    finally:
        sock.close()


def still_serving(server):
    """A fresh connection gets /hello answered."""
    c = server.connect()
    try:
        c.sendall(get("/hello"))
        status, _, body, _ = read_response(c)
        return status == 200 and body == b"hello"
    finally:
        c.close()


def nodelay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Responses:
    """Reads consecutive responses from one connection, keeping the bytes of
    the next one (pipelining): next() returns (status, headers, body).
    `head_only` marks responses to requests that get no body (HEAD)."""

    def __init__(self, sock, timeout=10.0):
        self.sock = sock
        self.buf = b""
        self.deadline = time.monotonic() + timeout
        sock.settimeout(timeout)

    def _more(self):
        if time.monotonic() > self.deadline:
            raise TimeoutError("response not complete")
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError(f"closed with {self.buf!r} unread")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def next(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if head_only or status in (204, 304) or 100 <= status < 200:
            return status, headers, b""
        if "content-length" in headers:
            return status, headers, self._take(int(headers["content-length"]))
        if headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line() != b"":
                        pass
                    return status, headers, body
                body += self._take(size)
                self._take(2)
        raise AssertionError("response without framing on a kept-alive connection")
