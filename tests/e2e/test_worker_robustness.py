"""The worker under clients that misbehave or simply come in numbers: slow
heads, large uploads, idle crowds, a full table, a busy loop, draining, and
an application that makes SIGPIPE fatal again."""
import hashlib
import os
import signal
import socket
import tempfile
import threading
import time

from server import Responses, read_response, recv_until_closed
from wsgi_client import closed_after, get, still_serving

APP = "robust_app:app"


def vm(pid, field):
    """A /proc/<pid>/status memory figure (VmRSS, VmHWM) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def test_dripped_head_is_cut_at_the_time_out_of_its_first_byte(serve):
    s = serve(APP, "--request-timeout", "1000")
    c = s.connect()
    head = get("/hello", headers=[("X-Slow", "a" * 40)])
    started = time.monotonic()
    cut = False
    # One byte every 0.15 s would take about 12 s; each byte is activity,
    # so only a deadline from the first byte ends it.
    for i in range(len(head)):
        try:
            c.send(head[i:i + 1])
        except (BrokenPipeError, ConnectionResetError):
            cut = True
            break
        if time.monotonic() - started > 4:
            break
        time.sleep(0.15)
    assert cut or closed_after(c, timeout=3)
    assert time.monotonic() - started < 6
    c.close()
    assert still_serving(s)


def upload(server, body, chunked=False, results=None, index=0):
    c = server.connect(timeout=30)
    try:
        if chunked:
            c.sendall(b"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")
            for at in range(0, len(body), 300000):
                piece = body[at:at + 300000]
                c.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            c.sendall(b"0\r\n\r\n")
        else:
            c.sendall(b"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(body))
            c.sendall(body)
        status, _, answer, _ = read_response(c, timeout=60)
    finally:
        c.close()
    if results is not None:
        results[index] = (status, answer)
    return status, answer


def test_large_uploads_are_spooled_not_held_in_memory(serve):
    s = serve(APP)
    base = os.urandom(12 << 20)
    bodies = [b"%016d" % i + base[16:] for i in range(16)]
    before = vm(s.proc.pid, "VmRSS")
    results = [None] * len(bodies)
    threads = [threading.Thread(target=upload, args=(s, b), kwargs={"results": results, "index": i})
               for i, b in enumerate(bodies)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    for body, result in zip(bodies, results):
        assert result is not None
        status, answer = result
        assert status == 200
        assert answer == f"{len(body)} {len(body)} {hashlib.sha256(body).hexdigest()}".encode()
    # Held in memory, 16 bodies of 12 MiB would need 192 MiB and more.
    growth = vm(s.proc.pid, "VmHWM") - before
    assert growth < 48 * 1024, f"peak memory grew by {growth} KiB"


def test_chunked_upload_past_the_spool_threshold(serve):
    s = serve(APP)
    body = os.urandom(3 << 20)
    status, answer = upload(s, body, chunked=True)
    assert status == 200
    # CONTENT_LENGTH is the decoded length of the spooled body.
    assert answer == f"{len(body)} {len(body)} {hashlib.sha256(body).hexdigest()}".encode()


def test_spool_folder_comes_from_tmpdir(serve):
    missing = os.path.join(tempfile.gettempdir(), f"at-no-such-dir-{os.getpid()}")
    s = serve(APP, env={"TMPDIR": missing})
    status, _ = upload(s, b"z" * (2 << 20))
    assert status == 500
    s.wait_for(r"cannot spool a request body to " + missing)
    # Small bodies never touch the disk.
    assert upload(s, b"small")[0] == 200


def test_request_waiting_while_the_loop_was_busy_is_served(serve):
    s = serve(APP, "--keep-alive", "1000")
    a = s.connect()
    ra = Responses(a)
    a.sendall(get("/hello"))
    assert ra.next()[0] == 200
    b = s.connect()
    b.sendall(get("/sleep?s=2.5"))
    time.sleep(0.5)  # the worker is inside the slow request
    a.sendall(get("/hello"))
    status, _, body = ra.next()
    assert (status, body) == (200, b"hello")
    assert read_response(b)[0] == 200
    a.close()
    b.close()


def test_full_table_makes_room_by_closing_idle_connections(serve):
    s = serve(APP, "--max-connections", "20")
    idle = []
    for _ in range(20):
        c = s.connect()
        c.sendall(get("/hello"))
        assert read_response(c)[0] == 200
        idle.append(c)
    # Twenty more clients: each takes the slot of the longest-idle one.
    for _ in range(20):
        c = s.connect()
        c.sendall(get("/hello", headers=[("Connection", "close")]))
        got = recv_until_closed(c)
        assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:60]
        c.close()
    closed = sum(1 for c in idle if closed_after(c, timeout=2))
    assert closed >= 1


def test_draining_serves_the_next_request_of_an_idle_connection(serve):
    s = serve(APP)
    c = s.connect()
    r = Responses(c)
    c.sendall(get("/hello"))
    assert r.next()[0] == 200
    s.signal(signal.SIGTERM)
    s.wait_for("worker draining")
    c.sendall(get("/hello"))
    status, headers, body = r.next()
    assert (status, body, headers["connection"]) == (200, b"hello", "close")
    assert s.wait_exit() == 0
    c.close()


def test_requests_queued_at_the_drain_deadline_get_503_not_a_reset(serve):
    s = serve(APP, "--graceful-timeout", "1000")
    clients = [s.connect() for _ in range(10)]
    time.sleep(0.2)
    clients[0].sendall(get("/sleep?s=0.5"))
    time.sleep(0.1)
    s.signal(signal.SIGTERM)
    for c in clients[1:]:
        c.sendall(get("/sleep?s=0.5"))
    statuses = []
    for c in clients:
        try:
            statuses.append(read_response(c, timeout=15)[0])
        except (ConnectionResetError, ConnectionError) as e:
            statuses.append(repr(e))
        c.close()
    assert set(statuses) <= {200, 503}, statuses
    assert 503 in statuses
    assert s.wait_exit() == 0


def test_sigpipe_restored_by_the_application_does_not_kill_the_worker(serve):
    s = serve(APP)
    c = s.connect()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    c.sendall(get("/sigpipe-default?s=0.3"))
    c.close()  # a reset: the 8 MiB answer goes to a peer that is gone
    time.sleep(0.8)
    assert s.proc.poll() is None
    assert still_serving(s)
