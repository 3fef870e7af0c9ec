// The start-up sequence as a worker runs it, and the support module's helpers.
#include "python_test_support.h"

#include <gtest/gtest.h>

#include "python/interned.h"
#include "python/interpreter.h"
#include "core/log.h"
#include "python/py_error.h"

namespace at {
namespace {

// The expression is evaluated in __main__ and passed through str(). A failure at either step
// clears the pending exception and returns "<error>", so a bad expression shows up as a mismatched
// value instead of an exception leaking into later tests.
std::string pythonText(const std::string& expr) {
  PyRef v = PyRef::stealing(test::evalPython(expr));
  if (!v) {
    PyErr_Clear();
    return "<error>";
  }
  PyRef s = PyRef::stealing(PyObject_Str(v.borrowed()));
  return s ? PyUnicode_AsUTF8(s.borrowed()) : "<error>";
}

TEST(Boot, LoadsTheApplicationQuietly) {
  // The result was produced once by the global environment's SetUp. On failure the captured boot
  // log is printed to explain it, and an empty log means a successful boot writes nothing to
  // stderr.
  ASSERT_TRUE(test::bootResult().has_value()) << test::bootLog();
  EXPECT_EQ(test::bootResult()->proto, AppProtocol::wsgi);
  EXPECT_EQ(test::bootLog(), "");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(Boot, ExecutableIsTheRealInterpreter) {
  // AT_PYTHON_EXECUTABLE comes from the build, so sys.executable must name that interpreter
  // binary.
  EXPECT_EQ(pythonText("__import__('sys').executable"), AT_PYTHON_EXECUTABLE);
}

// --python-path entries first, in command-line order, then ".".
TEST(Boot, ModulePathOrder) {
  const std::string& dir = test::moduleDir();
  // Index 0 is the first --python-path entry, index 1 the second, and "." comes last.
  EXPECT_EQ(pythonText("__import__('sys').path[0]"), dir);
  EXPECT_EQ(pythonText("__import__('sys').path[1]"), dir + "/second");
  EXPECT_EQ(pythonText("__import__('sys').path[2]"), ".");
  // Importing a module that exists only in the second directory proves the entry is searched, not
  // just listed.
  EXPECT_EQ(pythonText("__import__('at_second_dir').marker"), "second");
}

TEST(Boot, SupportModuleAndStderr) {
  // The support module must be registered in sys.modules under its name. Importing it must return
  // the very object Interpreter::glue holds, and Interpreter::sysStderr must be the same object as
  // sys.stderr.
  EXPECT_EQ(pythonText("__import__('sys').modules['_ambertail'].__name__"), "_ambertail");
  PyRef module = PyRef::stealing(PyImport_ImportModule("_ambertail"));
  EXPECT_EQ(module.borrowed(), Interpreter::glue);
  PyObject* err = PySys_GetObject("stderr");
  EXPECT_EQ(err, Interpreter::sysStderr);
}

TEST(Boot, EveryHelperIsPresent) {
  const char* const names[] = {"detect_protocol", "new_loop",   "run_loop", "stop_loop",   "set_timer_interval",
                               "arm_timer",       "spawn",      "resolve",  "fail",        "task_error",
                               "FileWrapper",     "run_until",  "Lifespan", "finish",      "activate_venv",
                               "_TIMER_INTERVAL"};
  // glueFunction returns a new reference or null. _TIMER_INTERVAL is a plain value found the same
  // way, so the lookup is not limited to functions.
  for (const char* name : names) {
    PyRef fn = PyRef::stealing(Interpreter::glueFunction(name));
    EXPECT_TRUE(fn) << name;
  }
}

TEST(Boot, MissingHelperIsLoggedOnce) {
  test::StderrCapture capture;
  // A failed lookup returns null and logs exactly once. The log is the context line, then the
  // exception line, then a blank line. The exception is cleared afterwards, as the next check
  // confirms.
  EXPECT_EQ(Interpreter::glueFunction("no_such_helper"), nullptr);
  std::string log = capture.text();
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(log,
            "[error] looking up a ambertail helper: \n"
            "AttributeError: module '_ambertail' has no attribute 'no_such_helper'\n\n");
}

// An exception raised inside a helper: one error line with the context, the
// traceback once, and nothing left pending.
TEST(Errors, HelperExceptionLoggedOnceWithTraceback) {
  PyRef resolve = PyRef::stealing(Interpreter::glueFunction("resolve"));
  ASSERT_TRUE(resolve);
  PyRef notAFuture = PyRef::stealing(PyLong_FromLong(42));
  // resolve fails as soon as it treats 42 as a future and asks for .done. The exception is left
  // pending for logPending to consume.
  PyObject* result = at_call2(resolve.borrowed(), notAFuture.borrowed(), Py_None);
  ASSERT_EQ(result, nullptr);
  ASSERT_TRUE(PyErr_Occurred());
  test::StderrCapture capture;
  // logPending formats the pending exception with its traceback, writes it under the given
  // context, and clears it.
  PyError::logPending("resolving a future");
  std::string log = capture.text();
  EXPECT_FALSE(PyErr_Occurred());

  auto occurrences = [&](const std::string& needle) {
    size_t n = 0;
    // Restarting each search at the previous hit plus one counts overlapping matches as well.
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  };
  // An rfind anchored at position 0 acts as a starts-with test on the log.
  EXPECT_EQ(log.rfind("[error] resolving a future: \n", 0), 0u) << log;
  EXPECT_EQ(occurrences("[error]"), 1u) << log;
  EXPECT_EQ(occurrences("Traceback (most recent call last):"), 1u) << log;
  // Exactly one "in resolve" frame shows the traceback is printed once and includes the helper's
  // own frame.
  EXPECT_EQ(occurrences("in resolve"), 1u) << log;  // the helper's own frame
  EXPECT_NE(log.find("AttributeError: 'int' object has no attribute 'done'\n"), std::string::npos) << log;

  // Nothing pending: nothing logged.
  test::StderrCapture quiet;
  PyError::logPending("nothing");
  EXPECT_EQ(quiet.text(), "");
}

TEST(Errors, SilentLevelStillClearsTheException) {
  LogLevel saved = Log::level;
  // The level is put back before any assertion runs, so a failing expectation cannot leave later
  // tests silenced.
  Log::level = LogLevel::silent;
  PyErr_SetString(PyExc_ValueError, "quiet");
  test::StderrCapture capture;
  // Even at the silent level the exception must be consumed, or it would surface in an unrelated
  // later call.
  PyError::logPending("silenced");
  std::string log = capture.text();
  Log::level = saved;
  EXPECT_EQ(log, "");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(SupportModule, DetectsAndWrapsFiles) {
  // FileWrapper yields blksize-sized chunks, so 10 bytes at size 4 give 4, 4 and 2. The default
  // size is 65536, and close is forwarded to the file-like object only when it has one.
  EXPECT_EQ(test::runPython(R"(
import _ambertail as m, io
chunks = list(m.FileWrapper(io.BytesIO(b"abcdefghij"), 4))
assert chunks == [b"abcd", b"efgh", b"ij"], chunks
f = io.BytesIO(b"x")
w = m.FileWrapper(f)
assert w.blksize == 65536
w.close()
assert f.closed
m.FileWrapper(object()).close()   # no close attribute: nothing happens
assert m.FileWrapper.__slots__ == ("filelike", "blksize")
)"),
            "");
}

TEST(SupportModule, TimerIntervalAndFutures) {
  // set_timer_interval takes milliseconds and stores seconds: 20 becomes 0.02. Setting 200
  // afterwards restores 0.2 for whatever runs next. resolve and fail on a finished future do
  // nothing. The armed callback stops the loop itself, which is what lets run_forever return.
  EXPECT_EQ(test::runPython(R"(
import _ambertail as m
assert m._TIMER_INTERVAL == 0.2
m.set_timer_interval(20)
assert m._TIMER_INTERVAL == 0.02
m.set_timer_interval(200)
loop = m.new_loop(False)
fut = loop.create_future()
m.resolve(fut, 1)
m.resolve(fut, 2)            # already done: ignored
m.fail(fut, ValueError("x"))  # likewise
assert fut.result() == 1
fut2 = loop.create_future()
m.fail(fut2, ValueError("y"))
assert isinstance(fut2.exception(), ValueError)
fired = []
m.arm_timer(loop, lambda: (fired.append(1), loop.stop()))
loop.run_forever()
assert fired == [1]
loop.close()
)"),
            "");
}

TEST(SupportModule, TaskErrorAndSpawn) {
  // spawn calls the done callback once per task, including the cancelled one; the second run_until
  // gives the cancellation a turn to land. task_error gives None for success and for cancellation,
  // and a formatted traceback string for an exception.
  EXPECT_EQ(test::runPython(R"(
import _ambertail as m, asyncio
loop = m.new_loop(True)   # uvloop when installed, else asyncio
done = []
async def ok(): return 1
async def bad(): raise ValueError("task failed")
t1 = m.spawn(loop, ok(), done.append)
t2 = m.spawn(loop, bad(), done.append)
async def forever(): await asyncio.sleep(3600)
t3 = m.spawn(loop, forever(), done.append)
m.run_until(loop, asyncio.sleep(0))
t3.cancel()
m.run_until(loop, asyncio.sleep(0))
assert len(done) == 3
assert m.task_error(t1) is None
assert m.task_error(t3) is None
text = m.task_error(t2)
assert text.startswith("Traceback (most recent call last):"), text
assert text.endswith("ValueError: task failed\n"), text
loop.close()
)"),
            "");
}

TEST(SupportModule, LifespanStartupAndOrderedShutdown) {
  // startup returns None once the app sends startup.complete. The scope's state dict ends up as
  // life.state. With a grace of 0, finish cancels outstanding request tasks first, runs the
  // lifespan shutdown only after they end, and then closes the loop.
  EXPECT_EQ(test::runPython(R"(
import _ambertail as m, asyncio
events = []
async def app(scope, receive, send):
    assert scope["type"] == "lifespan" and scope["root_path"] == "/root"
    assert scope["asgi"] == {"version": "3.0", "spec_version": "2.0"}
    assert (await receive())["type"] == "lifespan.startup"
    scope["state"]["ready"] = True
    await send({"type": "lifespan.startup.complete"})
    assert (await receive())["type"] == "lifespan.shutdown"
    events.append("shutdown")
    await send({"type": "lifespan.shutdown.complete"})
loop = m.new_loop(False)
life = m.Lifespan(app, "/root")
assert m.run_until(loop, life.startup()) is None
assert life.state == {"ready": True}
async def request():
    try:
        await asyncio.sleep(3600)
    except asyncio.CancelledError:
        events.append("cancelled")
        raise
loop.create_task(request())
m.run_until(loop, asyncio.sleep(0))
# With no grace period, request tasks are cancelled at once, and the
# lifespan shutdown runs only after them.
assert m.finish(loop, life, 0) is None
assert events == ["cancelled", "shutdown"], events
assert loop.is_closed()
)"),
            "");
}

TEST(SupportModule, LifespanFailuresAndUnsupported) {
  // Three outcomes are covered. An app that raises before receiving marks the lifespan
  // unsupported, and both startup and shutdown then return None. startup.failed returns its
  // message, or "startup failed" when the message is empty or missing. shutdown.failed makes
  // finish return "shutdown failed".
  EXPECT_EQ(test::runPython(R"(
import _ambertail as m
async def refuses(scope, receive, send):
    raise RuntimeError("lifespan not supported")
loop = m.new_loop(False)
life = m.Lifespan(refuses, "")
assert m.run_until(loop, life.startup()) is None
assert life.unsupported
assert m.run_until(loop, life.shutdown(1.0)) is None
loop.close()

for message, expected in (("boom", "boom"), ("", "startup failed"), (None, "startup failed")):
    async def fails(scope, receive, send):
        await receive()
        event = {"type": "lifespan.startup.failed"}
        if message is not None:
            event["message"] = message
        await send(event)
    loop = m.new_loop(False)
    life = m.Lifespan(fails, "")
    assert m.run_until(loop, life.startup()) == expected
    loop.close()

async def stop_fails(scope, receive, send):
    await receive()
    await send({"type": "lifespan.startup.complete"})
    await receive()
    await send({"type": "lifespan.shutdown.failed"})
loop = m.new_loop(False)
life = m.Lifespan(stop_fails, "")
assert m.run_until(loop, life.startup()) is None
assert m.finish(loop, life, 1000) == "shutdown failed"
)"),
            "");
}

TEST(SupportModule, FinishWarnsAboutStubbornTasks) {
  // stubborn swallows cancellation three times, so finish's grace period of 50 runs out and it
  // abandons the task with a single warning line giving the count. quick_task is left to finish
  // normally. Clearing asyncio's _log_destroy_pending flag keeps the abandoned, still-pending task
  // from being reported when it is destroyed.
  EXPECT_EQ(test::runPython(R"(
import _ambertail as m, asyncio, io, sys
async def stubborn():
    for _ in range(3):
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            pass
async def quick():
    await asyncio.sleep(0)
loop = m.new_loop(False)
stubborn_task = loop.create_task(stubborn())
quick_task = loop.create_task(quick())
m.run_until(loop, asyncio.sleep(0))
saved, sys.stderr = sys.stderr, io.StringIO()
try:
    assert m.finish(loop, None, 50) is None
    text = sys.stderr.getvalue()
finally:
    sys.stderr = saved
assert text == "[warn]  1 task(s) ignored cancellation and were abandoned\n", repr(text)
assert quick_task.done() and not quick_task.cancelled()
assert loop.is_closed()
stubborn_task._log_destroy_pending = False
)"),
            "");
}

TEST(SupportModule, FinishIgnoresNonDriverLifespans) {
  // Lifespan values that are not Lifespan drivers — None, Ellipsis, a dict or a bare object — are
  // ignored by finish, which still returns None and closes the loop.
  EXPECT_EQ(test::runPython(R"(
import _ambertail as m
for lifespan in (None, Ellipsis, {"shutdown": 1}, object()):
    loop = m.new_loop(False)
    assert m.finish(loop, lifespan, 0) is None
    assert loop.is_closed()
)"),
            "");
}

}  // namespace
}  // namespace at
