#pragma once
// The whole server: lays out workers, serves, and returns the exit status.
#include <cstdint>

#include "server/config/server_config.h"

namespace at {

// 0 after an orderly stop, 1 on a start-up failure.
int32_t run(ServerConfig config);

}  // namespace at
