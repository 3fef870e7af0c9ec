#pragma once
// Opening the configured listening socket, shared by the single-process and
// the supervised layouts.
#include <cstdint>

#include "server/config/server_config.h"

namespace at {

// Listens on the configured Unix socket (replacing a stale file) or TCP
// address; `reusePort` lets several processes bind the same TCP address.
// Logs "cannot listen: <reason>" and returns -1 on failure.
int32_t listenAsConfigured(const ServerConfig& config, bool reusePort);

}  // namespace at
