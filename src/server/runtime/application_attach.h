#pragma once
// Connects the loaded application to a freshly made worker.
#include "python/boot.h"
#include "server/asgi/asgi_runtime.h"
#include "server/config/server_config.h"
#include "server/worker/worker.h"

namespace at {

// Prepares the application layer for `loaded` (its runtime record) and fills
// worker.app. False after logging when the layer cannot be prepared.
// `lifespan` says how an ASGI worker meets the lifespan.
bool attachApplication(Worker& worker, const ServerConfig& config, LoadedApplication& loaded,
                       const ASGILifespanPlan& lifespan = ASGILifespanPlan());

}  // namespace at
