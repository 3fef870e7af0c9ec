"""The ASGI lifespan protocol, and the process runtime (several workers,
rolling restarts, draining) with an ASGI application."""
import json
import signal
import subprocess
import time

import pytest

import wsgi_client
from asgi_client import noted, notes
from server import Responses, Server
from test_runtime import get, get_in_background, logged, ready_pids, restart_two_workers


def notes_env(tmp_path, lifespan="ok"):
    log = tmp_path / "notes"
    return log, {"AT_TEST_NOTES": str(log), "AT_TEST_LIFESPAN": lifespan}


def state_of(port):
    status, body = get(port, "/state")
    assert status == 200
    return json.loads(body)


def test_startup_state_reaches_each_request_as_a_copy(serve, tmp_path):
    log, env = notes_env(tmp_path)
    s = serve("asgi_app:app", env=env)
    assert notes(log) == [f"startup {s.proc.pid}"]
    expected = {"has_state": True, "state": {"db": "connected", "worker": s.proc.pid}}
    # The first request changes its state; the next one does not see it.
    assert state_of(s.port) == expected
    assert state_of(s.port) == expected
    assert s.stop() == 0
    assert notes(log)[-1] == f"lifespan.shutdown {s.proc.pid}"


def test_startup_failure_stops_the_worker(tmp_path):
    log, env = notes_env(tmp_path, "fail")
    s = Server("asgi_app:app", env=env)
    assert s.wait_exit() == 1
    assert logged(s, "error", "lifespan startup failed: db down") == [s.proc.pid]
    assert s.count("worker ready") == 0
    assert notes(log) == [f"startup {s.proc.pid}"]


def test_application_without_lifespan_support_starts(serve, tmp_path):
    log, env = notes_env(tmp_path, "raise")
    s = serve("asgi_app:app", env=env)
    assert get(s.port, "/hello") == (200, b"hello")
    assert s.count(r"^\[(error|warn)") == 0
    assert s.stop() == 0


def test_no_lifespan_sends_nothing_and_scopes_have_no_state(serve, tmp_path):
    log, env = notes_env(tmp_path)
    s = serve("asgi_app:app", "--no-lifespan", env=env)
    assert state_of(s.port) == {"has_state": False, "state": None}
    assert s.stop() == 0
    assert notes(log) == []


def test_shutdown_runs_after_the_request_in_flight(serve, tmp_path):
    log, env = notes_env(tmp_path)
    s = serve("asgi_app:app", env=env)
    t, result = get_in_background(s.port, "/slow?s=1", settle=0)
    noted(log, "slow begins")
    s.signal(signal.SIGTERM)
    t.join(15)
    assert result["r"][0] == 200
    assert s.wait_exit() == 0
    pid = s.proc.pid
    assert notes(log) == [f"startup {pid}", f"slow begins {pid}", "slow done /slow", f"lifespan.shutdown {pid}"]


@pytest.mark.parametrize("workers", [1, 2])
def test_stuck_request_and_endless_task_still_get_the_shutdown(tmp_path, workers):
    log, env = notes_env(tmp_path)
    s = Server("asgi_app:app", "--workers", str(workers), "--graceful-timeout", "3000", env=env).wait_ready(workers)
    c = s.connect()
    try:
        pids = ready_pids(s)
        # One connection, so one worker has both: a task that never ends and a
        # request that outlasts the drain.
        c.sendall(wsgi_client.get("/forever"))
        assert Responses(c).next()[2] == b"spinning"
        c.sendall(wsgi_client.get("/slow?s=60"))
        stuck = int(noted(log, "slow begins")[-1].split()[-1])
        began = time.monotonic()
        s.signal(signal.SIGTERM)
        # The graceful time-out, plus 2 s for the rest of the shutdown.
        try:
            status = s.wait_exit(timeout=5.0)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - began
    finally:
        c.close()
        s.stop()
    lines = notes(log)
    assert sorted(line for line in lines if line.startswith("lifespan.shutdown")) == \
        sorted(f"lifespan.shutdown {pid}" for pid in pids)
    # The endless task is cancelled before its worker's lifespan shutdown.
    assert lines.index(f"forever cancelled {stuck}") < lines.index(f"lifespan.shutdown {stuck}")
    assert status == 0, f"still running {took:.1f} s after SIGTERM"


# ---- several workers

def test_two_workers_each_run_the_lifespan_and_drain_on_sigterm(tmp_path):
    log, env = notes_env(tmp_path)
    s = Server("asgi_app:app", "--workers", "2", env=env).wait_ready(2)
    try:
        workers = sorted(ready_pids(s))
        assert sorted(notes(log)) == sorted(f"startup {pid}" for pid in workers)
        served = {int(get(s.port, "/pid")[1]) for _ in range(20)}
        assert served <= set(workers)
        t, result = get_in_background(s.port, "/slow?s=1", settle=0)
        noted(log, "slow begins")
        s.signal(signal.SIGTERM)
        t.join(15)
        assert result["r"][0] == 200 and json.loads(result["r"][1])["pid"] in workers
    finally:
        assert s.stop() == 0
    assert sorted(line for line in notes(log) if "shutdown" in line) == \
        sorted(f"lifespan.shutdown {pid}" for pid in workers)


def test_sighup_restarts_asgi_workers_one_generation_after_the_other(tmp_path):
    log, env = notes_env(tmp_path)
    s = Server("asgi_app:app", "--workers", "2", env=env).wait_ready(2)
    try:
        first = set(ready_pids(s))
        t, result = get_in_background(s.port, "/slow?s=1.5", settle=0)
        noted(log, "slow begins")
        later = restart_two_workers(s, first)
        t.join(10)
        # The request in flight finished on its old worker.
        assert result["r"][0] == 200 and json.loads(result["r"][1])["pid"] in first
        assert int(get(s.port, "/pid")[1]) in later
        # The old generation shut its lifespan down; the new one started its own.
        lines = noted(log, "lifespan.shutdown", 2)
        assert {line for line in lines if line.startswith("lifespan.shutdown")} == \
            {f"lifespan.shutdown {pid}" for pid in first}
        assert {line for line in lines if line.startswith("startup")} == \
            {f"startup {pid}" for pid in first | later}
        assert s.count("exited; restarting") == 0
    finally:
        assert s.stop() == 0
