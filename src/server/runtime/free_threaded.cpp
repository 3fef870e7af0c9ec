#include "server/runtime/free_threaded.h"

#include <signal.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/signal_numbers.h"
#include "platform/at_py.h"
#include "platform/at_sys.h"
#include "python/interpreter.h"
#include "python/py_error.h"
#include "server/asgi/asgi_runtime.h"
#include "server/runtime/listener.h"
#include "server/runtime/supervisor.h"
#include "server/runtime/worker_runtime.h"
#include "wsgi/wsgi_start_response.h"

namespace at {
namespace {

// The byte a control pipe carries to make its worker drain (SIGTERM's number).
constexpr uint8_t drainByte = SIGTERM;
// Waits of the main thread while the threads start.
constexpr int startupStepMs = 10;
// Waits of the synchronous supervisor between looks at the threads.
constexpr int superviseStepMs = 100;
// What the supervisor adds to the grace period before it stops waiting.
constexpr uint64_t drainSlackMs = 2000;
// What the exit watchdog adds to the grace period, in seconds.
constexpr unsigned watchdogSlackSeconds = 15;

struct WorkerGroup;

// One worker thread and what it is given.
struct WorkerThread {
  int32_t index = 0;                       // thread number, also its metrics slot
  ServerConfig config;                     // its own copy
  LoadedApplication* loaded = nullptr;     // the shared application
  int32_t listenFD = -1;                   // its listener (its own, or the shared one)
  bool listenerShared = false;             // the listener is every thread's
  int32_t controlRead = -1;                // its control pipe; the worker polls this end
  int32_t controlWrite = -1;               // where the main thread writes drainByte
  WorkerGroup* group = nullptr;            // the group (not owned)
  PyObject* sharedLifespanState = nullptr; // the process-wide lifespan's state (borrowed), or null
  at_thread* handle = nullptr;             // for joining; null when not started

  void run();
};

// The threads and their counters.
struct WorkerGroup {
  at_mutex* mutex = nullptr;          // guards the three counters
  at_mutex* startupMutex = nullptr;   // held around each thread's own lifespan start-up
  int64_t readyCount = 0;             // threads whose worker is prepared and running
  int64_t failedCount = 0;            // threads that failed to prepare
  int64_t doneCount = 0;              // threads whose loop has ended
  int64_t strandedCount = 0;          // ended threads whose application threads would not stop
  int64_t count = 0;                  // worker threads
  std::vector<std::unique_ptr<WorkerThread>> members;  // the threads

  WorkerGroup() : mutex(at_mutex_new()), startupMutex(at_mutex_new()) {}
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { destroy(); }
  void destroy() {
    for (auto& t : members) {
      if (t->controlRead >= 0) at_close(t->controlRead);
      if (t->controlWrite >= 0) at_close(t->controlWrite);
      t->controlRead = t->controlWrite = -1;
      // A listener of its own that the worker never took over.
      if (!t->listenerShared && t->listenFD >= 0 && !t->handle) at_close(t->listenFD);
      t->listenFD = -1;
    }
    members.clear();
    if (mutex) at_mutex_free(mutex);
    if (startupMutex) at_mutex_free(startupMutex);
    mutex = startupMutex = nullptr;
  }

  void add(int64_t& counter) {
    at_mutex_lock(mutex);
    counter++;
    at_mutex_unlock(mutex);
  }
  int64_t read(const int64_t& counter) {
    at_mutex_lock(mutex);
    int64_t v = counter;
    at_mutex_unlock(mutex);
    return v;
  }
  bool allEnded() { return read(doneCount) + read(failedCount) >= count; }

  // Every worker drains, as on SIGTERM.
  void requestDrain() {
    for (auto& t : members) {
      if (t->controlWrite < 0) continue;
      while (at_write(t->controlWrite, &drainByte, 1) < 0 && at_err_is_intr(at_errno())) {
      }
    }
  }
  // Joins every started thread, with the interpreter released meanwhile.
  void joinAll() {
    void* saved = at_gil_save();
    for (auto& t : members) {
      if (t->handle) at_thread_join(t->handle);
      t->handle = nullptr;
    }
    at_gil_restore(saved);
  }
};

void* threadMain(void* arg) {
  static_cast<WorkerThread*>(arg)->run();
  return nullptr;
}

void WorkerThread::run() {
  // Attached for the thread's whole life.
  int attached = at_gil_ensure();
  ASGILifespanPlan plan;
  plan.sharedState = sharedLifespanState;
  plan.startupLock = config.callLifespan ? group->startupMutex : nullptr;
  plan.workerThread = true;
  std::unique_ptr<Worker> worker =
      makeWorker(config, listenFD, controlRead, *loaded, index, listenerShared, plan);
  if (!worker) {
    group->add(group->failedCount);
    at_worker_set_current(nullptr);
    at_gil_release(attached);
    return;
  }
  // The listener is the worker's now: it closes its own when it drains.
  listenFD = -1;
  worker->ownsExitWatchdog = false;
  group->add(group->readyCount);
  if (loaded->proto == AppProtocol::asgi) {
    runASGILoop(*worker);
  } else {
    runSynchronousLoop(*worker);
  }
  if (stopApplicationThreads(*worker)) {
    worker.reset();
  } else {
    // Its application threads still run: the worker is left to them, and
    // the process must not finalize the interpreter under them.
    worker.release();
    group->add(group->strandedCount);
  }
  at_worker_set_current(nullptr);
  group->add(group->doneCount);
  at_gil_release(attached);
}

// The main thread while the workers run.
struct ThreadSupervisor {
  WorkerGroup* group = nullptr;   // the threads
  const ServerConfig* config = nullptr;  // the configuration
  int32_t signalFD = -1;          // the process's signal pipe
  bool shuttingDown = false;      // a shutdown signal has come
  uint64_t deadline = 0;          // monotonic ms after which draining threads are abandoned; 0 for none
  bool abandoned = false;         // the deadline passed with threads still running

  void beginShutdown() {
    if (shuttingDown) return;
    shuttingDown = true;
    Log::info("shutting down; draining workers");
    group->requestDrain();
    deadline = at_monotonic_ms() + config->gracefulShutdownMs + drainSlackMs;
    at_exit_after(unsigned(config->gracefulShutdownMs / 1000) + watchdogSlackSeconds, 1);
  }

  // Reads the signal pipe empty; shutdown signals start the shutdown, the
  // others (SIGHUP included) mean nothing in this layout.
  void readSignals() {
    readSignalNumbers(signalFD, [&](int sig) {
      if (isShutdownSignal(sig)) beginShutdown();
    });
  }

  // True once every thread has ended, or (after the warning) when the
  // deadline has passed.
  bool finished() {
    if (group->allEnded()) return true;
    if (shuttingDown && deadline != 0 && at_monotonic_ms() >= deadline) {
      Log::warn("worker threads did not drain within the grace period");
      abandoned = true;
      return true;
    }
    return false;
  }

  // Waits up to `ms` for signals with the interpreter released, then reads them.
  void waitForSignals(int ms) {
    void* saved = at_gil_save();
    int ready = at_poll_single(signalFD, 0, ms);
    at_gil_restore(saved);
    if (ready > 0) readSignals();
  }

  void superviseSynchronously() {
    while (!finished()) waitForSignals(superviseStepMs);
  }

  static void onSignals(void* self) { static_cast<ThreadSupervisor*>(self)->readSignals(); }
  static bool tick(void* self) { return static_cast<ThreadSupervisor*>(self)->finished(); }
};

// Each thread's listener: the inherited one, one Unix socket for all, or a
// TCP socket per thread with port reuse so the kernel spreads connections.
bool openListeners(const ServerConfig& config, int32_t inheritedFD, WorkerGroup& group) {
  int32_t shared = inheritedFD;
  if (shared < 0 && config.unixPath) {
    shared = listenAsConfigured(config);
    if (shared < 0) return false;
  }
  for (auto& t : group.members) {
    if (shared >= 0) {
      t->listenFD = shared;
      t->listenerShared = true;
      continue;
    }
    t->listenFD = at_listen_tcp(config.host, config.port, int(config.backlog), 1, config.ipv6Only ? 1 : 0);
    if (t->listenFD < 0) {
      int e = at_errno();
      Log::error([&](LogLine& l) {
        l.str("cannot listen: ");
        l.cstr(at_strerror(e));
      });
      return false;
    }
  }
  return true;
}

// Waits until every thread is ready or failed; a shutdown signal meanwhile
// is acted on, so a start-up that hangs can still be stopped. False when a
// thread failed or the shutdown's deadline passed.
bool awaitReady(WorkerGroup& group, ThreadSupervisor& supervisor) {
  for (;;) {
    if (group.read(group.readyCount) + group.read(group.failedCount) >= group.count) break;
    supervisor.waitForSignals(startupStepMs);
    if (supervisor.shuttingDown && supervisor.finished()) return false;
  }
  return group.read(group.failedCount) == 0;
}

void warnIfTheGILIsOn() {
  if (!at_py_gil_active()) return;
  Log::warn("the GIL is enabled on this free-threaded interpreter, so worker");
  Log::warn("threads will not run in parallel; an extension module imported by");
  Log::warn("the application or the event loop re-enabled it, or PYTHON_GIL=1 is set");
}

// Ends the process without joining or finalizing: threads still run inside
// the interpreter, and tearing it down under them is not safe.
[[noreturn]] void abandonThreads(const ServerConfig& config, int32_t inheritedFD) {
  if (config.unixPath && inheritedFD < 0) at_unlink(config.unixPath);
  at_exit_now(1);
}

}  // namespace

int32_t runFreeThreaded(const ServerConfig& config, int64_t workers, int32_t inheritedFD) {
  if (!at_py_free_threaded()) {
    Log::error([&](LogLine& l) {
      l.str("--free-threaded needs a free-threaded CPython (PEP 703); this one is ");
      l.cstr(at_py_runtime_version());
    });
    Log::error("build against python3.13t or newer, or drop --free-threaded");
    return 1;
  }
  int64_t count = workers < 1 ? 1 : workers;
  // Signals are taken before anything slow, so a shutdown during start-up
  // waits in the pipe instead of killing the process half made.
  int32_t signalFD = at_signal_pipe_init();
  std::optional<LoadedApplication> loaded = bootInterpreter(interpreterOptions(config));
  if (!loaded) {
    Interpreter::finalize();
    return 1;
  }
  const bool asgi = loaded->proto == AppProtocol::asgi;
  ASGIProcessLifespan processLifespan;
  auto fail = [&] {
    processLifespan = ASGIProcessLifespan();
    loaded->app.clear();
    Interpreter::finalize();
    return 1;
  };
  if (asgi) {
    if (!asgiPrepareProcess()) {
      Log::error("could not prepare the ASGI runtime");
      return fail();
    }
    bool once = config.lifespanScope == LifespanScope::once;
    if (!asgiStartProcessLifespan(config, loaded->app.borrowed(), once, processLifespan)) return fail();
  }
  // What every worker's runtime would otherwise set up on first use, made
  // once here before the threads race for it.
  if (!asgi && !WSGIStartResponse::prepare()) {
    PyError::logPending("preparing start_response");
    return fail();
  }
  warnIfTheGILIsOn();

  WorkerGroup group;
  if (!group.mutex || !group.startupMutex || signalFD < 0) return fail();
  group.count = count;
  for (int64_t i = 0; i < count; i++) {
    auto t = std::make_unique<WorkerThread>();
    t->index = int32_t(i);
    t->config = config;
    t->loaded = &*loaded;
    t->group = &group;
    if (asgi && config.lifespanScope == LifespanScope::once) {
      // The lifespan ran once for all: no thread runs its own.
      t->sharedLifespanState = processLifespan.state.borrowed();
      t->config.callLifespan = false;
    }
    int fds[2];
    if (at_pipe(fds) != 0) {
      Log::error("cannot create the worker control pipe");
      return fail();
    }
    t->controlRead = fds[0];
    t->controlWrite = fds[1];
    group.members.push_back(std::move(t));
  }
  if (!openListeners(config, inheritedFD, group)) return fail();

  ThreadSupervisor supervisor;
  supervisor.group = &group;
  supervisor.config = &config;
  supervisor.signalFD = signalFD;
  for (auto& t : group.members) {
    t->handle = at_thread_start(&threadMain, t.get());
    if (!t->handle) {
      Log::error("cannot start a worker thread");
      // Those never started count as failed, so the wait below ends.
      group.add(group.failedCount);
    }
  }
  if (!awaitReady(group, supervisor)) {
    if (!supervisor.abandoned) Log::error("a worker thread failed to start");
    group.requestDrain();
    if (supervisor.abandoned) abandonThreads(config, inheritedFD);
    group.joinAll();
    return fail();
  }
  logReady(config, loaded->proto, count);
  notifySupervisorReady();

  if (asgi) {
    ASGISupervision s;
    s.signalFD = signalFD;
    s.onSignals = &ThreadSupervisor::onSignals;
    s.tick = &ThreadSupervisor::tick;
    s.context = &supervisor;
    if (!asgiSuperviseWithLoop(processLifespan, s)) supervisor.superviseSynchronously();
  } else {
    supervisor.superviseSynchronously();
  }
  if (supervisor.abandoned) abandonThreads(config, inheritedFD);
  group.joinAll();
  if (group.read(group.strandedCount) > 0) {
    // The shutdown itself was orderly; only application threads overstayed.
    if (config.unixPath && inheritedFD < 0) at_unlink(config.unixPath);
    at_exit_now(0);
  }
  if (asgi) asgiFinishProcessLifespan(config, processLifespan);
  Log::info("worker threads stopped");
  group.destroy();
  loaded->app.clear();
  Interpreter::finalize();
  if (config.unixPath && inheritedFD < 0) at_unlink(config.unixPath);
  return 0;
}

bool runFreeThreadedChild(const ServerConfig& config, int listenFD, int index) {
  (void)index;
  return runFreeThreaded(config, config.resolvedWorkers(), listenFD) == 0;
}

}  // namespace at
