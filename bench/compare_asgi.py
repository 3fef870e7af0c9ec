#!/usr/bin/python3
"""Serves the same hello-world ASGI app (examples/hello_asgi.py) with
ambertail and Debian's uvicorn, and `return 200 "hello"` with nginx, one
worker each on 127.0.0.1, and measures each with wrk after a warm-up in
several rounds. Then a FastAPI route answering JSON (tests/apps/fastapi_app.py,
GET /) on ambertail and uvicorn, and the memory cost of idle keep-alive
connections on an ASGI worker.

Prints requests/s, p99 latency and peak RSS per server and the ratios
ambertail/nginx and ambertail/uvicorn. uvicorn runs with uvloop, and with
httptools when python3-httptools is installed (h11 otherwise, as printed).
The FastAPI pair runs without the lifespan: Debian's uvicorn does not hand
a lifespan state to the application.

usage: bench/compare_asgi.py [--duration S] [--connections N] [--rounds R] [--idle N]
"""
import argparse
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

from compare_wsgi import APPS, ROOT, measure, raise_nofile, start_nginx
from idle_memory import idle_cost

EXAMPLES = os.path.join(ROOT, "examples")
HTTP_PARSER = "httptools" if importlib.util.find_spec("httptools") else "h11"


def ambertail(app, cwd, *options):
    binary = os.environ.get("AT_BINARY", os.path.join(ROOT, "build", "ambertail"))
    return lambda port: subprocess.Popen([binary, "--port", str(port), "--log-level", "warning", *options, app],
                                         cwd=cwd, stderr=subprocess.DEVNULL)


def uvicorn(app, cwd, *options):
    return lambda port: subprocess.Popen(
        ["/usr/bin/python3", "-m", "uvicorn", "--host", "127.0.0.1", "--port", str(port), "--loop", "uvloop",
         "--http", HTTP_PARSER, "--workers", "1", "--log-level", "warning", *options, app],
        cwd=cwd, stderr=subprocess.DEVNULL)


def table(title, rows):
    print(f"\n{title}")
    print(f"{'server':<18}{'req/s':>12}{'p99 ms':>10}{'peak RSS KiB':>14}{'non-2xx':>9}  rounds")
    for r in rows:
        if r:
            print(f"{r['name']:<18}{r['rps']:>12.0f}{r['latency']:>10.2f}{r['rss']:>14}{r['errors']:>9}  "
                  + ", ".join(f"{x:.0f}" for x in r["rounds"]))


def ratio(label, a, b, target=None):
    if a and b:
        value = a["rps"] / b["rps"]
        goal = f"  (target >= {target}: {'met' if value >= target else 'missed'})" if target else ""
        print(f"{label:<22}{value:6.2f}{goal}")


def main():
    raise_nofile()
    p = argparse.ArgumentParser()
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--connections", type=int, default=50)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--idle", type=int, default=2000)
    a = p.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup-deps")
    if HTTP_PARSER != "httptools":
        print("uvicorn: python3-httptools is not installed, so uvicorn parses HTTP with h11")
    scratch = tempfile.mkdtemp(prefix="at-bench-")

    def run(name, start):
        return measure(name, start, a.duration, a.connections, a.rounds)

    hello = [
        run("ambertail", ambertail("hello_asgi:app", EXAMPLES)),
        run(f"uvicorn-{HTTP_PARSER}", uvicorn("hello_asgi:app", EXAMPLES)),
        run("nginx", lambda port: start_nginx(port, scratch)),
    ]
    table(f"hello world, wrk -t1 -c{a.connections}, best of {a.rounds} x {a.duration} s", hello)
    ratio("ambertail/nginx", hello[0], hello[2], 0.8)
    ratio("ambertail/uvicorn", hello[0], hello[1], 1.6)

    fastapi = [
        run("ambertail", ambertail("fastapi_app:app", APPS, "--no-lifespan")),
        run(f"uvicorn-{HTTP_PARSER}", uvicorn("fastapi_app:app", APPS, "--lifespan", "off")),
    ]
    table("FastAPI GET / (JSON)", fastapi)
    ratio("ambertail/uvicorn", fastapi[0], fastapi[1])

    if a.idle:
        cost = idle_cost(ambertail("hello_asgi:app", EXAMPLES), a.idle)
        if cost is not None:
            print(f"\nidle keep-alive connections on an ASGI worker: {a.idle}, {cost:.1f} KiB each")
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
