"""Shared fixtures of the end-to-end tests: they drive the real binary."""
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binary():
    """Path of the server binary: $AT_BINARY, or build/ambertail of this tree."""
    path = pathlib.Path(os.environ.get("AT_BINARY") or REPO / "build" / "ambertail")
    if not path.is_file():
        pytest.fail(f"server binary not found at {path}: build it or set AT_BINARY")
    return str(path)


@pytest.fixture
def serve():
    """Starts the binary on a free loopback port: serve(app, *args, workers=1,
    **kwargs) returns a server.Server once its "worker ready" lines are out
    (bounded wait); every server started is stopped when the test ends."""
    from server import Server

    started = []

    def start(app="wsgi_app:app", *args, workers=1, timeout=20.0, **kwargs):
        s = Server(app, *args, **kwargs)
        started.append(s)
        return s.wait_ready(workers=workers, timeout=timeout)

    yield start
    for s in started:
        s.stop()


@pytest.fixture(scope="session")
def tls_cert(tmp_path_factory):
    """(certificate, key) made for this run: self-signed P-256 for localhost
    and 127.0.0.1, so clients verify it with the certificate as their CA."""
    from tls_client import make_certificate

    return make_certificate(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture
def ws_app(serve, tmp_path):
    """start(*options, app="ws_app:app") serves a WebSocket application with
    a notes file (AT_TEST_NOTES); returns (server, notes path)."""
    notes = tmp_path / "notes"

    def start(*options, app="ws_app:app"):
        return serve(app, *options, env={"AT_TEST_NOTES": str(notes)}), notes
    return start
