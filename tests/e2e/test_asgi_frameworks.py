"""Starlette and FastAPI applications served unmodified, on uvloop and on
asyncio's own loop, driven by httpx (sync and async) and curl."""
import asyncio
import hashlib
import json
import os
import subprocess

import httpx
import pytest

from asgi_client import noted

FRAMEWORKS = {
    "starlette": {
        "app": "starlette_app:app",
        "home": ("text/html", "<h1>starlette on the server</h1>"),
        "json": ("/json", {"received": {"n": [1, 2], "s": "Zoë"}, "method": "POST"}),
        "bad_item": 404,
        "wrong_method": ("DELETE", "/json"),
        "db": "starlette-db",
    },
    "fastapi": {
        "app": "fastapi_app:app",
        "home": ("application/json", '{"hello":"fastapi"}'),
        "json": ("/items", {"item": {"name": "Zoë", "price": 2.0, "tags": ["a"]}, "total": 2.5}),
        "bad_item": 422,
        "wrong_method": ("DELETE", "/items/1"),
        "db": "fastapi-db",
    },
}
JSON_BODIES = {"starlette": {"n": [1, 2], "s": "Zoë"}, "fastapi": {"name": "Zoë", "price": 2, "tags": ["a"]}}
LOOPS = {"uvloop": ((), "uvloop"), "asyncio": (("--no-uvloop",), "asyncio")}


@pytest.fixture(params=[(f, loop) for f in FRAMEWORKS for loop in LOOPS], ids=lambda p: f"{p[0]}-{p[1]}")
def framework(request, serve, tmp_path):
    """(server, expectations, notes path) for each framework on each loop."""
    name, loop = request.param
    log = tmp_path / "notes"
    options, loop_module = LOOPS[loop]
    s = serve(FRAMEWORKS[name]["app"], *options, env={"AT_TEST_NOTES": str(log)})
    with httpx.Client(base_url=s.url(), timeout=10) as client:
        assert client.get("/loop").json()["loop"].startswith(loop_module)
    return s, dict(FRAMEWORKS[name], name=name), log


def test_routes_parameters_json_and_errors(framework):
    s, fw, _ = framework
    with httpx.Client(base_url=s.url(), timeout=10) as client:
        r = client.get("/")
        assert r.status_code == 200 and r.headers["content-type"].startswith(fw["home"][0])
        assert r.text == fw["home"][1]
        r = client.get("/items/42", params=[("q", "x y"), ("tag", "a"), ("tag", "b")])
        assert r.json() == {"item_id": 42, "q": "x y", "tags": ["a", "b"]}
        assert client.get("/items/forty-two").status_code == fw["bad_item"]
        path, answer = fw["json"]
        r = client.post(path, json=JSON_BODIES[fw["name"]])
        assert r.status_code in (200, 201) and r.json() == answer
        r = client.get("/teapot")
        assert (r.status_code, r.json()) == (418, {"error": "short and stout"})
        assert client.get("/missing").status_code == 404
        assert client.request(*fw["wrong_method"]).status_code == 405
        r = client.get("/crash")
        assert r.status_code == 500
    # The framework answered 500 and re-raised: the server logs the failure.
    s.wait_for(r"application task failed")
    s.wait_for(r"RuntimeError: \w+ crash")


def test_forms_and_multipart_uploads(framework):
    s, _, _ = framework
    blob = os.urandom(700_000)
    with httpx.Client(base_url=s.url(), timeout=10) as client:
        r = client.post("/form", data={"name": "Zoë", "tag": ["a", "b"]})
        assert r.json() == {"name": "Zoë", "tags": ["a", "b"]}
        r = client.post("/upload", files={"file": ("data.bin", blob)}, data={"field": "v"})
        assert r.json() == {"filename": "data.bin", "size": len(blob),
                            "sha256": hashlib.sha256(blob).hexdigest(), "field": "v"}


def test_streaming_background_tasks_and_lifespan_state(framework):
    s, fw, log = framework
    with httpx.Client(base_url=s.url(), timeout=10) as client:
        with client.stream("GET", "/stream", params={"n": 5}) as r:
            assert r.headers["transfer-encoding"] == "chunked"
            assert "".join(r.iter_text()) == "".join(f"part {i}\n" for i in range(5))
        assert client.get("/background", params={"tag": "one"}).json() == {"scheduled": "one"}
        assert "background one" in noted(log, "background one")
        # Each request gets its own copy of what startup stored.
        for _ in range(2):
            assert client.get("/state").json() == {"db": fw["db"], "leaked": None}
    assert s.stop() == 0
    assert f"{fw['name']} shutdown" in noted(log, f"{fw['name']} shutdown")


def test_async_client_with_concurrent_requests(framework):
    s, _, _ = framework

    async def run():
        async with httpx.AsyncClient(base_url=s.url(), timeout=10) as client:
            items = await asyncio.gather(*(client.get(f"/items/{i}", params={"q": str(i)}) for i in range(30)))
            async with client.stream("GET", "/stream", params={"n": 20}) as r:
                streamed = b"".join([chunk async for chunk in r.aiter_bytes()])
            upload = await client.post("/upload", files={"file": ("a.txt", b"abc" * 1000)})
            return items, streamed, upload

    items, streamed, upload = asyncio.run(run())
    assert [r.json()["item_id"] for r in items] == list(range(30))
    assert all(r.json()["q"] == str(i) for i, r in enumerate(items))
    assert streamed == b"".join(f"part {i}\n".encode() for i in range(20))
    assert upload.json()["size"] == 3000


def test_curl_reuses_the_connection_and_uploads(framework, tmp_path):
    s, fw, _ = framework
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", " %{http_code} %{num_connects}\\n",
                          s.url("/items/7?q=c"), s.url("/missing"), s.url("/stream?n=2")],
                         capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().split("\n")
    assert json.loads(lines[0].rsplit(" ", 2)[0]) == {"item_id": 7, "q": "c", "tags": []}
    assert lines[0].endswith(" 200 1")
    assert lines[1].endswith(" 404 0")
    assert lines[2:] == ["part 0", "part 1", " 200 0", ""]

    payload = tmp_path / "payload.bin"
    payload.write_bytes(os.urandom(300_000))
    # A multipart upload sent chunked after 100-continue.
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-H", "Transfer-Encoding: chunked",
                          "-H", "Expect: 100-continue", "-F", f"file=@{payload}", "-F", "field=w",
                          s.url("/upload")], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"filename": "payload.bin", "size": 300_000,
                                      "sha256": hashlib.sha256(payload.read_bytes()).hexdigest(), "field": "w"}
