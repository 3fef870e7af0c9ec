"""TLS helpers of the end-to-end tests: a certificate made per run, client
contexts with a chosen ALPN offer, and a connection driven through memory
buffers so that a test decides which bytes share a TCP write (the client's
Finished and its first request, or half a ClientHello)."""
import os
import socket
import ssl
import subprocess
import time


def make_certificate(directory, name="server"):
    """A self-signed P-256 certificate for localhost and 127.0.0.1 and its
    unencrypted key, written as <name>.pem and <name>.key in `directory`."""
    cert, key = os.path.join(directory, f"{name}.pem"), os.path.join(directory, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "10", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def client_context(cafile, alpn=None, tls13=False):
    """A verifying client context; `alpn` is the list offered (None offers no ALPN)."""
    ctx = ssl.create_default_context(cafile=cafile)
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    if tls13:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


def connect(port, cafile, alpn=None, timeout=10.0):
    """A TLS connection to 127.0.0.1:`port` with its handshake done."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        return client_context(cafile, alpn).wrap_socket(raw, server_hostname="localhost")
    except BaseException:
        raw.close()
        raise


class MemoryTLS:
    """A client TLS session whose records pass through memory buffers. The
    socket-like part (sendall, recv, settimeout, close) lets the HTTP/1.1
    and HTTP/2 helpers run over it; `flush()` writes whatever records the
    session has produced in one sendall."""

    def __init__(self, port, cafile, alpn=None, timeout=10.0, tls13=False):
        self.raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = client_context(cafile, alpn, tls13).wrap_bio(self.incoming, self.outgoing,
                                                                server_hostname="localhost")
        self.timeout = timeout
        self.close_notify = False  # the peer's close_notify was read

    def pending_records(self):
        """Records the session has produced and not yet sent."""
        return self.outgoing.read()

    def flush(self):
        data = self.pending_records()
        if data:
            self.raw.sendall(data)

    def _feed(self):
        """Reads more records from the socket; False once the peer closed."""
        try:
            data = self.raw.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.incoming.write_eof()
            return False
        self.incoming.write(data)
        return True

    def handshake(self, send_last_flight=True):
        """Runs the handshake up to the client's last flight, which stays
        buffered unless `send_last_flight`."""
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                if time.monotonic() > deadline:
                    raise TimeoutError("handshake not finished")
                if not self._feed():
                    raise ConnectionError("closed during the handshake")
        if send_last_flight:
            self.flush()
        return self

    def selected_alpn(self):
        return self.tls.selected_alpn_protocol()

    # ---- socket-like

    def settimeout(self, seconds):
        self.raw.settimeout(seconds)

    def sendall(self, data):
        self.tls.write(data)
        self.flush()

    def recv(self, n):
        while True:
            try:
                data = self.tls.read(n)
            except ssl.SSLWantReadError:
                self._feed()
                continue
            except ssl.SSLZeroReturnError:
                data = b""
            except ssl.SSLEOFError:
                return b""  # closed without close_notify
            if not data:
                self.close_notify = True
            return data

    def close(self):
        self.raw.close()


def open_tcp(port, timeout=10.0):
    """A plain TCP connection to 127.0.0.1:`port`, for bytes no TLS client would send."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def record_types(data):
    """The content types of the TLS records in `data`, in order."""
    types, at = [], 0
    while at + 5 <= len(data):
        types.append(data[at])
        at += 5 + int.from_bytes(data[at + 3:at + 5], "big")
    return types


def client_hello(alpn=("h2", "http/1.1")):
    """The bytes of a fresh ClientHello (one record), made by Python's own client."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    ctx = ssl.create_default_context()
    ctx.set_alpn_protocols(list(alpn))
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def read_until_closed(sock, seconds):
    """Reads until the peer closes or `seconds` pass: (closed, bytes read)."""
    deadline = time.monotonic() + seconds
    got = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False, got
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return False, got
        except ConnectionResetError:
            return True, got
        if not data:
            return True, got
        got += data
