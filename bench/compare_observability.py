#!/usr/bin/python3
"""What the optional features cost, and what application threads buy.

Hello world (tests/apps/hello_wsgi.py) under wrk on one ambertail worker:
plain, with the Prometheus listener (--metrics-port), with the text access
log (--access-log, standard error to /dev/null, so the lines are composed and
written but not stored), and on four application threads (--wsgi-threads 4);
each row shows its change against the plain run (a loss is negative).

A handler that sleeps 10 ms (tests/apps/stream_app.py, /sleep?ms=10) under
wrk: ambertail --wsgi-threads 4 against gunicorn -k gthread --threads 4 -w 1,
with ambertail running it inline as the reference (one request at a time).

The servers of one table are started together and the rounds take them in
turn (compare_wsgi.measure_all), so changes in the machine's load weigh on
all of them alike.

usage: bench/compare_observability.py [--duration S] [--connections N] [--rounds R]
"""
import subprocess

from compare_asgi import ambertail
from compare_wsgi import APPS, wrk_arguments, free_port, measure_all, wrk

SLEEP_PATH = "/sleep?ms=10"


def hello(*options):
    return ambertail("hello_wsgi:app", APPS, *options)


def with_metrics(port):
    return hello("--metrics-port", str(free_port()))(port)


def gunicorn_gthread(port):
    return subprocess.Popen(["/usr/bin/python3", "-m", "gunicorn", "-k", "gthread", "--threads", "4", "-w", "1",
                             "-b", f"127.0.0.1:{port}", "--log-level", "warning", "stream_app:app"],
                            cwd=APPS, stderr=subprocess.DEVNULL)


def sleep_load(port, duration, connections):
    return wrk(port, duration, connections, path=SLEEP_PATH)


def table(title, rows, base):
    """Prints one row per server with its requests/s against the row named
    `base` (negative: slower, a loss)."""
    print(f"\n{title}")
    print(f"{'server':<30}{'req/s':>10}{'vs ' + base:>22}{'p99 ms':>10}{'CPU us/req':>12}{'errors':>8}  rounds")
    reference = dict(rows).get(base)
    for name, r in rows:
        if not r:
            print(f"{name:<30}  did not start")
            continue
        change = (f"{100 * (r['rps'] / reference['rps'] - 1):>+21.1f}%" if reference and reference["rps"]
                  and name != base else f"{'':>22}")
        print(f"{name:<30}{r['rps']:>10.0f}{change}{r['latency']:>10.2f}{r['cpu_us']:>12.1f}{r['errors']:>8}  "
              + ", ".join(f"{x:.0f}" for x in r["rounds"]))


def main():
    a = wrk_arguments()

    features = measure_all([
        ("plain", hello()),
        ("--metrics-port", with_metrics),
        ("--access-log", hello("--access-log", "--log-level", "info")),
        ("--wsgi-threads 4", hello("--wsgi-threads", "4")),
    ], a.duration, a.connections, a.rounds)
    table(f"hello world, {a.connections} connections", features, base="plain")

    sleeping = measure_all([
        ("ambertail 4 threads", ambertail("stream_app:app", APPS, "--wsgi-threads", "4")),
        ("gunicorn gthread", gunicorn_gthread),
        ("ambertail inline", ambertail("stream_app:app", APPS)),
    ], a.duration, a.connections, a.rounds, load=sleep_load)
    table(f"10 ms sleep per request, {a.connections} connections", sleeping, base="gunicorn gthread")


if __name__ == "__main__":
    main()
