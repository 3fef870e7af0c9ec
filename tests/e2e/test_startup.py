"""Start-up of the real binary: loading the application and the virtual
environment; every failure is one error line and exit status 1."""
import os
import subprocess
import sys

import pytest

from server import Server
from wsgi_client import exchange


@pytest.mark.parametrize("args, message", [
    (["nosuchmodule:app"], "importing the application module: "),
    (["wsgi_app:missing"], "resolving the application attribute: "),
    (["not_callable:app"], "the application object is not callable"),
    (["not_callable:bad_factory", "--factory"], "calling the application factory: "),
    (["not_callable:non_callable_factory", "--factory"], "the application factory did not return a callable"),
    (["no_app"], "module has no application/app attribute; use module:attribute"),
    (["wsgi_app:app", "--venv", "/nonexistent-venv"], "no such virtualenv: /nonexistent-venv"),
])
def test_start_up_failures_exit_1(args, message):
    s = Server(args[0], *args[1:])
    assert s.wait_exit() == 1
    assert message in s.log
    assert s.count("worker ready") == 0


def test_factory_and_bare_module_targets_serve(serve):
    for target, extra in (("not_callable:good_factory", ["--factory"]), ("pid_app", [])):
        s = serve(target, *extra)
        assert exchange(s, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").startswith(
            b"HTTP/1.1 200 OK\r\n")


def test_venv_packages_are_importable(tmp_path, serve):
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3.11", "-m", "venv", "--without-pip", str(venv)], check=True)
    site = venv / "lib" / "python3.11" / "site-packages"
    (site / "only_in_venv.py").write_text(
        "def app(environ, start_response):\n"
        "    start_response('200 OK', [('Content-Length', '4')])\n"
        "    return [b'venv']\n")
    s = serve("only_in_venv:app", "--venv", str(venv))
    data = exchange(s, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"venv")


def test_broken_inherited_virtual_env_only_logs(serve):
    s = serve("pid_app:app", env={"VIRTUAL_ENV": "/nonexistent-venv"})
    assert "no such virtualenv: /nonexistent-venv" in s.log
