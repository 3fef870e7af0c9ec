#pragma once
// Connects the loaded application to a freshly made worker.
#include "python/boot.h"
#include "server/config/server_config.h"
#include "server/worker/worker.h"

namespace at {

// Prepares the application layer for `loaded` (its runtime record) and fills
// worker.app. False after logging when the layer cannot be prepared.
bool attachApplication(Worker& worker, const ServerConfig& config, LoadedApplication& loaded);

}  // namespace at
