"""Process runtime: time-outs, draining, the supervisor and its restarts."""
import http.client
import json
import os
import re
import signal
import socket
import tempfile
import threading
import time

import pytest

from server import Server, children_of, closed_within, free_port, read_response


def get_ignoring_errors(port, path, timeout):
    """A request whose connection the test expects to be cut."""
    try:
        get(port, path, timeout)
    except OSError:
        pass


def get(port, path="/", timeout=10.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def get_in_background(port, path, settle=0.4):
    """Starts a GET on a thread of its own and gives it `settle` seconds to
    reach the server; returns the thread and a dict whose "r" receives
    (status, body)."""
    result = {}
    t = threading.Thread(target=lambda: result.update(r=get(port, path)))
    t.start()
    time.sleep(settle)
    return t, result


def get_noting_failure(port, failures):
    """One GET; an error status or a socket error is appended to `failures`."""
    try:
        status, _ = get(port, timeout=5)
        if status != 200:
            failures.append(status)
    except OSError as e:
        failures.append(repr(e))


def ready_pids(server):
    return [int(re.search(r"pid=(\d+)", line).group(1)) for line in server.wait_for("worker ready", 1)]


TAGS = {"info": "[info]  ", "warn": "[warn]  ", "error": "[error] "}


def logged(server, level, text, count=1, timeout=15.0):
    """Waits for `count` log lines that are exactly `text` at `level`; returns their pids."""
    pattern = "^" + re.escape(TAGS[level]) + r"pid=(\d+) " + re.escape(text) + "$"
    return [int(re.match(pattern, line).group(1)) for line in server.wait_for(pattern, count, timeout)]


def settles_at(pid, n, timeout=15.0):
    """True once `pid` has exactly `n` children (bounded wait)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(children_of(pid)) == n:
            return True
        time.sleep(0.1)
    return False


def alive(pid):
    """True while `pid` runs; a zombie nobody reaped yet has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def all_ended(pids, timeout=20.0):
    """True once none of `pids` runs (bounded wait)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(alive(pid) for pid in pids):
            return True
        time.sleep(0.1)
    return False


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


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


# Which clock applies depends on the connection's state: an empty head buffer
# idles under --keep-alive, a started head or body stalls under
# --request-timeout. Each setting is far longer than the wait in one of the
# two runs, so a rule applied to the wrong state shows as an open or closed
# connection.
TIMEOUT_CASES = [
    ("new connection", b"", "keep-alive"),
    ("half a head", b"GET /hello HTTP/1.1\r\nHost: x\r\n", "request"),
    ("half a body", b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", "request"),
    ("half a chunked body", b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
     "request"),
]


@pytest.mark.parametrize("short", ["keep-alive", "request"])
def test_timeouts_follow_the_connection_state(short):
    args = ["--keep-alive", "1000" if short == "keep-alive" else "60000",
            "--request-timeout", "1000" if short == "request" else "60000"]
    s = Server("wsgi_app:app", *args).wait_ready()
    try:
        socks = []
        for name, sent, clock in TIMEOUT_CASES:
            c = s.connect()
            if sent:
                c.sendall(sent)
            socks.append((name, clock, c))
        for name, clock, c in socks:
            if clock == short:
                assert closed_within(c, 5.0), name
        # The others had the same time to expire under the wrong rule.
        for name, clock, c in socks:
            if clock != short:
                assert not closed_within(c, 0.2), name
            c.close()
    finally:
        s.stop()


# ---- draining a single worker

def test_request_in_flight_completes_on_sigterm():
    s = Server("wsgi_app:app").wait_ready()
    t, result = get_in_background(s.port, "/slow?s=1.5", settle=0.5)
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
    logged(s, "warn", "graceful shutdown deadline reached with 1 connections still in flight; closing them")
    # The request arrived but never reached the application: it is told so.
    status, headers, _, _ = read_response(c)
    assert (status, headers["connection"]) == (503, "close")
    c.close()


def test_connection_accepted_before_the_signal_is_served():
    # The client connected but its request had not arrived when the drain
    # began; closing it as idle would fail a request sent in good faith.
    s = Server("wsgi_app:app").wait_ready()
    c = s.connect()
    time.sleep(0.3)  # accepted by the worker by now
    s.signal(signal.SIGTERM)
    logged(s, "info", "worker draining")
    c.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    status, headers, body, _ = read_response(c)
    assert (status, body, headers["connection"]) == (200, b"hello", "close")
    assert s.wait_exit() == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGQUIT], ids=["SIGINT", "SIGQUIT"])
@pytest.mark.parametrize("workers", [1, 2])
def test_interrupt_and_quit_stop_like_sigterm(sig, workers):
    s = Server("pid_app:app", "--workers", str(workers)).wait_ready(workers)
    t, result = get_in_background(s.port, "/slow?s=1")
    s.signal(sig)
    t.join(10)
    assert result["r"][0] == 200
    assert s.wait_exit() == 0
    assert len(logged(s, "info", "worker draining", workers)) == workers
    if workers > 1:
        assert logged(s, "info", "shutting down; signalling workers") == [s.proc.pid]
        assert logged(s, "info", "ambertail stopped") == [s.proc.pid]


def test_draining_worker_stops_accepting():
    s = Server("wsgi_app:app").wait_ready()
    t, result = get_in_background(s.port, "/slow?s=2", settle=0.5)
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
    t = threading.Thread(target=get_ignoring_errors, args=(s.port, "/slow?s=30", 30), daemon=True)
    t.start()
    time.sleep(0.5)
    s.signal(signal.SIGTERM)
    assert s.wait_exit(timeout=20) == 1
    assert "[error] shutdown exceeded its deadline; exiting immediately" in s.log


# ---- supervisor

def test_workers_start_and_a_killed_child_is_replaced():
    s = Server("pid_app:app", "--workers", "3").wait_ready(3)
    try:
        supervisor = s.proc.pid
        assert logged(s, "info", "ambertail starting with 3 workers") == [supervisor]
        pids = logged(s, "info", f"worker ready (WSGI) on 127.0.0.1:{s.port}", 3)
        assert len(set(pids)) == 3 and supervisor not in pids
        victim = pids[0]
        os.kill(victim, signal.SIGKILL)
        assert logged(s, "warn", f"worker {victim} exited; restarting") == [supervisor]
        s.wait_ready(4)
        for _ in range(10):
            assert get(s.port)[0] == 200
        assert settles_at(supervisor, 3)
    finally:
        assert s.stop() == 0
    assert logged(s, "info", "shutting down; signalling workers") == [supervisor]
    assert logged(s, "info", "ambertail stopped") == [supervisor]


def test_workers_drain_and_exit_when_the_supervisor_is_killed():
    s = Server("pid_app:app", "--workers", "2").wait_ready(2)
    workers = children_of(s.proc.pid)
    try:
        assert len(workers) == 2
        # The workers drain rather than die: a request in flight completes.
        t, result = get_in_background(s.port, "/slow?s=1.5")
        s.proc.kill()
        s.wait_exit()
        t.join(10)
        assert result["r"][0] == 200 and int(result["r"][1]) in workers
        assert all_ended(workers)
        assert sorted(logged(s, "info", "worker draining", 2)) == workers
        # The port is free again: a new server takes it and serves alone.
        new = Server("pid_app:app", "--workers", "2", port=s.port).wait_ready(2)
        try:
            fresh = children_of(new.proc.pid)
            for _ in range(10):
                assert int(get(new.port)[1]) in fresh
        finally:
            assert new.stop() == 0
    finally:
        kill_all(workers)


def restart_two_workers(server, first):
    """SIGHUP to a supervisor of two workers whose pids are `first`: waits
    until two new workers are ready and the old ones are gone; returns the
    new pids."""
    server.signal(signal.SIGHUP)
    assert logged(server, "info", "SIGHUP: restarting workers") == [server.proc.pid]
    server.wait_ready(4)
    later = set(ready_pids(server)) - first
    assert len(later) == 2
    assert settles_at(server.proc.pid, 2)
    assert set(children_of(server.proc.pid)) == later
    return later


def test_sighup_replaces_every_child_without_restart_warnings():
    s = Server("pid_app:app", "--workers", "2").wait_ready(2)
    try:
        first = set(ready_pids(s))
        # A request in flight on an old child finishes there.
        t, result = get_in_background(s.port, "/slow?s=1.5")
        later = restart_two_workers(s, first)
        t.join(10)
        assert result["r"][0] == 200 and int(result["r"][1]) in first
        assert s.count("exited; restarting") == 0
        assert int(get(s.port)[1]) in later
    finally:
        assert s.stop() == 0


def test_stuck_child_is_killed_after_the_grace_period():
    s = Server("pid_app:app", "--workers", "2", "--graceful-timeout", "500").wait_ready(2)
    t = threading.Thread(target=get_ignoring_errors, args=(s.port, "/slow?s=30", 30), daemon=True)
    t.start()
    time.sleep(0.5)
    s.signal(signal.SIGTERM)
    assert s.wait_exit(timeout=15) == 0
    supervisor = [s.proc.pid]
    assert logged(s, "info", "shutting down; signalling workers") == supervisor
    assert logged(s, "warn", "workers did not exit within the shutdown grace period; killing") == supervisor
    assert logged(s, "info", "ambertail stopped") == supervisor


@pytest.mark.parametrize("workers", ["1", "2"])
def test_port_in_use_fails_start_up(workers):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    try:
        s = Server("wsgi_app:app", "--workers", workers, port=blocker.getsockname()[1])
        assert s.wait_exit() == 1
        assert logged(s, "error", "cannot listen: Address already in use") == [s.proc.pid]
        # Refused before any child was forked.
        assert s.count("ambertail starting") == 0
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


@pytest.mark.parametrize("workers", ["1", "2"])
def test_stale_unix_socket_file_is_replaced(workers):
    path = os.path.join(tempfile.mkdtemp(prefix="at-unix-"), "s.sock")
    # What a crashed server leaves behind: a socket file nobody listens on.
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(path)
    stale.close()
    s = Server("pid_app:app", "--workers", workers, unix=path).wait_ready(int(workers))
    c = s.connect()
    c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert read_response(c)[0] == 200
    c.close()
    assert s.stop() == 0
    assert not os.path.exists(path)


@pytest.mark.parametrize("listen", ["tcp", "unix"])
def test_single_worker_that_cannot_start_exits_1(listen):
    unix = os.path.join(tempfile.mkdtemp(prefix="at-unix-"), "s.sock") if listen == "unix" else None
    s = Server("broken_import:app", unix=unix)
    assert s.wait_exit() == 1
    assert s.count("worker ready") == 0
    if unix:
        assert not os.path.exists(unix)


def test_reload_with_one_worker_runs_a_supervisor_and_one_child():
    s = Server("pid_app:app", "--reload").wait_ready()
    try:
        supervisor = s.proc.pid
        assert logged(s, "info", "ambertail starting with 1 workers") == [supervisor]
        child = ready_pids(s)[0]
        assert child != supervisor
        assert children_of(supervisor) == [child]
        assert int(get(s.port)[1]) == child
        # The supervisor still replaces its child on SIGHUP.
        s.signal(signal.SIGHUP)
        s.wait_ready(2)
        assert settles_at(supervisor, 1)
        assert int(get(s.port)[1]) not in (child, supervisor)
    finally:
        assert s.stop() == 0
    assert logged(s, "info", "ambertail stopped") == [supervisor]


def test_second_sighup_during_a_restart_settles_at_one_child_per_index():
    s = Server("slow_boot:app", "--workers", "2").wait_ready(2, timeout=30)
    try:
        s.signal(signal.SIGHUP)
        time.sleep(0.5)  # the first replacements are still importing
        s.signal(signal.SIGHUP)
        assert len(logged(s, "info", "SIGHUP: restarting workers", 2)) == 2
        s.wait_ready(6, timeout=30)
        assert settles_at(s.proc.pid, 2)
        last = set(ready_pids(s)[-2:])
        assert set(children_of(s.proc.pid)) == last
        for _ in range(4):
            assert get(s.port) == (200, b"ok")
        assert s.count("exited; restarting") == 0
    finally:
        assert s.stop() == 0


def test_sigterm_during_a_rolling_restart_stops_every_child(tmp_path):
    # Old children are asked to drain only once their replacements are ready.
    # Here the replacements never get ready, and a shutdown must still reach
    # the old children: with this grace period a forgotten one would only end
    # by the kill 32 s later.
    flag = tmp_path / "broken"
    s = Server("pid_app:app", "--workers", "2", "--graceful-timeout", "30000",
               env={"AT_TEST_BREAK_IMPORT": str(flag)}).wait_ready(2)
    supervisor = s.proc.pid
    old = children_of(supervisor)
    flag.write_text("")
    s.signal(signal.SIGHUP)
    s.wait_for("exited; restarting", count=2)
    s.signal(signal.SIGTERM)
    assert s.wait_exit(timeout=20) == 0
    assert s.count("did not exit within the shutdown grace period") == 0
    assert len(logged(s, "info", "worker draining", 2)) == 2
    assert logged(s, "info", "ambertail stopped") == [supervisor]
    assert len(old) == 2 and not [pid for pid in old if alive(pid)]


def test_replacement_failing_during_a_restart_leaves_the_old_child_serving(tmp_path):
    flag = tmp_path / "broken"
    s = Server("pid_app:app", "--workers", "2", env={"AT_TEST_BREAK_IMPORT": str(flag)}).wait_ready(2)
    try:
        supervisor = s.proc.pid
        old = set(ready_pids(s))
        flag.write_text("")
        s.signal(signal.SIGHUP)
        # Replacements fail to import and are restarted; the old children
        # keep the port served meanwhile.
        s.wait_for("exited; restarting", count=4)
        for _ in range(10):
            status, body = get(s.port)
            assert status == 200 and int(body) in old
        assert s.count("worker draining") == 0
        flag.unlink()
        s.wait_ready(4, timeout=30)
        assert len(logged(s, "info", "worker draining", 2)) == 2
        new = set(ready_pids(s)) - old
        assert len(new) == 2
        assert settles_at(supervisor, 2)
        assert set(children_of(supervisor)) == new
        assert int(get(s.port)[1]) in new
    finally:
        assert s.stop() == 0


def test_low_descriptor_limit_is_reported_and_serving_goes_on():
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    s = Server("wsgi_app:app", "--max-connections", "1000", preexec=limit).wait_ready()
    try:
        logged(s, "warn", "file descriptor limit 256 is below max-connections; "
                          "lower --max-connections or raise ulimit -n")
        assert get(s.port, "/hello") == (200, b"hello")
    finally:
        assert s.stop() == 0


# ---- mends

@pytest.mark.parametrize("moment", ["while forking", "while importing"])
def test_sigterm_while_children_boot_is_not_lost(moment):
    # Right after the start line the supervisor is still forking: a child not
    # yet running its own code must get the TERM later, not lose it. A little
    # later the children are importing the application.
    s = Server("slow_boot:app", "--workers", "8", "--graceful-timeout", "30000")
    try:
        s.wait_for("ambertail starting with 8 workers")
        if moment == "while importing":
            time.sleep(0.3)
        s.signal(signal.SIGTERM)
        # A lost TERM leaves a child serving until the kill 32 s later.
        assert s.wait_exit(timeout=20) == 0
        assert s.count("did not exit within the shutdown grace period") == 0
        assert len(logged(s, "info", "worker draining", 8)) == 8
    finally:
        s.stop(timeout=1)


@pytest.mark.parametrize("listen", ["tcp", "unix"])
@pytest.mark.parametrize("args,workers", [(["--workers", "2"], 2), (["--reload"], 1)], ids=["2 workers", "reload"])
def test_workers_that_never_start_stop_the_supervisor_with_status_1(args, workers, listen):
    unix = os.path.join(tempfile.mkdtemp(prefix="at-unix-"), "s.sock") if listen == "unix" else None
    s = Server("broken_import:app", *args, unix=unix)
    assert s.wait_exit(timeout=30) == 1
    attempts = 2 * workers
    assert logged(s, "error", f"workers keep failing to start; stopping after {attempts} failed start-ups") \
        == [s.proc.pid]
    # Every failure but the last one was restarted.
    assert s.count("exited; restarting") == attempts - 1
    assert s.count("worker ready") == 0
    if unix:
        assert not os.path.exists(unix)


def test_failing_restarts_after_a_ready_worker_back_off_and_keep_serving(tmp_path):
    # Once a worker has served, failing start-ups are not taken for a server
    # that can never start: the index is retried with a growing delay.
    flag = tmp_path / "broken"
    s = Server("pid_app:app", "--workers", "2", env={"AT_TEST_BREAK_IMPORT": str(flag)}).wait_ready(2)
    try:
        victim, survivor = ready_pids(s)
        flag.write_text("")
        os.kill(victim, signal.SIGKILL)
        s.wait_for("exited; restarting", count=6, timeout=20)
        # 100 ms doubling: about five restarts of the index in three seconds.
        time.sleep(3)
        assert s.count("exited; restarting") < 20
        assert s.count("workers keep failing to start") == 0
        assert get(s.port) == (200, str(survivor).encode())
        flag.unlink()
        s.wait_ready(3, timeout=30)
        assert settles_at(s.proc.pid, 2)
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
            get_noting_failure(s.port, failures)
            done += 1
        s.wait_ready(4)
    finally:
        s.stop()
    assert done > 50
    assert failures == []


def test_no_new_connection_fails_across_repeated_sighups_under_concurrent_load():
    # Every worker accepts from the one listener the supervisor opened: a
    # retiring worker leaves what is queued to its successors.
    s = Server("pid_app:app", "--workers", "2").wait_ready(2)
    failures, done, stop = [], [0], threading.Event()

    def client():
        while not stop.is_set():
            get_noting_failure(s.port, failures)
            done[0] += 1

    clients = [threading.Thread(target=client) for _ in range(4)]
    try:
        for t in clients:
            t.start()
        for n in range(3):
            time.sleep(1)
            s.signal(signal.SIGHUP)
            s.wait_ready(4 + 2 * n, timeout=30)
        time.sleep(1)
    finally:
        stop.set()
        for t in clients:
            t.join(10)
        s.stop()
    assert done[0] > 100
    assert failures == []


def test_a_busy_worker_does_not_hold_up_quick_requests():
    # Connections wait in the shared listener for whichever worker polls it:
    # while one worker runs a slow request, the other takes every new one.
    s = Server("pid_app:app", "--workers", "2").wait_ready(2)
    try:
        workers = set(ready_pids(s))
        t, slow = get_in_background(s.port, "/slow?s=3", settle=0.5)
        quick = [get(s.port) for _ in range(20)]
        assert t.is_alive(), "the quick requests waited for the slow one"
        t.join(10)
        busy = int(slow["r"][1])
        assert busy in workers
        assert {(status, int(body)) for status, body in quick} == {(200, (workers - {busy}).pop())}
    finally:
        assert s.stop() == 0


def test_shutdown_serves_what_is_queued_and_then_refuses_new_connections():
    # One worker is inside a slow request when the shutdown begins, so it has
    # not taken in the listener's queue yet: a client that connects meanwhile
    # is served by it afterwards (with a close), never reset. Once every
    # worker has taken in the queue, new clients are refused at once.
    s = Server("pid_app:app", "--workers", "2").wait_ready(2)
    t, result = get_in_background(s.port, "/slow?s=2")
    s.signal(signal.SIGTERM)
    logged(s, "info", "shutting down; signalling workers")
    time.sleep(0.3)
    late = []
    late_thread = threading.Thread(target=lambda: get_noting_failure(s.port, late))
    late_thread.start()
    t.join(10)
    late_thread.join(10)
    assert result["r"][0] == 200
    assert late == []
    refused = False
    deadline = time.monotonic() + 5
    while not refused and time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", s.port), timeout=1).close()
            time.sleep(0.05)
        except ConnectionRefusedError:
            refused = True
    assert refused or s.proc.poll() is not None
    assert s.wait_exit() == 0

def test_options_in_effect_are_not_announced_as_missing(serve):
    s = serve("wsgi_app:app", "--wsgi-threads", "4", "--access-log", "--metrics-port", str(free_port()))
    assert s.count("is not available in this version yet") == 0


# A pool of application threads makes the application thread-shared;
# several worker processes make it process-shared.
@pytest.mark.parametrize("args,workers,multithread,multiprocess", [
    ([], 1, False, False),
    (["--wsgi-threads", "4"], 1, True, False),
    (["--wsgi-threads", "4", "--workers", "2"], 2, True, True),
])
def test_environ_says_how_the_application_is_shared(serve, args, workers, multithread, multiprocess):
    s = serve("wsgi_app:app", *args, workers=workers)
    status, body = get(s.port, "/environ")
    assert status == 200
    e = json.loads(body)
    assert (e["wsgi.multithread"], e["wsgi.multiprocess"]) == (multithread, multiprocess)
    assert s.count("with 4 application threads") == (workers if multithread else 0)
