"""Raw-socket helpers for the WSGI end-to-end tests."""
import socket

from server import closed_within, read_response, recv_until_closed


def get(path, method="GET", headers=(), body=b"", version="HTTP/1.1"):
    """The bytes of one request."""
    lines = [f"{method} {path} {version}", "Host: test"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange(server, raw, timeout=10.0):
    """Sends raw bytes on a fresh connection and reads until the server closes it."""
    c = server.connect()
    try:
        c.sendall(raw)
        return recv_until_closed(c, timeout=timeout)
    finally:
        c.close()


def ask(server, raw, timeout=10.0):
    """One request on a fresh connection: (status, headers, body, raw bytes, socket).
    The caller closes the socket."""
    c = server.connect(timeout=timeout)
    c.sendall(raw)
    status, headers, body, whole = read_response(c, timeout=timeout)
    return status, headers, body, whole, c


def closed_after(sock, timeout=10.0):
    """True when the server closes the connection within `timeout` without
    sending more; the socket is closed either way."""
    try:
        return closed_within(sock, timeout)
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
