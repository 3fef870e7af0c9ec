#include "server/runtime/run.h"

#include "core/log.h"
#include "platform/at_metrics.h"
#include "platform/at_sys.h"
#include "server/runtime/free_threaded.h"
#include "server/runtime/listener.h"
#include "server/runtime/supervisor.h"
#include "server/runtime/worker_runtime.h"
#include "server/tls/tls_context.h"

namespace at {
namespace {

// Descriptors a worker needs besides its connections: listener, poller,
// signal pipe, interpreter files and the like.
constexpr int64_t reservedDescriptors = 32;

void raiseDescriptorLimit(const ServerConfig& config) {
  int64_t limit = at_raise_nofile_limit();
  if (limit > 0 && limit < config.maxConnections + reservedDescriptors) {
    Log::warn([&](LogLine& l) {
      l.str("file descriptor limit ");
      l.integer(limit);
      l.str(" is below max-connections; lower --max-connections or raise ulimit -n");
    });
  }
}

int32_t runSingleProcess(const ServerConfig& config) {
  int32_t fd = listenAsConfigured(config);
  if (fd < 0) return 1;
  // The worker owns the listener from here on and closes it when it drains.
  bool ran = serveWorker(config, fd, 0, false);
  if (config.unixPath) at_unlink(config.unixPath);
  return ran ? 0 : 1;
}

}  // namespace

int32_t run(ServerConfig config) {
  Log::level = config.logLevel;
  Log::pid = at_getpid();
  at_ignore_sigpipe();
  raiseDescriptorLimit(config);
  if (config.tlsEnabled()) {
    // The certificate, key and cipher list are checked once before any
    // worker starts, so a mistake stops the server with its reason instead
    // of every worker failing in turn.
    if (!at_tls_available()) {
      Log::error("this build has no TLS support; rebuild against OpenSSL");
      return 1;
    }
    if (!TLSContext::make(config)) return 1;
  }
  int64_t workers = config.resolvedWorkers();
  // Mapped before any worker exists, so that every one of them (forked or
  // threaded) counts into the same page.
  if (config.metricsPort != 0 && at_metrics_init(int(workers < 1 ? 1 : workers)) != 0) {
    Log::error("cannot map the shared metrics page");
    return 1;
  }
  if (config.freeThreaded) {
    // With --reload the supervisor forks one child that runs every thread.
    if (config.reload) return runSupervisor(config, 1, runFreeThreadedChild);
    return runFreeThreaded(config, workers, -1);
  }
  if (workers > 1 || config.reload) {
    int count = workers < 2 ? 1 : int(workers);
    return runSupervisor(config, count, runWorker);
  }
  return runSingleProcess(config);
}

}  // namespace at
