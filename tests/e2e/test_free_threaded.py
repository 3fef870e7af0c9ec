"""Worker threads of one process on a free-threaded interpreter: listeners,
parallel Python, the lifespan scopes, draining, and traffic from many threads
checked byte for byte. Skipped unless the binary under test embeds a
free-threaded CPython (scripts/build ft)."""
import concurrent.futures
import hashlib
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import time

import pytest

from server import children_of, read_response

APPS = ["ft_app:wsgi", "ft_app:asgi"]


@pytest.fixture(scope="module", autouse=True)
def free_threaded_binary(binary):
    version = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=20).stdout
    if "free-threaded" not in version:
        pytest.skip("the binary embeds a CPython with the GIL")


def listening_sockets(pid, port):
    """Listening TCP sockets on `port` that process `pid` holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port and inode in inodes:
                    found += 1
    return found


def request(sock, method, path, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: t\r\nContent-Length: {len(body)}\r\n\r\n".encode()
    sock.sendall(head + body)
    status, _, payload, _ = read_response(sock, timeout=30)
    return status, payload


def get(s, path):
    with s.connect(timeout=30) as sock:
        return request(sock, "GET", path)


def expected_blob(kib):
    piece = bytes(range(256)) * 4
    return b"".join(bytes((b + i) % 256 for b in piece) for i in range(kib))


@pytest.mark.parametrize("app", APPS)
def test_workers_are_threads_of_one_process_each_with_a_listener(serve, app):
    s = serve(app, "--free-threaded", "--workers", "4")
    assert s.count(r"worker ready \((WSGI|ASGI)\) on 127\.0\.0\.1:\d+ with 4 free-threaded workers") == 1
    assert children_of(s.proc.pid) == []
    assert listening_sockets(s.proc.pid, s.port) == 4
    # New connections are spread over the threads by the kernel.
    threads = {get(s, "/thread")[1] for _ in range(40)}
    assert len(threads) >= 2


@pytest.mark.parametrize("app", APPS)
def test_cpu_bound_requests_run_in_parallel(serve, app):
    s = serve(app, "--free-threaded", "--workers", "4")
    get(s, "/cpu?ms=50")  # warm up
    started = time.monotonic()
    assert get(s, "/cpu?ms=600")[0] == 200
    alone = time.monotonic() - started
    # Two requests that landed on different threads finish in about the time
    # of one; a GIL would make them take twice as long.
    best = None
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for _ in range(8):
            started = time.monotonic()
            results = list(pool.map(lambda _: get(s, "/cpu?ms=600"), range(2)))
            took = time.monotonic() - started
            if results[0][1] != results[1][1]:
                best = took if best is None else min(best, took)
            if best is not None and best < 1.5 * alone:
                break
    assert best is not None, "no two requests were served by different threads"
    assert best < 1.5 * alone, (best, alone)


@pytest.mark.parametrize("scope,expected", [(None, 3), ("process", 1)])
def test_lifespan_runs_per_thread_or_once(serve, tmp_path, scope, expected):
    notes = tmp_path / "notes"
    args = ["--free-threaded", "--workers", "3"] + (["--lifespan-scope", scope] if scope else [])
    s = serve("ft_app:asgi", *args, env={"AT_TEST_NOTES": str(notes)})
    assert get(s, "/hello") == (200, b"hello")
    assert notes.read_text().split() == ["startup"] * expected
    s.signal(signal.SIGTERM)
    assert s.wait_exit() == 0
    assert notes.read_text().split() == ["startup"] * expected + ["shutdown"] * expected
    assert s.count("worker threads stopped") == 1


@pytest.mark.parametrize("app", APPS)
def test_sigterm_lets_requests_in_flight_finish_and_exits_zero(serve, app):
    s = serve(app, "--free-threaded", "--workers", "2")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        slow = pool.submit(get, s, "/cpu?ms=1500")
        time.sleep(0.5)
        s.signal(signal.SIGTERM)
        assert slow.result(timeout=20)[0] == 200
    assert s.wait_exit() == 0
    assert s.count("shutting down; draining workers") == 1
    assert s.count("worker threads stopped") == 1


def test_a_start_up_that_hangs_is_stopped_by_sigterm_within_the_grace_period(tmp_path):
    from server import Server
    s = Server("ft_app:asgi", "--free-threaded", "--workers", "2", "--graceful-timeout", "500",
               env={"AT_TEST_HANG_STARTUP": "1", "AT_TEST_NOTES": str(tmp_path / "notes")})
    try:
        deadline = time.monotonic() + 20
        while not (tmp_path / "notes").exists():
            assert time.monotonic() < deadline and s.proc.poll() is None, s.log
            time.sleep(0.05)
        s.signal(signal.SIGTERM)
        # The threads never become ready; after the grace period and its
        # slack the process ends without waiting for them.
        assert s.wait_exit(timeout=15) != 0
        assert s.count("shutting down; draining workers") == 1
        assert s.count("worker threads did not drain within the grace period") == 1
        assert s.count("worker ready") == 0
    finally:
        s.stop()


def client_round(s, seed, requests=12):
    """Keep-alive traffic of one client: uploads and downloads, each checked."""
    rng = random.Random(seed)
    with s.connect(timeout=30) as sock:
        for _ in range(requests):
            if rng.random() < 0.5:
                body = rng.randbytes(rng.randint(1, 512 << 10))
                status, payload = request(sock, "POST", "/echo", body)
                assert (status, payload) == (200, f"{hashlib.sha256(body).hexdigest()} {len(body)}".encode())
            else:
                kib = rng.randint(1, 512)
                status, payload = request(sock, "GET", f"/blob?kib={kib}")
                assert status == 200 and payload == expected_blob(kib)
    return requests


def abandon(s, seed):
    """A client that leaves in the middle of an upload or of a download."""
    rng = random.Random(seed)
    sock = s.connect(timeout=30)
    if rng.random() < 0.5:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 1000)
    else:
        sock.sendall(b"GET /blob?kib=4096 HTTP/1.1\r\nHost: t\r\n\r\n")
        sock.recv(1000)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@pytest.mark.parametrize("app", APPS)
def test_many_threads_serve_checked_traffic_with_disconnects_without_growing(serve, app):
    s = serve(app, "--free-threaded", "--workers", "8")
    sizes = []
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for round_ in range(3):
            jobs = [pool.submit(client_round, s, round_ * 100 + i) for i in range(8)]
            jobs += [pool.submit(abandon, s, round_ * 100 + 50 + i) for i in range(4)]
            for job in jobs:
                job.result(timeout=120)
            sizes.append(rss_kib(s.proc.pid))
    # The first round warms caches and buffers up; later rounds must not keep
    # adding to the process.
    assert sizes[2] - sizes[1] < 32 << 10, sizes
    assert get(s, "/hello") == (200, b"hello")
    s.signal(signal.SIGTERM)
    assert s.wait_exit() == 0


def test_reload_replaces_the_process_of_threads(serve, tmp_path):
    apps = pathlib.Path(__file__).resolve().parents[1] / "apps"
    for name in ("ft_app.py", "app_notes.py", "h2_app.py"):
        shutil.copy(apps / name, tmp_path / name)
    s = serve("ft_app:wsgi", "--free-threaded", "--workers", "2", "--reload", cwd=str(tmp_path))
    assert get(s, "/hello") == (200, b"hello")
    source = tmp_path / "ft_app.py"
    source.write_text(source.read_text().replace('return [b"hello"]', 'return [b"hello again"]'))
    # A whole second later, so the interpreter does not take the old bytecode.
    later = time.time() + 1
    os.utime(source, (later, later))
    deadline = time.monotonic() + 10
    while get(s, "/hello")[1] != b"hello again":
        assert time.monotonic() < deadline, s.log
        time.sleep(0.05)
    assert s.count("source change detected; restarting workers") == 1
    assert s.count(r"worker ready \(WSGI\) on .* with 2 free-threaded workers") == 2


def test_application_threads_that_overstay_the_grace_period_end_an_orderly_exit(serve):
    s = serve("stream_app:app", "--free-threaded", "--workers", "2", "--wsgi-threads", "2",
              "--graceful-timeout", "500")
    late = s.connect(timeout=30)
    late.sendall(b"GET /stop-late HTTP/1.1\r\nHost: t\r\n\r\n")
    time.sleep(0.5)
    s.signal(signal.SIGTERM)
    # The interpreter is not torn down under the sleeping thread; the
    # shutdown itself was orderly.
    assert s.wait_exit(timeout=15) == 0
    assert s.count("WSGI pool threads did not stop within the grace period") == 1
    assert s.count("worker threads did not drain within the grace period") == 0
    late.close()
