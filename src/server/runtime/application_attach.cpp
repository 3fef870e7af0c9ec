/*
 * Hands the loaded application to the runtime for its protocol, WSGI or ASGI, and reports whether
 * that runtime could be prepared.
 */
#include "server/runtime/application_attach.h"

#include "core/log.h"
#include "server/asgi/asgi_runtime.h"
#include "server/dispatch/wsgi_dispatch.h"

namespace at {

bool attachApplication(Worker& worker, const ServerConfig& config, LoadedApplication& loaded,
                       const ASGILifespanPlan& lifespan) {
  switch (loaded.proto) {
    case AppProtocol::wsgi:
      if (installWSGI(worker, loaded.app.borrowed())) return true;
      Log::error("could not prepare the WSGI runtime");
      return false;
    case AppProtocol::asgi:
      if (installASGI(worker, loaded.app.borrowed(), lifespan)) return true;
      // Skipped when the plan is for a free-threaded worker thread, which sets workerThread.
      if (!lifespan.workerThread) Log::error("could not prepare the ASGI runtime");
      return false;
  }
  return false;
}

}  // namespace at
