// The ASGI worker's loop: the worker's poller is one reader of an asyncio
// loop (uvloop when available), a housekeeping timer replaces the poll
// time-out, and the lifespan runs before the first request and after the
// last one.
#include "server/asgi/asgi_runtime.h"

#include <cstring>

#include "core/log.h"
#include "python/interned.h"
#include "python/interpreter.h"
#include "python/py_error.h"
#include "python/types/trampoline.h"
#include "server/asgi/asgi_internal.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// Within the shutdown's few seconds past the drain deadline: what task
// cancellation (and async generators) get, and what the lifespan shutdown
// gets, so the application's shutdown runs before the supervisor's kill.
constexpr uint64_t cancelBudgetMs = 250;
constexpr uint64_t lifespanShutdownBudgetMs = 1000;

// Held for the life of the process and never destroyed: its references must
// not be released after the interpreter has been finalized.
ASGIGlue& glue = *new ASGIGlue();
bool glueFetched = false;

bool fetch(PyRef& into, const char* name) {
  into = PyRef::stealing(Interpreter::glueFunction(name));
  return bool(into);
}

void onDestroy(Worker& worker) {
  delete asgiContextOf(worker);
  worker.app.context = nullptr;
}

// A failed Python call inside a loop callback must not surface in the loop.
void clearPending() {
  if (at_err_check()) at_err_clear();
}

PyObject* drainReady(int64_t, PyObject*, PyObject*) {
  Worker* worker = Worker::current();
  if (!worker) return nullptr;
  int count = worker->poller.wait(0);
  if (count > 0) worker->processEvents(count);
  clearPending();
  return nullptr;
}

// The end of a loop turn: output that application tasks produced for
// multiplexed connections during it is written, one write per connection.
PyObject* flushScheduled(int64_t, PyObject*, PyObject*) {
  Worker* worker = Worker::current();
  ASGIContext* context = worker ? asgiContextOf(*worker) : nullptr;
  if (!context) return nullptr;
  context->flushScheduled = false;
  // Flushing may schedule again (a stream resumed by the drained buffer):
  // those tokens wait for the next turn.
  std::vector<uint64_t> tokens;
  tokens.swap(context->flushTokens);
  for (uint64_t token : tokens) {
    int32_t slot = worker->table.resolve(token);
    if (slot >= 0) worker->flush(slot);
  }
  tokens.clear();
  if (context->flushTokens.empty()) tokens.swap(context->flushTokens);  // keeps the storage
  clearPending();
  return nullptr;
}

PyObject* housekeeping(int64_t, PyObject*, PyObject*) {
  Worker* worker = Worker::current();
  if (!worker) return nullptr;
  ASGIContext* context = asgiContextOf(*worker);
  worker->sweepTimeouts();
  worker->dates.refresh();
  if (!context) return nullptr;
  bool done = !worker->running || (worker->draining && worker->table.liveCount() == 0);
  PyObject* r = done ? at_call1(glue.stopLoop.borrowed(), context->loop.borrowed())
                     : at_call2(glue.armTimer.borrowed(), context->loop.borrowed(), context->timerCallback.borrowed());
  at_xdecref(r);
  clearPending();
  return nullptr;
}

// Runs the lifespan start-up of `app` on `loop`; false when it failed
// (logged). The driver is kept for the shutdown.
bool startLifespan(PyObject* app, PyObject* loop, const ServerConfig& config, PyRef& driverOut, PyRef& state) {
  if (!config.callLifespan) return true;
  PyRef driverType = PyRef::stealing(Interpreter::glueFunction("Lifespan"));
  if (!driverType) {
    PyError::logPending("loading the lifespan driver");
    return false;
  }
  PyRef rootPath = PyRef::stealing(at_str_utf8(config.rootPath, int64_t(std::strlen(config.rootPath))));
  PyRef driver = rootPath ? PyRef::stealing(at_call2(driverType.borrowed(), app, rootPath.borrowed())) : PyRef();
  if (!driver) {
    PyError::logPending("creating the lifespan driver");
    return false;
  }
  PyRef startup = PyRef::stealing(at_getattr(driver.borrowed(), "startup"));
  PyRef coroutine = startup ? PyRef::stealing(at_call0(startup.borrowed())) : PyRef();
  if (!coroutine) {
    PyError::logPending("starting lifespan");
    return false;
  }
  PyRef result = PyRef::stealing(at_call2(glue.runUntil.borrowed(), loop, coroutine.borrowed()));
  if (!result) {
    PyError::logPending("running lifespan startup");
    return false;
  }
  if (!at_is(result.borrowed(), at_none())) {
    std::string_view text = asgiText(result.borrowed());
    Log::error([&](LogLine& l) {
      l.str("lifespan startup failed: ");
      l.str(text);
    });
    return false;
  }
  state = PyRef::stealing(at_getattr(driver.borrowed(), "state"));
  if (!state) clearPending();
  driverOut = std::move(driver);
  return true;
}

// Winds `loop` down: request tasks get `tasksMs`, then the lifespan's
// shutdown (when `lifespan` is a driver) runs.
void finishLoop(PyObject* loop, PyObject* lifespan, uint64_t tasksMs) {
  PyRef timeout = PyRef::stealing(at_int(int64_t(tasksMs)));
  PyRef cancel = PyRef::stealing(at_int(int64_t(cancelBudgetMs)));
  PyRef shutdown = PyRef::stealing(at_int(int64_t(lifespanShutdownBudgetMs)));
  if (!timeout || !cancel || !shutdown) {
    PyError::logPending("shutting the event loop down");
    return;
  }
  PyObject* args[] = {loop, lifespan ? lifespan : at_none(), timeout.borrowed(), cancel.borrowed(),
                      shutdown.borrowed()};
  PyRef result = PyRef::stealing(at_call_n(glue.finish.borrowed(), args, 5));
  if (!result) {
    PyError::logPending("shutting the event loop down");
    return;
  }
  if (!at_is(result.borrowed(), at_none())) {
    std::string_view text = asgiText(result.borrowed());
    Log::warn([&](LogLine& l) {
      l.str("lifespan shutdown reported: ");
      l.str(text);
    });
  }
}

// The budget of a worker's request tasks: what is left of the drain
// deadline (the whole grace period when the loop ended otherwise).
uint64_t taskBudgetMs(const Worker& worker) {
  uint64_t now = at_monotonic_ms();
  uint64_t tasksMs = worker.config.gracefulShutdownMs;
  if (worker.draining && tasksMs != 0) {
    // The sweep forgets the deadline once it has passed; it is measured
    // from the start of draining.
    uint64_t deadline = worker.drainStartedMs + tasksMs;
    tasksMs = deadline > now ? deadline - now : 0;
  }
  return tasksMs;
}

PyRef newLoop(const ServerConfig& config) {
  PyRef loop = PyRef::stealing(at_call1(glue.newLoop.borrowed(), config.preferUvloop ? at_true() : at_false()));
  if (!loop) PyError::logPending("creating the event loop");
  return loop;
}

}  // namespace

std::string_view asgiText(PyObject* o) {
  int64_t n = 0;
  const char* text = o && at_is_str(o) ? at_str_utf8_data(o, &n) : nullptr;
  if (!text) {
    clearPending();
    return {};
  }
  return std::string_view(text, size_t(n));
}

ASGIGlue* asgiGlue() { return glueFetched ? &glue : nullptr; }

bool asgiFetchGlue() {
  if (glueFetched) return true;
  if (!fetch(glue.spawn, "spawn") || !fetch(glue.resolve, "resolve") || !fetch(glue.runUntil, "run_until") ||
      !fetch(glue.runLoop, "run_loop") || !fetch(glue.stopLoop, "stop_loop") || !fetch(glue.armTimer, "arm_timer") ||
      !fetch(glue.taskError, "task_error") || !fetch(glue.finish, "finish") || !fetch(glue.newLoop, "new_loop"))
    return false;
  glueFetched = true;
  return true;
}

ASGIContext* asgiContextOf(Worker& worker) { return static_cast<ASGIContext*>(worker.app.context); }

bool asgiPrepareProcess() {
  if (asgiFetchGlue()) return true;
  PyError::logPending("loading the event loop glue");
  return false;
}

bool asgiStartProcessLifespan(const ServerConfig& config, PyObject* app, bool runLifespan,
                              ASGIProcessLifespan& lifespan) {
  lifespan.loop = newLoop(config);
  if (!lifespan.loop) return false;
  return !runLifespan || startLifespan(app, lifespan.loop.borrowed(), config, lifespan.driver, lifespan.state);
}

namespace {

struct SupervisedLoop {
  const ASGISupervision* supervision;  // what to call
  PyObject* loop;                      // the main loop (borrowed)
  PyObject* timer;                     // the timer callback (borrowed)
};

PyObject* onSupervisorSignals(int64_t context, PyObject*, PyObject*) {
  auto* s = reinterpret_cast<SupervisedLoop*>(context);
  s->supervision->onSignals(s->supervision->context);
  clearPending();
  return nullptr;
}

PyObject* onSupervisorTimer(int64_t context, PyObject*, PyObject*) {
  auto* s = reinterpret_cast<SupervisedLoop*>(context);
  bool done = s->supervision->tick(s->supervision->context);
  PyObject* r = done ? at_call1(glue.stopLoop.borrowed(), s->loop) : at_call2(glue.armTimer.borrowed(), s->loop, s->timer);
  at_xdecref(r);
  clearPending();
  return nullptr;
}

}  // namespace

bool asgiSuperviseWithLoop(ASGIProcessLifespan& lifespan, const ASGISupervision& supervision) {
  SupervisedLoop state{&supervision, lifespan.loop.borrowed(), nullptr};
  auto context = int64_t(reinterpret_cast<intptr_t>(&state));
  PyRef signals = PyRef::stealing(PyTrampoline::make(&onSupervisorSignals, context));
  PyRef timer = PyRef::stealing(PyTrampoline::make(&onSupervisorTimer, context));
  PyRef fd = PyRef::stealing(at_int(supervision.signalFD));
  if (!signals || !timer || !fd) {
    PyError::logPending("creating the supervisor callbacks");
    return false;
  }
  state.timer = timer.borrowed();
  PyRef armed = PyRef::stealing(at_call2(glue.armTimer.borrowed(), state.loop, state.timer));
  clearPending();
  PyRef ran = PyRef::stealing(at_call3(glue.runLoop.borrowed(), state.loop, fd.borrowed(), signals.borrowed()));
  if (!ran) {
    PyError::logPending("running the supervising event loop");
    return false;
  }
  return true;
}

void asgiFinishProcessLifespan(const ServerConfig& config, ASGIProcessLifespan& lifespan) {
  if (lifespan.loop) finishLoop(lifespan.loop.borrowed(), lifespan.driver.borrowed(), config.gracefulShutdownMs);
  lifespan.driver.clear();
  lifespan.state.clear();
  lifespan.loop.clear();
}

bool installASGI(Worker& worker, PyObject* app, const ASGILifespanPlan& plan) {
  const ServerConfig& config = worker.config;
  if (!asgiFetchGlue()) return false;
  if (config.http3Enabled) {
    PyRef setInterval = PyRef::stealing(Interpreter::glueFunction("set_timer_interval"));
    PyRef twenty = PyRef::stealing(at_int(20));
    PyRef r = setInterval && twenty ? PyRef::stealing(at_call1(setInterval.borrowed(), twenty.borrowed())) : PyRef();
    clearPending();
  }
  auto* context = new ASGIContext();
  worker.app.context = context;
  worker.app.destroy = &onDestroy;
  context->app = PyRef::retaining(app);
  context->loop = newLoop(config);
  if (!context->loop) {
    if (plan.workerThread) Log::error("could not create the event loop for a worker thread");
    return false;
  }
  context->createFuture = PyRef::stealing(at_getattr(context->loop.borrowed(), "create_future"));
  context->createTask = PyRef::stealing(at_getattr(context->loop.borrowed(), "create_task"));
  context->callSoon = PyRef::stealing(at_getattr(context->loop.borrowed(), "call_soon"));
  context->addDoneCallbackName = PyRef::stealing(at_str_intern("add_done_callback"));
  context->cancelledName = PyRef::stealing(at_str_intern("cancelled"));
  context->exceptionName = PyRef::stealing(at_str_intern("exception"));
  if (!context->createFuture || !context->createTask || !context->callSoon || !context->addDoneCallbackName || !context->cancelledName ||
      !context->exceptionName) {
    PyError::logPending("creating the event loop");
    return false;
  }
  PyRef state = PyRef::retaining(plan.sharedState);
  if (!plan.sharedState) {
    if (plan.startupLock) {
      // Waited for detached: a thread blocked here while attached would
      // stall the interpreter's stop-the-world pauses for every thread.
      void* saved = at_gil_save();
      at_mutex_lock(plan.startupLock);
      at_gil_restore(saved);
    }
    bool started = startLifespan(app, context->loop.borrowed(), config, context->lifespan, state);
    if (plan.startupLock) at_mutex_unlock(plan.startupLock);
    if (!started) {
      if (plan.workerThread) Log::error("lifespan startup failed on a worker thread");
      return false;
    }
  }
  context->scope = ASGIScopeBuilder::init(config.scheme, config.rootPath, config.serverName, config.port,
                                          state.borrowed(), 65536);
  if (!context->scope) {
    PyError::logPending("preparing the ASGI scope");
    if (plan.workerThread) Log::error("could not prepare the ASGI runtime for a worker thread");
    return false;
  }
  worker.app.dispatch = &dispatchASGI;
  worker.app.bodyProgress = &asgiBodyProgress;
  worker.app.writerDrained = &asgiWriterDrained;
  worker.app.connectionClosing = &asgiConnectionClosing;
  worker.app.scheduleFlush = &asgiScheduleFlush;
  worker.app.bodyStreams = true;
  return true;
}

void runASGILoop(Worker& worker) {
  ASGIContext* context = asgiContextOf(worker);
  if (!context) return;
  context->drainCallback = PyRef::stealing(PyTrampoline::make(&drainReady, 0));
  context->timerCallback = PyRef::stealing(PyTrampoline::make(&housekeeping, 0));
  context->flushCallback = PyRef::stealing(PyTrampoline::make(&flushScheduled, 0));
  if (!context->drainCallback || !context->timerCallback || !context->flushCallback) {
    PyError::logPending("creating the loop callbacks");
    return;
  }
  PyRef armed = PyRef::stealing(
      at_call2(glue.armTimer.borrowed(), context->loop.borrowed(), context->timerCallback.borrowed()));
  clearPending();
  PyRef pollFD = PyRef::stealing(at_int(worker.poller.fd()));
  PyRef ran = pollFD ? PyRef::stealing(at_call3(glue.runLoop.borrowed(), context->loop.borrowed(), pollFD.borrowed(),
                                                context->drainCallback.borrowed()))
                     : PyRef();
  if (!ran) PyError::logPending("running the event loop");
  // Connections left over (a loop that ended on an error) go before the
  // tasks are wound down, so no task waits on a connection.
  for (int64_t i = 0; i < worker.table.capacity(); i++) worker.closeConnection(int32_t(i));
  finishLoop(context->loop.borrowed(), context->lifespan.borrowed(), taskBudgetMs(worker));
  context->scope.reset();
  context->drainCallback.clear();
  context->timerCallback.clear();
  context->flushCallback.clear();
  context->callSoon.clear();
  context->createFuture.clear();
  context->createTask.clear();
  context->lifespan.clear();
  context->loop.clear();
}

}  // namespace at
