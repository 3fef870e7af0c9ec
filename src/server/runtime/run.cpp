#include "server/runtime/run.h"

#include "core/log.h"

namespace at {

int32_t run(ServerConfig config) {
  Log::error("serving is not available in this build yet");
  return 1;
}

}  // namespace at
