#pragma once
// Serving WSGI applications on a worker: the hooks the worker calls, the
// request's environ, and the response written from what the application
// returns.
#include <cstdint>

#include "platform/at_py.h"

namespace at {

class Worker;

// Builds the worker's WSGI runtime for `app` (borrowed; it must outlive the
// worker) and plugs the dispatch and destroy hooks into the worker (the peer
// address objects are the worker's own business). False after logging the
// cause when the runtime cannot be built.
bool installWSGI(Worker& worker, PyObject* app);

// Serves the complete request on `slot` (head parsed, whole body in
// Connection.body). Returns with the request answered or the connection
// closed.
void dispatchWSGI(Worker& worker, int32_t slot);

}  // namespace at
