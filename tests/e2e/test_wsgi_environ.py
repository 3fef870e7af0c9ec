"""The environ an application sees for real requests."""
import json

import pytest

from server import read_response
from wsgi_client import ask, get


def environ(server, path, method="GET", headers=(), body=b""):
    status, _, raw, _, c = ask(server, get(path, method, headers, body))
    c.close()
    assert status == 200, raw
    return json.loads(raw)


def test_request_values(serve):
    s = serve()
    e = environ(s, "/%65nviron?a=1&b=%20", "POST", [("Content-Type", "text/plain"), ("X-Multi", "a"),
                                                     ("X-Multi", "b"), ("X_Multi", "forged"), ("Proxy", "http://p"),
                                                     ("X-Latin", "caf\xe9")], b"data")
    assert e["REQUEST_METHOD"] == "POST"
    assert e["PATH_INFO"] == "/environ"
    assert e["QUERY_STRING"] == "a=1&b=%20"
    assert e["SCRIPT_NAME"] == ""
    assert e["SERVER_PROTOCOL"] == "HTTP/1.1"
    assert e["CONTENT_TYPE"] == "text/plain"
    assert e["CONTENT_LENGTH"] == "4"
    assert "HTTP_CONTENT_TYPE" not in e and "HTTP_CONTENT_LENGTH" not in e
    assert e["HTTP_X_MULTI"] == "a, b"
    assert "HTTP_PROXY" not in e
    assert e["HTTP_X_LATIN"] == "caf\xe9"
    assert e["REMOTE_ADDR"] == "127.0.0.1"
    assert int(e["REMOTE_PORT"]) > 0
    assert e["SERVER_PORT"] == str(s.port)
    assert e["wsgi.url_scheme"] == "http"
    assert e["wsgi.input_terminated"] is True
    assert e["wsgi.multithread"] is False and e["wsgi.multiprocess"] is False


def test_http10_protocol(serve):
    s = serve()
    status, _, raw, _, c = ask(s, get("/environ", version="HTTP/1.0"))
    c.close()
    assert json.loads(raw)["SERVER_PROTOCOL"] == "HTTP/1.0"


@pytest.mark.parametrize("path,script,path_info", [
    ("/app/environ", "/app", "/environ"),
    ("/app/x/environ", "/app", "/x/environ"),
    # Not below the root path: the whole path, never a cut one.
    ("/apple/environ", "/app", "/apple/environ"),
    ("/environ", "/app", "/environ"),
])
def test_root_path(serve, path, script, path_info):
    s = serve("wsgi_app:app", "--root-path", "/app")
    e = environ(s, path)
    assert (e["SCRIPT_NAME"], e["PATH_INFO"]) == (script, path_info)


def test_forwarded_headers_of_a_trusted_proxy(serve):
    s = serve("wsgi_app:app", "--forwarded-allow-ips", "127.0.0.1")
    e = environ(s, "/environ", headers=[("X-Forwarded-For", "203.0.113.7, 127.0.0.1"), ("X-Forwarded-Proto", "https")])
    assert (e["REMOTE_ADDR"], e["REMOTE_PORT"], e["wsgi.url_scheme"]) == ("203.0.113.7", "", "https")
    e = environ(s, "/environ", headers=[("Forwarded", "for=192.0.2.60;proto=http")])
    assert (e["REMOTE_ADDR"], e["wsgi.url_scheme"]) == ("192.0.2.60", "http")


def test_forwarded_headers_of_an_untrusted_peer_are_ignored(serve):
    s = serve("wsgi_app:app", "--forwarded-allow-ips", "10.0.0.0/8")
    e = environ(s, "/environ", headers=[("X-Forwarded-For", "203.0.113.7"), ("X-Forwarded-Proto", "https")])
    assert (e["REMOTE_ADDR"], e["wsgi.url_scheme"]) == ("127.0.0.1", "http")
    assert e["HTTP_X_FORWARDED_FOR"] == "203.0.113.7"


def test_headers_of_a_request_whose_body_came_later_are_its_own(serve):
    """While one request's body is still arriving, another connection's
    request is parsed; the first must still see its own headers."""
    s = serve()
    slow = s.connect()
    try:
        slow.sendall(b"POST /environ HTTP/1.1\r\nHost: slow\r\nX-Who: slow\r\nContent-Length: 4\r\n\r\nab")
        e = environ(s, "/environ", headers=[("X-Who", "fast"), ("X-Other", "1")])
        assert e["HTTP_X_WHO"] == "fast"
        slow.sendall(b"cd")
        status, _, raw, _ = read_response(slow)
        e = json.loads(raw)
        assert (e["HTTP_HOST"], e["HTTP_X_WHO"]) == ("slow", "slow")
        assert "HTTP_X_OTHER" not in e
    finally:
        slow.close()
