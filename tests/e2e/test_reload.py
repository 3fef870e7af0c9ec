"""--reload: a supervisor watches the sources under its working directory and
restarts its worker when they change, rolling like SIGHUP does."""
import http.client
import os
import shutil
import time

import pytest

from server import APPS, Server, children_of
from test_runtime import get, logged, settles_at

WATCHING = "watching for source changes (--reload)"
CHANGED = "source change detected; restarting workers"
FAILED = "a restarted worker failed to start; the old workers serve until the next change"
APP_FILES = {"wsgi": "reload_wsgi.py", "asgi": "reload_asgi.py"}


def answer(port):
    """(version, pid) from the application's one line."""
    status, body = get(port, timeout=5)
    assert status == 200, body
    version, pid = body.decode().split()
    return version, int(pid)


def write(path, text="", stamp=None):
    """Writes `path` (and its folders), then sets its modification time to
    `stamp` seconds from now: a whole second apart from any earlier write, so
    neither the watcher nor the interpreter's cached bytecode, whose check
    counts whole seconds, can take the new contents for the old."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if stamp is not None:
        t = time.time() + stamp
        os.utime(path, (t, t))


class Project:
    """An application copied into a folder of its own, served with --reload
    from there; edits bump the modification time a second each."""

    def __init__(self, root, proto="wsgi"):
        self.root = root
        self.app = os.path.join(root, "app.py")
        shutil.copy(os.path.join(APPS, APP_FILES[proto]), self.app)
        with open(self.app) as f:
            self.source = f.read()
        self.edits = 0

    def start(self, *args):
        self.server = Server("app:app", "--reload", *args, cwd=self.root).wait_ready()
        return self.server

    def path(self, rel):
        """`rel` below the project folder; an absolute path stays as it is."""
        return os.path.join(self.root, rel)

    def touch(self, rel):
        self.edits += 1
        write(self.path(rel), "", stamp=self.edits)

    def set_version(self, version):
        self.edits += 1
        write(self.app, self.source.replace('VERSION = "1"', f'VERSION = "{version}"'), stamp=self.edits)

    def break_app(self, how):
        self.edits += 1
        write(self.app, self.source + how + "\n", stamp=self.edits)


@pytest.fixture
def project(tmp_path):
    """Project(proto) in a fresh folder; its server is stopped (status 0) at the end."""
    made = []

    def make(proto="wsgi"):
        root = tmp_path / f"site{len(made)}"
        root.mkdir()
        p = Project(str(root), proto)
        made.append(p)
        return p

    yield make
    for p in made:
        if hasattr(p, "server"):
            assert p.server.stop() == 0


def served(port, version, timeout, nothing_serving=False):
    """Polls until `version` answers (bounded in count and time); returns its
    pid or None. With `nothing_serving` a refused or cut connection only means
    try again."""
    deadline = time.monotonic() + timeout
    for _ in range(1000):
        try:
            got, pid = answer(port)
            if got == version:
                return pid
        except OSError:
            if not nothing_serving:
                raise
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)
    return None


@pytest.mark.parametrize("proto", ["wsgi", "asgi"])
def test_an_edit_is_served_by_a_fresh_worker_that_replaces_the_old_one(project, proto):
    p = project(proto)
    s = p.start()
    supervisor = s.proc.pid
    assert logged(s, "info", WATCHING) == [supervisor]
    assert s.count("not available in this version") == 0
    version, old = answer(s.port)
    assert version == "1" and children_of(supervisor) == [old]
    p.set_version("2")
    new = served(s.port, "2", timeout=2.0)
    assert new is not None, s.log
    assert new not in (old, supervisor)
    assert logged(s, "info", CHANGED) == [supervisor]
    assert logged(s, "info", "worker draining") == [old]
    assert settles_at(supervisor, 1) and children_of(supervisor) == [new]
    assert s.count("exited; restarting") == 0


def test_only_watched_files_restart(project, tmp_path):
    # Pruned folders, hidden names, other suffixes and files too deep are left
    # alone; each watched kind of change is one restart, .env and a module
    # in a --python-path folder included. The negatives go first: a
    # positive after them shows the watcher was scanning all along.
    lib = tmp_path / "lib"
    write(str(lib / "helper.py"))
    p = project()
    s = p.start("--python-path", str(lib))
    _, pid = answer(s.port)
    for rel in ["__pycache__/app.cpython-311.pyc", "__pycache__/x.py", ".git/config.py",
                "node_modules/pkg/index.py", "venv/lib/site.py", "build/app.py",
                ".hidden.py", ".cache/app.py", "notes.txt", "data.json", "app.py.orig",
                "d/" * 13 + "deep.py"]:
        p.touch(rel)
    time.sleep(1.5)
    assert s.count(CHANGED) == 0
    assert answer(s.port)[1] == pid
    restarts = 0
    for changed in [".env", "d/" * 12 + "deep.py", "conf/settings.toml", str(lib / "helper.py")]:
        p.touch(changed)
        restarts += 1
        assert len(logged(s, "info", CHANGED, restarts)) == restarts, changed
        s.wait_ready(restarts + 1)
        # The scan that saw the change takes it in: one restart per edit.
        assert s.count(CHANGED) == restarts, changed
    assert settles_at(s.proc.pid, 1)


@pytest.mark.parametrize("proto", ["wsgi", "asgi"])
def test_an_edit_that_does_not_import_leaves_the_old_worker_serving(project, proto):
    p = project(proto)
    s = p.start()
    supervisor = s.proc.pid
    _, old = answer(s.port)
    # Each broken edit is tried once and reported once, not retried.
    for n, how in enumerate(["def broken(:", "raise RuntimeError('not today')"], start=1):
        p.break_app(how)
        assert len(logged(s, "warn", FAILED, n)) == n
        assert len(s.wait_for("could not load the application", n)) == n
        for _ in range(10):
            assert answer(s.port) == ("1", old)
        time.sleep(1.5)
        assert s.count(FAILED) == n and s.count("could not load the application") == n
        assert s.count("exited; restarting") == 0
        assert children_of(supervisor) == [old]
    p.set_version("2")
    new = served(s.port, "2", timeout=10.0)
    assert new is not None, s.log
    assert logged(s, "info", "worker draining") == [old]
    assert settles_at(supervisor, 1) and children_of(supervisor) == [new]


def test_old_worker_that_dies_while_the_edit_is_broken_is_restarted(project):
    # The index is not left empty: with nothing serving, it is started again
    # (and fails again until the edit is mended).
    p = project()
    s = p.start()
    _, old = answer(s.port)
    p.break_app("def broken(:")
    logged(s, "warn", FAILED)
    os.kill(old, 9)
    s.wait_for(f"worker {old} exited; restarting")
    p.set_version("2")
    assert served(s.port, "2", timeout=20.0, nothing_serving=True), s.log
    assert settles_at(s.proc.pid, 1)


@pytest.mark.parametrize("proto", ["wsgi", "asgi"])
def test_no_request_fails_across_a_reload(project, proto):
    # At least 300 requests, one after another, with an edit after the 100th:
    # odd ones on a connection kept alive (opened again when the server
    # closes it), even ones on a new connection each.
    p = project(proto)
    s = p.start()
    kept = http.client.HTTPConnection("127.0.0.1", s.port, timeout=5)
    failures, versions = [], []
    deadline = time.monotonic() + 30
    try:
        for i in range(1000):
            if i >= 300 and versions[-50:] == [b"2"] * 50 or time.monotonic() > deadline:
                break
            if i == 100:
                p.set_version("2")
            conn = kept if i % 2 else http.client.HTTPConnection("127.0.0.1", s.port, timeout=5)
            try:
                conn.request("GET", "/")
                r = conn.getresponse()
                body = r.read()
                if r.status != 200:
                    failures.append((i, r.status))
                versions.append(body.split()[0])
            except OSError as e:
                failures.append((i, repr(e)))
                conn.close()
            if conn is not kept:
                conn.close()
            time.sleep(0.01)
    finally:
        kept.close()
    assert failures == []
    assert versions[:100] == [b"1"] * 100
    # The new version took over, and for good.
    assert versions[-50:] == [b"2"] * 50, versions
    assert s.count(CHANGED) == 1
