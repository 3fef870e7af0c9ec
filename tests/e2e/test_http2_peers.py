"""Clear-text HTTP/2 with prior knowledge against real clients: curl, nghttp
and h2load, big bodies both ways with checksums, and Flask and FastAPI."""
import hashlib
import json
import re
import subprocess
import sys

import pytest

from curl_client import curl_checked
from h2_client import H2_APPS
from server import APPS

sys.path.insert(0, APPS)
from h2_app import pattern  # noqa: E402


def curl(*args, timeout=60, status=200):
    """curl over h2c, checking the HTTP version it used and the status; returns the body."""
    return curl_checked("--http2-prior-knowledge", "2", *args, timeout=timeout, status=status)


@pytest.fixture(params=sorted(H2_APPS))
def h2_server(request, serve):
    return serve(H2_APPS[request.param])


def test_curl_get_and_post(h2_server):
    assert curl(h2_server.url("/sized?n=1000")) == pattern(1000)
    body = curl("--data-binary", "hello over h2", h2_server.url("/sum"))
    assert json.loads(body) == {"size": 13, "sha256": hashlib.sha256(b"hello over h2").hexdigest()}


def test_nghttp_frames(h2_server):
    out = subprocess.run(["nghttp", "-nv", h2_server.url("/sized?n=20000")], capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    log = out.stdout
    assert re.search(r"recv SETTINGS frame <length=30, flags=0x00, stream_id=0>", log), log
    assert "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):128]" in log
    assert re.search(r"recv \(stream_id=13\) :status: 200", log), log
    assert "content-length: 20000" in log
    assert re.search(r"recv DATA frame <length=\d+, flags=0x01, stream_id=13>", log), log
    assert "recv GOAWAY" not in log and "RST_STREAM" not in log


def test_h2load_requests_all_succeed(h2_server):
    out = subprocess.run(["h2load", "-c4", "-m10", "-n2000", h2_server.url("/sized?n=100")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                  out.stdout)
    assert m and m.groups() == ("2000", "2000", "2000", "2000", "0", "0"), out.stdout
    assert re.search(r"status codes: 2000 2xx", out.stdout), out.stdout


def test_big_bodies_both_ways(h2_server, tmp_path):
    upload = tmp_path / "upload"
    content = pattern(8 << 20)[::-1]
    upload.write_bytes(content)
    body = curl("--data-binary", f"@{upload}", h2_server.url("/sum"), timeout=120)
    assert json.loads(body) == {"size": 8 << 20, "sha256": hashlib.sha256(content).hexdigest()}

    download = tmp_path / "download"
    curl("-o", str(download), h2_server.url(f"/bytes?n={64 << 20}"), timeout=120)
    assert download.stat().st_size == 64 << 20
    assert hashlib.sha256(download.read_bytes()).hexdigest() == hashlib.sha256(pattern(64 << 20)).hexdigest()


def test_flask_over_h2c(serve, tmp_path):
    s = serve("flask_app:app")
    assert curl(s.url("/")) == b"<h1>flask on the server</h1>"
    body = curl("-H", "Content-Type: application/json", "--data-binary", '{"a": [1, 2]}', s.url("/json"))
    assert json.loads(body) == {"received": {"a": [1, 2]}, "method": "POST", "path": "/json"}
    (tmp_path / "f.txt").write_bytes(b"x" * 300_000)
    body = curl("-F", f"file=@{tmp_path / 'f.txt'}", s.url("/upload"))
    assert json.loads(body) == {"filename": "f.txt", "size": 300_000}
    assert curl("-d", "name=ann&tag=a&tag=b", s.url("/form")) == b"name=ann; tags=a,b"


def test_fastapi_over_h2c(serve):
    s = serve("fastapi_app:app")
    body = curl(s.url("/items/5?q=x&tag=a&tag=b"))
    assert json.loads(body) == {"item_id": 5, "q": "x", "tags": ["a", "b"]}
    body = curl("-H", "Content-Type: application/json", "--data-binary", '{"name": "pen", "price": 2}',
                s.url("/items"), status=201)
    assert json.loads(body) == {"item": {"name": "pen", "price": 2.0, "tags": []}, "total": 2.5}
    assert curl(s.url("/stream?n=3")) == b"part 0\npart 1\npart 2\n"
    assert json.loads(curl(s.url("/forbidden"), status=403)) == {"detail": "not yours"}
    assert json.loads(curl(s.url("/items/x"), status=422))["detail"][0]["loc"] == ["path", "item_id"]
