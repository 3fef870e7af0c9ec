#include "server/runtime/application_attach.h"

#include "core/log.h"

namespace at {

bool attachApplication(Worker& worker, const ServerConfig& config, LoadedApplication& loaded) {
  switch (loaded.proto) {
    case AppProtocol::wsgi:
      // WSGI dispatch connects here: its runtime record and worker.app.
      Log::error("could not prepare the WSGI runtime");
      return false;
    case AppProtocol::asgi:
      Log::error("could not prepare the ASGI runtime");
      return false;
  }
  return false;
}

}  // namespace at
