#pragma once
// Serving an ASGI application: the layer is installed on a worker (event
// loop, lifespan start-up, scope builder) and then runs the worker inside
// the asyncio loop until it has drained.
#include "platform/at_py.h"

namespace at {

class Worker;

// Prepares the ASGI layer for `app` on `worker` and fills worker.app. False
// after logging when it cannot (including a failed lifespan start-up).
bool installASGI(Worker& worker, PyObject* app);
// Runs the worker's loop until it stops, then winds the loop down: request
// tasks, the lifespan shutdown, async generators.
void runASGILoop(Worker& worker);

}  // namespace at
