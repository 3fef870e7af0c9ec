#!/usr/bin/python3
"""Worker threads of one free-threaded process against worker processes.

Both layouts run the same binary, built against a free-threaded CPython
(scripts/build ft, so AT_BINARY defaults to build-ft/ambertail): two workers
as threads (--free-threaded --workers 2) and two worker processes
(--workers 2). Loads: hello world and a handler doing about 1 ms of Python
work (tests/apps/ft_app.py, /cpu?ms=1), for WSGI and for ASGI, under wrk.
Memory is the proportional set size (PSS) of the whole server, so pages the
processes share are counted once; it is read after the load.

usage: bench/compare_free_threaded.py [--duration S] [--connections N] [--rounds R]
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("AT_BINARY", os.path.join(ROOT, "build-ft", "ambertail"))

from compare_asgi import ambertail  # noqa: E402
from compare_wsgi import APPS, wrk_arguments, measure_all, wrk  # noqa: E402


def main():
    a = wrk_arguments()
    if not os.path.exists(os.environ["AT_BINARY"]):
        sys.exit(f"{os.environ['AT_BINARY']} is missing: run scripts/build ft")
    print(f"{'load':<22}{'layout':<12}{'req/s':>10}{'PSS KiB':>10}{'CPU us/req':>12}   threads/processes")
    for app in ("ft_app:wsgi", "ft_app:asgi"):
        for path, label in (("/", "hello"), ("/cpu?ms=1", "1 ms of Python")):
            rows = measure_all([("threads", ambertail(app, APPS, "--free-threaded", "--workers", "2")),
                                ("processes", ambertail(app, APPS, "--workers", "2"))],
                               a.duration, a.connections, a.rounds,
                               load=lambda port, d, c, path=path: wrk(port, d, c, path=path))
            results = dict(rows)
            name = f"{app.split(':')[1].upper()} {label}"
            for layout, r in rows:
                if not r:
                    print(f"{name:<22}{layout:<12}  did not start")
                    continue
                print(f"{name:<22}{layout:<12}{r['rps']:>10.0f}{r['pss']:>10}{r['cpu_us']:>12.1f}")
            t, pr = results.get("threads"), results.get("processes")
            if t and pr and pr["rps"]:
                print(f"{'':<22}{'ratio':<12}{t['rps'] / pr['rps']:>10.2f}{t['pss'] / max(pr['pss'], 1):>10.2f}")


if __name__ == "__main__":
    main()
