#pragma once
// The free-threaded layout: the workers are threads of one process sharing
// one interpreter without a GIL. Each thread owns a whole worker (its table,
// poller, listener and application layer) and runs the same loop as a worker
// process; the main thread supervises: it starts the threads, waits for them
// to be ready, relays shutdown signals through per-thread control pipes and
// keeps the grace period.
#include <cstdint>

#include "server/config/server_config.h"

namespace at {

// Runs `workers` worker threads until they have drained. `inheritedFD` is a
// listener shared by every thread (from a reload supervisor), or -1 to open
// them here. Returns the process exit status.
int32_t runFreeThreaded(const ServerConfig& config, int64_t workers, int32_t inheritedFD);

// The entry of the one child a reload supervisor forks in this layout.
bool runFreeThreadedChild(const ServerConfig& config, int listenFD, int index);

}  // namespace at
