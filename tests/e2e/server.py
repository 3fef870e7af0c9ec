"""Starts the real binary on a free loopback port and watches its log.

Every wait here is bounded; a server still running when a test ends is killed.
"""
import os
import re
import signal
import socket
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APPS = os.path.join(ROOT, "tests", "apps")
BINARY = os.path.abspath(os.environ.get("AT_BINARY", os.path.join(ROOT, "build", "ambertail")))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    """Process ids whose parent is `pid` (zombies included)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rpartition(")")[2].split()[1]) == pid:
            found.append(int(entry))
    return sorted(found)


class Server:
    """One ambertail process (supervisor or single worker) with its log."""

    def __init__(self, app="wsgi_app:app", *args, port=None, cwd=APPS, env=None, unix=None, preexec=None):
        self.port = port or free_port()
        self.unix = unix
        listen = ["--unix", unix] if unix else ["--port", str(self.port)]
        self.argv = [BINARY, *listen, *args] + ([app] if app else [])
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(self.argv, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def log(self):
        with self._cond:
            return "\n".join(self.lines)

    def count(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return sum(1 for line in self.lines if rx.search(line))

    def wait_for(self, pattern, count=1, timeout=15.0):
        """Waits until `count` log lines match `pattern`; returns the matches."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in self.lines if rx.search(line)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no {count}x /{pattern}/ in log:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.1))

    def wait_ready(self, workers=1, timeout=20.0):
        self.wait_for(r"worker ready", count=workers, timeout=timeout)
        return self

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._reader.join(timeout=2)

    def stop(self, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                # A supervisor's children would outlive it as orphans.
                for pid in children_of(self.proc.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.proc.kill()
                self.proc.wait(timeout=5)
        self._reader.join(timeout=2)
        return self.proc.returncode

    def connect(self, timeout=5.0):
        if self.unix:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(timeout)
            s.connect(self.unix)
            return s
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"


def recv_until_closed(sock, limit=64 << 20, timeout=10.0):
    """Reads until the peer closes (bounded in bytes and time)."""
    sock.settimeout(timeout)
    chunks, total = [], 0
    deadline = time.monotonic() + timeout
    while total < limit and time.monotonic() < deadline:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not data:
            break
        chunks.append(data)
        total += len(data)
    return b"".join(chunks)


class Responses:
    """Reads consecutive responses from one connection, keeping the bytes of
    the next one (pipelining): next() returns (status, headers dict with
    lower-case names, body). `head_only` marks responses to requests that get
    no body (HEAD); `close_delimited` accepts a body without framing that ends
    where the server closes, which only the last response can have."""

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

    def next(self, head_only=False, close_delimited=False):
        status, headers, body, _ = self.next_with_head(head_only, close_delimited)
        return status, headers, body

    def next_with_head(self, head_only=False, close_delimited=False):
        """next() plus the raw head, blank line included."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        head += b"\r\n\r\n"
        if head_only or status in (204, 304) or 100 <= status < 200:
            return status, headers, b"", head
        if "content-length" in headers:
            return status, headers, self._take(int(headers["content-length"])), head
        if headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line() != b"":
                        pass
                    return status, headers, body, head
                body += self._take(size)
                self._take(2)
        if close_delimited:
            body, self.buf = self.buf + recv_until_closed(self.sock), b""
            return status, headers, body, head
        raise AssertionError("response without framing on a kept-alive connection")


def closed_within(sock, seconds):
    """True when the peer closes without sending anything within `seconds`."""
    sock.settimeout(seconds)
    try:
        return sock.recv(4096) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def read_response(sock, timeout=10.0):
    """Reads one HTTP/1.1 response framed by Content-Length or chunked coding,
    or ended by the server closing. Returns (status, headers dict with
    lower-case names, body, head and decoded body)."""
    status, headers, body, head = Responses(sock, timeout).next_with_head(close_delimited=True)
    return status, headers, body, head + body
