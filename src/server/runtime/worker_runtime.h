#pragma once
// One worker in the current process: interpreter, application, Worker and
// loop, from start-up to the end of draining.
#include <cstdint>
#include <memory>

#include "python/boot.h"
#include "server/asgi/asgi_runtime.h"
#include "server/config/server_config.h"
#include "server/worker/worker.h"

namespace at {

// Builds a worker ready to run on `listenFD` with `controlFD` as its signal
// pipe (-1 for none) and the loaded application attached. `listenerShared`
// tells whether other workers accept on the same socket. Null after logging.
// What the interpreter's start-up takes from the configuration.
InterpreterOptions interpreterOptions(const ServerConfig& config);

// `lifespan` says how an ASGI worker meets the lifespan.
std::unique_ptr<Worker> makeWorker(const ServerConfig& config, int32_t listenFD, int32_t controlFD,
                                   LoadedApplication& loaded, int32_t metricsSlot, bool listenerShared,
                                   const ASGILifespanPlan& lifespan = ASGILifespanPlan());
// Stops the application's own threads within what is left of the grace
// period (a little at least); false when some would not stop.
bool stopApplicationThreads(Worker& worker);

// The "worker ready" line.
void logReady(const ServerConfig& config, AppProtocol proto, int64_t threads);

// Runs one worker until it has drained: boots the interpreter, makes the
// worker, serves, then finalizes the interpreter. False when start-up failed.
bool serveWorker(const ServerConfig& config, int32_t listenFD, int32_t metricsSlot, bool listenerShared);

// The entry of a forked worker process: the listener is the one inherited
// from the supervisor and shared with the other children.
bool runWorker(const ServerConfig& config, int listenFD, int index);

}  // namespace at
