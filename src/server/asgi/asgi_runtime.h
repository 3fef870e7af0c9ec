#pragma once
// Serving an ASGI application: the layer is installed on a worker (event
// loop, lifespan start-up, scope builder) and then runs the worker inside
// the asyncio loop until it has drained.
#include "platform/at_py.h"
#include "platform/at_sys.h"
#include "python/py_ref.h"

namespace at {

class Worker;
struct ServerConfig;

// How a worker's ASGI layer meets the lifespan.
struct ASGILifespanPlan {
  // The state of a lifespan run once for the whole process (borrowed), or
  // null when the worker runs its own.
  PyObject* sharedState = nullptr;
  // Held around the worker's own lifespan start-up, so that worker threads
  // start theirs one at a time; null when there is nothing to serialize.
  at_mutex* startupLock = nullptr;
  // The worker is one of a process's worker threads (its failures say so).
  bool workerThread = false;
};

// The lifespan run once for a process whose workers are threads: on the main
// thread's own event loop, which also runs its task until the end.
struct ASGIProcessLifespan {
  PyRef loop;    // the main thread's event loop
  PyRef driver;  // the lifespan driver, none when the lifespan is not called
  PyRef state;   // the state its start-up filled, shared read-only by the workers
};

// Process-wide preparation, once, before any worker thread starts. False
// after logging.
bool asgiPrepareProcess();
// Creates the main thread's loop and, with `runLifespan`, runs the lifespan
// start-up on it. False after logging when either fails.
bool asgiStartProcessLifespan(const ServerConfig& config, PyObject* app, bool runLifespan,
                              ASGIProcessLifespan& lifespan);
// What the main thread does while its loop runs: `onSignals` when `signalFD`
// is readable, and `tick` on the loop's timer, which stops the loop by
// returning true. Both get `context`.
struct ASGISupervision {
  int32_t signalFD = -1;               // the descriptor to watch
  void (*onSignals)(void*) = nullptr;  // it is readable
  bool (*tick)(void*) = nullptr;       // true ends the loop
  void* context = nullptr;             // handed to both
};
// Runs the main thread's loop (it also hosts the process-wide lifespan's
// task) until `tick` says so. False after logging when it cannot run.
bool asgiSuperviseWithLoop(ASGIProcessLifespan& lifespan, const ASGISupervision& supervision);
// Winds the main loop down, the process-wide lifespan's shutdown included.
void asgiFinishProcessLifespan(const ServerConfig& config, ASGIProcessLifespan& lifespan);

// Prepares the ASGI layer for `app` on `worker` and fills worker.app. False
// after logging when it cannot (including a failed lifespan start-up).
bool installASGI(Worker& worker, PyObject* app, const ASGILifespanPlan& plan = ASGILifespanPlan());
// Runs the worker's loop until it stops, then winds the loop down: request
// tasks, the lifespan shutdown, async generators.
void runASGILoop(Worker& worker);

}  // namespace at
