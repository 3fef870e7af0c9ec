"""Scrapes the metrics port and reads the exposition.

Every answer is checked on the way in: a 200 with the exposition's content
type, "Connection: close", a length that matches, and the server closing the
connection after it. A reset is an error here, never taken for a close."""
import re
import socket
import time

from prometheus_client.parser import text_string_to_metric_families

from server import Server, free_port

SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n"

CLASSES = ["1xx", "2xx", "3xx", "4xx", "5xx"]

HEAD = re.compile(rb"HTTP/1\.1 200 OK\r\nContent-Type: text/plain; version=0\.0\.4; charset=utf-8\r\n"
                  rb"Connection: close\r\nContent-Length: (\d+)\r\n\r\n")


def start_metered(app="wsgi_app:app", *args, workers=1, host=None, **kwargs):
    """A server with the metrics listener on a free port (`metrics_port`),
    once its workers are ready; stopped again when start-up fails."""
    port = free_port()
    extra = ["--metrics-host", host] if host else []
    s = Server(app, "--metrics-port", str(port), *extra, *args, **kwargs)
    s.metrics_port = port
    try:
        return s.wait_ready(workers)
    except BaseException:
        s.stop()
        raise


def read_to_close(sock, timeout):
    """Everything the server sends until it closes; raises on a reset or when
    the close has not come within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    chunks = []
    for _ in range(100000):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"not closed within {timeout} s; got {b''.join(chunks)[:200]!r}")
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        if not data:
            return b"".join(chunks)
        chunks.append(data)
    raise AssertionError("endless answer")


def answer_body(raw):
    """The body of a metrics answer, after checking its head and length."""
    m = HEAD.match(raw)
    assert m, f"not a metrics answer: {raw[:300]!r}"
    body = raw[m.end():]
    assert len(body) == int(m.group(1)), (len(body), m.group(1))
    return body


def fetch(port, request=SCRAPE, host="127.0.0.1", timeout=10.0):
    """The checked body answered to `request` sent on a fresh connection."""
    with socket.create_connection((host, port), timeout=timeout) as c:
        if request:
            c.sendall(request)
        return answer_body(read_to_close(c, timeout))


class Exposition:
    """One scrape, parsed: `families` as prometheus_client reads them and the
    samples by name and labels."""

    def __init__(self, body):
        self.text = body.decode("utf-8")
        self.families = list(text_string_to_metric_families(self.text))
        self.samples = {}
        for family in self.families:
            for s in family.samples:
                self.samples[(s.name, tuple(sorted(s.labels.items())))] = s.value

    def value(self, name, **labels):
        return self.samples[(name, tuple(sorted(labels.items())))]

    def status(self, cls):
        return self.value("ambertail_requests_total", status=cls)

    def classes_since(self, before=None):
        """Responses by status class counted since the exposition `before` (or ever)."""
        return {c: self.status(c) - (before.status(c) if before else 0) for c in CLASSES}

    def buckets(self):
        """(le label, cumulative count) of the duration histogram, in exposition order."""
        family = next(f for f in self.families if f.name == "ambertail_request_duration_seconds")
        return [(s.labels["le"], s.value) for s in family.samples if s.name.endswith("_bucket")]

    def bucket(self, le):
        return self.value("ambertail_request_duration_seconds_bucket", le=le)

    @property
    def connections(self):
        """(accepted, closed, active)."""
        return (self.value("ambertail_connections_accepted_total"), self.value("ambertail_connections_closed_total"),
                self.value("ambertail_connections_active"))


def classes(*statuses):
    """What classes_since should read after responses with these statuses."""
    return {c: sum(1 for s in statuses if f"{s // 100}xx" == c) for c in CLASSES}


def scrape(server, request=SCRAPE, host="127.0.0.1"):
    return Exposition(fetch(server.metrics_port, request, host))


def until(server, predicate, timeout=10.0, each=None):
    """Scrapes until predicate(exposition) holds (bounded); `each` checks every
    scrape on the way. Returns the last exposition."""
    deadline = time.monotonic() + timeout
    for _ in range(1000):
        e = scrape(server)
        if each:
            each(e)
        if predicate(e) or time.monotonic() > deadline:
            return e
        time.sleep(0.05)
    return e
