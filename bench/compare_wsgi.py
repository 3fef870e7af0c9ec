#!/usr/bin/python3
"""Serves the same hello-world WSGI app with ambertail and gunicorn (sync worker)
and `return 200 "hello"` with nginx, one worker each on 127.0.0.1, and measures
each with wrk in two rounds after a warm-up.

Prints requests/s, p99 latency and peak RSS per server and the ratios
ambertail/nginx and ambertail/gunicorn. Also measures the memory cost of idle
keep-alive connections on ambertail (bench/idle_memory.py compares it with nginx).

usage: bench/compare_wsgi.py [--duration S] [--connections N] [--idle N]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APPS = os.path.join(ROOT, "tests", "apps")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15.0, proc=None):
    """Waits until `port` accepts connections; False after `timeout` or as soon
    as `proc` (the server, when given) has exited."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and (proc is None or proc.poll() is None):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def proc_kib(pids, file, field):
    """Sum of one field of /proc/<pid>/<file> over `pids`, in KiB."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/{file}") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def status_kib(pids, field):
    """Sum of one /proc/<pid>/status field (VmRSS, VmHWM) over `pids`, in KiB."""
    return proc_kib(pids, "status", field)


def pss_kib(pids):
    """Proportional set size of `pids`, in KiB: pages they share count once."""
    return proc_kib(pids, "smaps_rollup", "Pss")


def cpu_seconds(pids):
    """User plus system CPU time of `pids` so far, in seconds."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def tree(pid):
    out = [pid]
    try:
        for line in subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True,
                                   text=True).stdout.split():
            out += tree(int(line))
    except Exception:
        pass
    return out


def wrk(port, duration, connections, scheme="http", headers=(), path="/"):
    """req/s, p99 latency in ms and non-2xx answers plus socket errors of one
    wrk run on `scheme`://127.0.0.1:`port``path`; (0, 0, "no result") when wrk
    printed no figures."""
    r = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--latency",
                        *[arg for h in headers for arg in ("-H", h)], f"{scheme}://127.0.0.1:{port}{path}"],
                       capture_output=True, text=True, timeout=duration + 60)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", r.stdout)
    if not rps or not m:
        return 0.0, 0.0, "no result"
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", r.stdout)
    bad = (int(errors.group(1)) if errors else 0) + (sum(map(int, sockets.groups())) if sockets else 0)
    return float(rps.group(1)), p99, bad


def start_ambertail(port):
    binary = os.environ.get("AT_BINARY", os.path.join(ROOT, "build", "ambertail"))
    return subprocess.Popen([binary, "--port", str(port), "--log-level", "warning", "hello_wsgi:app"],
                            cwd=APPS, stderr=subprocess.DEVNULL)


def start_gunicorn(port):
    return subprocess.Popen(["/usr/bin/python3", "-m", "gunicorn", "-k", "sync", "-w", "1",
                             "-b", f"127.0.0.1:{port}", "--log-level", "warning", "hello_wsgi:app"],
                            cwd=APPS, stderr=subprocess.DEVNULL)


def start_nginx(port, scratch, listen="", directives=""):
    """nginx answering `return 200 "hello"`; `listen` adds parameters to the
    listen directive (" http2" for h2c), `directives` go into the server block."""
    conf = os.path.join(scratch, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1; daemon off; pid {scratch}/nginx.pid;
error_log {scratch}/error.log warn;
events {{ worker_connections 4096; }}
http {{ access_log off; client_body_temp_path {scratch}; proxy_temp_path {scratch};
  fastcgi_temp_path {scratch}; uwsgi_temp_path {scratch}; scgi_temp_path {scratch};
  server {{ listen 127.0.0.1:{port}{listen};{directives} location / {{ return 200 "hello"; }} }} }}
""")
    return subprocess.Popen(["nginx", "-c", conf, "-p", scratch], stderr=subprocess.DEVNULL)


def measure(name, start, duration, connections, rounds, load=wrk):
    """Starts a server with start(port), warms it up, then runs `load` (wrk
    unless given: load(port, seconds, connections) -> (req/s, latency ms,
    errors)) `rounds` times and keeps the best round."""
    return measure_all([(name, start)], duration, connections, rounds, load)[0][1]


def measure_all(servers, duration, connections, rounds, load=wrk):
    """measure() for several servers, [(name, start)], started together: each
    is warmed up, then the rounds take the servers in turn, so that a change in
    the machine's other load weighs on all of them alike. Returns [(name,
    result or None when the server did not start)]; a result holds the best
    round's figures and the least server CPU time per request of any round
    ("cpu_us", in microseconds)."""
    running = []
    try:
        for name, start in servers:
            port = free_port()
            running.append((name, port, start(port)))
        up = []
        for name, port, proc in running:
            if wait_port(port, proc=proc):
                up.append((name, port, proc))
                load(port, 2, connections)  # warm-up
            else:
                print(f"{name}: did not start", file=sys.stderr)
        results = {name: [] for name, _, _ in up}
        for _ in range(rounds):
            for name, port, proc in up:
                pids = tree(proc.pid)
                before = cpu_seconds(pids)
                rps, latency, errors = load(port, duration, connections)
                # The server's CPU time per request depends far less than
                # requests/s on what else the machine runs.
                used = cpu_seconds(pids) - before
                results[name].append((rps, latency, errors, used * 1e6 / (rps * duration) if rps > 0 else 0.0))
        found = {}
        for name, _, proc in up:
            best = max(results[name], key=lambda r: r[0])
            found[name] = {"name": name, "rps": best[0], "latency": best[1], "errors": best[2],
                           "cpu_us": min((r[3] for r in results[name] if r[0] > 0), default=0.0),
                           "rss": status_kib(tree(proc.pid), "VmHWM"), "pss": pss_kib(tree(proc.pid)),
                           "rounds": [r[0] for r in results[name]]}
        return [(name, found.get(name)) for name, _ in servers]
    finally:
        for _, _, proc in running:
            proc.send_signal(signal.SIGTERM)
        for _, _, proc in running:
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()


def raise_nofile():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def wrk_arguments():
    """The options of a wrk comparison (--duration, --connections, --rounds),
    parsed, after the open-file limit is raised and wrk is found."""
    raise_nofile()
    p = argparse.ArgumentParser()
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk round")
    p.add_argument("--connections", type=int, default=50)
    p.add_argument("--rounds", type=int, default=2)
    a = p.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is missing: run scripts/setup-deps")
    return a


def main():
    raise_nofile()
    p = argparse.ArgumentParser()
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--connections", type=int, default=50)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--idle", type=int, default=2000)
    a = p.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup-deps")
    scratch = tempfile.mkdtemp(prefix="at-bench-")
    rows = [
        measure("ambertail", start_ambertail, a.duration, a.connections, a.rounds),
        measure("gunicorn-sync", start_gunicorn, a.duration, a.connections, a.rounds),
        measure("nginx", lambda port: start_nginx(port, scratch), a.duration, a.connections, a.rounds),
    ]
    print(f"{'server':<15}{'req/s':>12}{'p99 ms':>10}{'peak RSS KiB':>14}  rounds")
    for r in rows:
        if r:
            print(f"{r['name']:<15}{r['rps']:>12.0f}{r['latency']:>10.2f}{r['rss']:>14}  "
                  + ", ".join(f"{x:.0f}" for x in r["rounds"]))
    at, gu, ng = rows
    if at and ng:
        print(f"ambertail/nginx    {at['rps'] / ng['rps']:.2f}")
    if at and gu:
        print(f"ambertail/gunicorn {at['rps'] / gu['rps']:.2f}")
    if a.idle:
        from idle_memory import idle_cost
        cost = idle_cost(start_ambertail, a.idle)
        if cost is not None:
            print(f"idle keep-alive connections: {a.idle}, {cost:.1f} KiB each")
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
