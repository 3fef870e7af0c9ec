"""Real applications (Flask, Django) served unmodified, driven by real
clients: requests, http.client and curl."""
import http.client
import json
import os
import subprocess

import pytest
import requests


def test_flask_pages_forms_json_and_uploads(serve):
    s = serve("flask_app:app")
    with requests.Session() as client:
        r = client.get(s.url("/"), timeout=10)
        assert (r.status_code, r.text) == (200, "<h1>flask on the server</h1>")
        assert r.headers["Content-Type"].startswith("text/html")
        r = client.post(s.url("/form"), data={"name": "Zoë", "tag": ["a", "b"]}, timeout=10)
        assert (r.status_code, r.text) == (200, "name=Zoë; tags=a,b")
        r = client.post(s.url("/json"), json={"n": [1, 2], "s": "x"}, timeout=10)
        assert r.json() == {"received": {"n": [1, 2], "s": "x"}, "method": "POST", "path": "/json"}
        blob = os.urandom(300_000)
        r = client.post(s.url("/upload"), files={"file": ("data.bin", blob)}, timeout=10)
        assert r.json() == {"filename": "data.bin", "size": len(blob)}
        r = client.get(s.url("/missing"), timeout=10)
        assert r.status_code == 404
        r = client.delete(s.url("/form"), timeout=10)
        assert r.status_code == 405


# Django reads exactly CONTENT_LENGTH bytes: the server gives the length of
# the decoded body, so a chunked upload is not seen as empty.
@pytest.mark.parametrize("app,path", [("flask_app:app", "/json"), ("djangoproj.wsgi:application", "/json/")],
                         ids=["flask", "django"])
def test_chunked_upload_from_a_generator(serve, app, path):
    s = serve(app)

    def body():
        yield b'{"parts": '
        yield b'[1, 2, 3]}'
    r = requests.post(s.url(path), data=body(), headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 200
    assert r.json()["received"] == {"parts": [1, 2, 3]}


def test_django_pages_forms_and_json(serve):
    s = serve("djangoproj.wsgi:application")
    with requests.Session() as client:
        r = client.get(s.url("/"), timeout=10)
        assert (r.status_code, r.text) == (200, "<h1>django on the server</h1>")
        r = client.post(s.url("/form/"), data={"name": "Ada"}, timeout=10)
        assert (r.status_code, r.text) == (200, "name=Ada")
        r = client.post(s.url("/json/"), json={"k": "v"}, timeout=10)
        assert r.json() == {"received": {"k": "v"}, "path": "/json/"}
        # CommonMiddleware redirects to the slash-terminated path.
        r = client.get(s.url("/form"), allow_redirects=False, timeout=10)
        assert r.status_code == 301 and r.headers["Location"] == "/form/"
        r = client.get(s.url("/nowhere/"), timeout=10)
        assert r.status_code == 404


def test_http_client_keeps_one_connection(serve):
    s = serve()
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    try:
        for i in range(5):
            conn.request("POST", "/echo", body=f"message {i}".encode())
            r = conn.getresponse()
            assert (r.status, r.read()) == (200, f"message {i}".encode())
        conn.request("GET", "/generator")
        r = conn.getresponse()
        assert (r.status, r.getheader("Transfer-Encoding"), r.read()) == (200, "chunked", b"abc")
        conn.request("HEAD", "/hello")
        r = conn.getresponse()
        assert (r.status, r.getheader("Content-Length"), r.read()) == (200, "5", b"")
        first_socket = conn.sock
        conn.request("GET", "/hello")
        assert conn.getresponse().read() == b"hello"
        assert conn.sock is first_socket
    finally:
        conn.close()


def test_curl_reuses_the_connection_and_uploads_chunked(serve, tmp_path):
    s = serve()
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "%{num_connects}\\n",
                          s.url("/hello"), s.url("/method"), s.url("/generator")],
                         capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    text = out.stdout.decode()
    # One connection for all three, counted on the first transfer only.
    assert text == "hello1\nGET0\nabc0\n"

    payload = tmp_path / "payload"
    payload.write_bytes(os.urandom(200_000))
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-H", "Transfer-Encoding: chunked",
                          "-H", "Expect: 100-continue", "--data-binary", f"@{payload}", s.url("/echo")],
                         capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == payload.read_bytes()


def test_curl_sees_the_canned_500(serve):
    s = serve()
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                          s.url("/raise")], capture_output=True, timeout=30)
    assert out.stdout == b"500"
