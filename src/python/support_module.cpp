/*
 * Holds, as one string, the Python source of the support module that the interpreter runs at
 * start-up. The source defines helpers for protocol detection, event loop creation, running and
 * stopping, timers, task spawning and future completion, a WSGI file wrapper, the ASGI lifespan
 * driver, ordered loop teardown and virtualenv activation. At import it only defines these and
 * sets the timer interval to 0.2 s, which set_timer_interval may later overwrite.
 */
#include "python/support_module.h"

namespace at {

// detect_protocol counts required positional parameters, minus one for self on callable instances.
// For example, __call__(self, environ, start_response) gives 3 - 1 = 2, so the result is wsgi,
// while an async def is asgi outright. Lifespan treats any exception from the application as
// missing lifespan support and sets both events so that neither startup nor shutdown waits. finish
// drains request tasks, then runs the lifespan shutdown, then the async generators, then closes
// the loop. activate_venv moves newly added entries to the front of sys.path and, unless
// pyvenv.cfg says true, drops site- and dist-packages entries outside the venv.
const char* const supportModuleSource = R"PY(
import asyncio
import functools
import inspect
import sys
import traceback


def detect_protocol(app):
    """Return "wsgi" when app takes exactly two required positional
    arguments (environ, start_response), else "asgi". A callable that takes
    *args, or whose signature cannot be read, is "asgi" only when what it
    finally calls is a coroutine function: such generic wrappers are
    usually sync WSGI decorators."""
    target = app
    discount = 0
    if inspect.isclass(app):
        # Calling a class runs its constructor: judge the class's own
        # signature, not its metaclass's __call__.
        pass
    elif not (inspect.isfunction(app) or inspect.ismethod(app)):
        call = getattr(type(app), "__call__", None)
        if call is not None:
            target = call
            discount = 1  # the implicit self
    if inspect.iscoroutinefunction(target):
        return "asgi"
    generic = "asgi" if _calls_coroutine(app) or _calls_coroutine(target) else "wsgi"
    try:
        # The wrapper's own parameters are what the server calls, not those
        # of the function it wraps.
        signature = inspect.signature(target, follow_wrapped=False)
    except (TypeError, ValueError):
        return generic
    kinds = inspect.Parameter
    count = -discount
    for parameter in signature.parameters.values():
        if parameter.kind is kinds.VAR_POSITIONAL:
            return generic
        if parameter.kind in (kinds.POSITIONAL_ONLY, kinds.POSITIONAL_OR_KEYWORD) \
                and parameter.default is kinds.empty:
            count += 1
    return "wsgi" if count == 2 else "asgi"


def _calls_coroutine(target):
    """Whether target, seen through partials, bound methods and
    functools.wraps wrappers, ends at a coroutine function."""
    for _ in range(100):  # a bound on __wrapped__ cycles
        if inspect.iscoroutinefunction(target):
            return True
        if isinstance(target, functools.partial):
            target = target.func
        elif inspect.ismethod(target):
            target = target.__func__
        else:
            try:
                target = target.__wrapped__
            except Exception:
                return False
    return False


def new_loop(prefer_uvloop):
    if prefer_uvloop:
        try:
            import uvloop
            return uvloop.new_event_loop()
        except Exception:
            pass
    return asyncio.new_event_loop()


def run_loop(loop, pollfd, drain):
    asyncio.set_event_loop(loop)
    loop.add_reader(pollfd, drain)
    try:
        loop.run_forever()
    finally:
        try:
            loop.remove_reader(pollfd)
        except Exception:
            pass


def stop_loop(loop):
    # Deferred, so it is safe from inside a callback of the loop itself.
    loop.call_soon(loop.stop)


_TIMER_INTERVAL = 0.2


def set_timer_interval(milliseconds):
    global _TIMER_INTERVAL
    _TIMER_INTERVAL = milliseconds / 1000.0


def arm_timer(loop, callback):
    return loop.call_later(_TIMER_INTERVAL, callback)


def spawn(loop, coro, done_cb):
    task = loop.create_task(coro)
    task.add_done_callback(done_cb)
    return task


def resolve(fut, value):
    if not fut.done():
        fut.set_result(value)


def fail(fut, exc):
    if not fut.done():
        fut.set_exception(exc)


def task_error(task):
    if task.cancelled():
        return None
    exc = task.exception()
    if exc is None:
        return None
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))


class FileWrapper:
    __slots__ = ("filelike", "blksize")

    def __init__(self, filelike, blksize=65536):
        self.filelike = filelike
        self.blksize = blksize

    def __iter__(self):
        read = self.filelike.read
        size = self.blksize
        while True:
            block = read(size)
            if not block:
                return
            yield block

    def close(self):
        close = getattr(self.filelike, "close", None)
        if close is not None:
            close()


def run_until(loop, coro):
    return loop.run_until_complete(coro)


class Lifespan:
    """Drives the ASGI lifespan protocol for one application."""

    def __init__(self, app, root_path):
        self.app = app
        self.state = {}
        self.scope = {
            "type": "lifespan",
            "asgi": {"version": "3.0", "spec_version": "2.0"},
            "root_path": root_path,
            "state": self.state,
        }
        self.queue = asyncio.Queue()
        self.started = asyncio.Event()
        self.stopped = asyncio.Event()
        self.error = None
        self.unsupported = False
        self.task = None

    async def receive(self):
        return await self.queue.get()

    async def send(self, message):
        kind = message.get("type")
        if kind == "lifespan.startup.complete":
            self.started.set()
        elif kind == "lifespan.startup.failed":
            self.error = message.get("message") or "startup failed"
            self.started.set()
        elif kind == "lifespan.shutdown.complete":
            self.stopped.set()
        elif kind == "lifespan.shutdown.failed":
            self.error = message.get("message") or "shutdown failed"
            self.stopped.set()

    async def _run(self):
        try:
            await self.app(self.scope, self.receive, self.send)
        except BaseException:
            # An application without lifespan support is not an error.
            self.unsupported = True
        finally:
            self.started.set()
            self.stopped.set()

    async def startup(self):
        self.task = asyncio.ensure_future(self._run())
        self.queue.put_nowait({"type": "lifespan.startup"})
        try:
            await asyncio.wait_for(self.started.wait(), 30)
        except asyncio.TimeoutError:
            return "lifespan startup timed out"
        return self.error

    async def shutdown(self, timeout=30.0):
        if self.unsupported:
            return None
        self.queue.put_nowait({"type": "lifespan.shutdown"})
        timed_out = False
        try:
            await asyncio.wait_for(self.stopped.wait(), timeout)
        except asyncio.TimeoutError:
            timed_out = True
        task = self.task
        if task is not None and not task.done():
            task.cancel()
            await asyncio.wait({task}, timeout=timeout)
            if not task.done():
                sys.stderr.write("[warn]  lifespan task ignored cancellation and was abandoned\n")
        if timed_out:
            return "lifespan shutdown timed out"
        return self.error


def finish(loop, lifespan, timeout_ms, cancel_ms=None, shutdown_ms=None):
    """Ends a loop in order: request tasks, then the lifespan shutdown, then
    async generators; closes the loop and returns the lifespan's message.
    Tasks get timeout_ms; cancellation (and the async generators) get
    cancel_ms and the lifespan shutdown shutdown_ms when given, else the
    task time-out, or 5 s when that is 0."""
    timeout = max(0.0, timeout_ms / 1000.0)
    deadline = timeout if timeout > 0 else 5.0
    cancel_deadline = deadline if cancel_ms is None else max(0.001, cancel_ms / 1000.0)
    shutdown_deadline = deadline if shutdown_ms is None else max(0.001, shutdown_ms / 1000.0)
    driver = None
    if lifespan is not None and lifespan is not Ellipsis and not isinstance(lifespan, dict) \
            and hasattr(lifespan, "shutdown"):
        driver = lifespan
    lifespan_task = getattr(driver, "task", None)

    async def wind_down():
        current = asyncio.current_task()
        pending = [task for task in asyncio.all_tasks()
                   if not task.done() and task is not current and task is not lifespan_task]
        if pending:
            if timeout > 0:
                _, running = await asyncio.wait(pending, timeout=timeout)
            else:
                running = pending
            running = [task for task in running if not task.done()]
            for task in running:
                task.cancel()
            if running:
                _, alive = await asyncio.wait(running, timeout=cancel_deadline)
                if alive:
                    sys.stderr.write("[warn]  %d task(s) ignored cancellation and were abandoned\n" % len(alive))
        if driver is not None:
            return await driver.shutdown(shutdown_deadline)
        return None

    try:
        return loop.run_until_complete(wind_down())
    finally:
        try:
            generators = loop.create_task(loop.shutdown_asyncgens())
            loop.run_until_complete(asyncio.wait({generators}, timeout=cancel_deadline))
            if not generators.done():
                generators.cancel()
                sys.stderr.write("[warn]  async generator shutdown did not finish in time\n")
        except Exception:
            pass
        try:
            loop.close()
        except Exception:
            pass


def activate_venv(path):
    """Makes a virtual environment's packages importable; returns None, or
    the reason it cannot."""
    import os
    import site
    import sysconfig

    if not path:
        return None
    if not os.path.isdir(path):
        return "no such virtualenv: " + path
    wanted = "python%d.%d" % sys.version_info[:2]
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        wanted += "t"  # free-threaded builds keep a separate ABI directory

    candidates = []
    lib = os.path.join(path, "lib")
    if os.path.isdir(lib):
        for name in sorted(os.listdir(lib)):
            packages = os.path.join(lib, name, "site-packages")
            if os.path.isdir(packages):
                candidates.append((name, packages))
    packages = os.path.join(path, "Lib", "site-packages")
    if os.path.isdir(packages):
        candidates.append((wanted, packages))
    if not candidates:
        return "no site-packages directory under " + path
    chosen = [packages for name, packages in candidates if name == wanted]
    if not chosen:
        return "virtualenv %s was built for %s but the embedded interpreter is %s" % (
            path, ", ".join(name for name, _ in candidates), wanted)

    include_system = True
    config = os.path.join(path, "pyvenv.cfg")
    if os.path.isfile(config):
        with open(config, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                key, equals, value = line.partition("=")
                if equals and key.strip() == "include-system-site-packages":
                    include_system = value.strip().lower() == "true"

    before = set(sys.path)
    for packages in chosen:
        site.addsitedir(packages)
    added = [entry for entry in sys.path if entry not in before]
    sys.path[:] = added + [entry for entry in sys.path if entry in before]

    if not include_system:
        root = os.path.abspath(path).rstrip(os.sep) + os.sep

        def inside(entry):
            # Whole path components: /srv/venv2 is not inside /srv/venv.
            return (os.path.abspath(entry) + os.sep).startswith(root)

        sys.path[:] = [entry for entry in sys.path
                       if not (("site-packages" in entry or "dist-packages" in entry) and not inside(entry))]

    sys.prefix = path
    sys.exec_prefix = path
    return None
)PY";

}  // namespace at
