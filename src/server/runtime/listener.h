#pragma once
// Opening the configured listening socket, shared by the single-process and
// the supervised layouts.
#include <cstdint>

#include "server/config/server_config.h"

namespace at {

// Listens on the configured Unix socket (replacing a stale file) or TCP
// address, which no other server may share. Logs "cannot listen: <reason>"
// and returns -1 on failure.
int32_t listenAsConfigured(const ServerConfig& config);

}  // namespace at
