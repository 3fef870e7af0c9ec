"""Process runtime: time-outs, draining, the supervisor and its restarts."""
import http.client
import os
import re
import signal
import socket
import tempfile
import threading
import time

import pytest

from server import Server, read_response, recv_until_closed


def get(port, path="/", timeout=10.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def closed_within(sock, seconds):
    """True when the peer closes without sending anything within `seconds`."""
    sock.settimeout(seconds)
    try:
        return sock.recv(4096) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def ready_pids(server):
    return [int(re.search(r"pid=(\d+)", line).group(1)) for line in server.wait_for("worker ready", 1)]


# ---- time-outs

def test_idle_keep_alive_connection_is_closed():
    s = Server("wsgi_app:app", "--keep-alive", "1000").wait_ready()
    try:
        c = s.connect()
        c.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        status, _, body, _ = read_response(c)
        assert (status, body) == (200, b"hello")
        assert closed_within(c, 4.0)
    finally:
        s.stop()


def test_stalled_head_is_closed_without_response():
    s = Server("wsgi_app:app", "--request-timeout", "1000").wait_ready()
    try:
        c = s.connect()
        c.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n")
        assert closed_within(c, 4.0)
    finally:
        s.stop()


def test_slow_application_outlasting_request_timeout_still_answers():
    s = Server("wsgi_app:app", "--request-timeout", "1000").wait_ready()
    try:
        assert get(s.port, "/slow?s=2.5") == (200, b"slow done")
    finally:
        s.stop()


# ---- draining a single worker

def test_request_in_flight_completes_on_sigterm():
    s = Server("wsgi_app:app").wait_ready()
    result = {}
    t = threading.Thread(target=lambda: result.update(r=get(s.port, "/slow?s=1.5")))
    t.start()
    time.sleep(0.5)
    s.signal(signal.SIGTERM)
    t.join(10)
    assert result["r"] == (200, b"slow done")
    assert s.wait_exit() == 0
    assert "worker draining" in s.log


def test_drain_deadline_closes_stalled_requests_and_exits():
    s = Server("wsgi_app:app", "--graceful-timeout", "1000").wait_ready()
    c = s.connect()
    # A body that never completes keeps the request in flight.
    c.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789")
    time.sleep(0.3)
    s.signal(signal.SIGTERM)
    assert s.wait_exit(timeout=10) == 0
    assert re.search(r"graceful shutdown deadline reached with 1 connections still in flight; closing them", s.log)
    c.close()


def test_draining_worker_stops_accepting():
    s = Server("wsgi_app:app").wait_ready()
    result = {}
    t = threading.Thread(target=lambda: result.update(r=get(s.port, "/slow?s=2")))
    t.start()
    time.sleep(0.5)
    s.signal(signal.SIGTERM)
    s.wait_for("worker draining")
    time.sleep(0.3)  # the line is written just before the listener closes
    with pytest.raises(OSError):
        c = socket.create_connection(("127.0.0.1", s.port), timeout=2)
        c.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        read_response(c, timeout=3)
    t.join(10)
    assert result["r"][0] == 200
    assert s.wait_exit() == 0


def test_watchdog_ends_a_stuck_drain_with_status_1():
    s = Server("wsgi_app:app", "--graceful-timeout", "0").wait_ready()
    t = threading.Thread(target=lambda: get(s.port, "/slow?s=30", timeout=30), daemon=True)
    t.start()
    time.sleep(0.5)
    s.signal(signal.SIGTERM)
    assert s.wait_exit(timeout=20) == 1
    assert "[error] shutdown exceeded its deadline; exiting immediately" in s.log


# ---- supervisor

def test_workers_start_and_a_killed_child_is_replaced():
    s = Server("pid_app:app", "--workers", "3").wait_ready(3)
    try:
        assert s.count(r"ambertail starting with 3 workers") == 1
        pids = ready_pids(s)
        assert len(set(pids)) == 3
        victim = pids[0]
        os.kill(victim, signal.SIGKILL)
        s.wait_for(rf"worker {victim} exited; restarting")
        s.wait_ready(4)
        for _ in range(10):
            assert get(s.port)[0] == 200
    finally:
        assert s.stop() == 0
    assert "ambertail stopped" in s.log


def test_sighup_replaces_every_child_without_restart_warnings():
    s = Server("pid_app:app", "--workers", "2").wait_ready(2)
    try:
        first = set(ready_pids(s))
        s.signal(signal.SIGHUP)
        s.wait_for("SIGHUP: restarting workers")
        s.wait_ready(4)
        later = set(ready_pids(s)) - first
        assert len(later) == 2
        assert s.count("exited; restarting") == 0
        assert get(s.port)[0] == 200
    finally:
        s.stop()


def test_stuck_child_is_killed_after_the_grace_period():
    s = Server("pid_app:app", "--workers", "2", "--graceful-timeout", "500").wait_ready(2)
    t = threading.Thread(target=lambda: get(s.port, "/slow?s=30", timeout=30), daemon=True)
    t.start()
    time.sleep(0.5)
    s.signal(signal.SIGTERM)
    assert s.wait_exit(timeout=15) == 0
    assert "workers did not exit within the shutdown grace period; killing" in s.log
    assert "ambertail stopped" in s.log


@pytest.mark.parametrize("workers", ["1", "2"])
def test_port_in_use_fails_start_up(workers):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    try:
        s = Server("wsgi_app:app", "--workers", workers, port=blocker.getsockname()[1])
        assert s.wait_exit() == 1
        assert "cannot listen: Address already in use" in s.log
        assert s.count("worker ready") == 0
    finally:
        blocker.close()


def test_unix_socket_shared_by_workers_is_removed_on_exit():
    path = os.path.join(tempfile.mkdtemp(prefix="at-unix-"), "s.sock")
    s = Server("pid_app:app", "--workers", "2", unix=path).wait_ready(2)
    seen = set()
    for _ in range(20):
        c = s.connect()
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        status, _, body, _ = read_response(c)
        assert status == 200
        seen.add(int(body))
        c.close()
    assert seen  # served through the inherited socket
    assert s.stop() == 0
    assert not os.path.exists(path)


# ---- mends

def test_sigterm_while_children_boot_is_not_lost():
    s = Server("slow_boot:app", "--workers", "2", "--graceful-timeout", "30000")
    s.wait_for("ambertail starting with 2 workers")
    time.sleep(0.3)  # the children are importing the application now
    s.signal(signal.SIGTERM)
    # Without the children's own signal pipe the TERM is lost and the supervisor
    # would wait 32 s before killing them.
    assert s.wait_exit(timeout=15) == 0
    assert "did not exit within the shutdown grace period" not in s.log


def test_failing_children_are_restarted_with_back_off():
    s = Server("broken_import:app", "--workers", "2")
    try:
        s.wait_for("exited; restarting", count=2)
        time.sleep(3)
        # 100 ms doubling: about five restarts per index in three seconds.
        assert s.count("exited; restarting") < 20
    finally:
        assert s.stop() == 0


def test_no_request_fails_across_sighup():
    s = Server("pid_app:app", "--workers", "2").wait_ready(2)
    failures, done = [], 0
    try:
        deadline = time.monotonic() + 6
        hup_at = time.monotonic() + 2
        hupped = False
        while time.monotonic() < deadline:
            if not hupped and time.monotonic() >= hup_at:
                s.signal(signal.SIGHUP)
                hupped = True
            try:
                status, _ = get(s.port, timeout=5)
                if status != 200:
                    failures.append(status)
            except OSError as e:
                failures.append(repr(e))
            done += 1
        s.wait_ready(4)
    finally:
        s.stop()
    assert done > 50
    assert failures == []


def test_tls_options_are_refused_until_tls_is_served(tmp_path):
    s = Server("wsgi_app:app", "--tls-cert", str(tmp_path / "c.pem"), "--tls-key", str(tmp_path / "k.pem"))
    assert s.wait_exit() == 1
    assert "TLS is not served by this version yet" in s.log
    assert s.count("worker ready") == 0
