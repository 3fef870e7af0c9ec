#include "server/runtime/worker_runtime.h"

#include <optional>
#include <utility>

#include "core/log.h"
#include "platform/at_py.h"
#include "platform/at_sys.h"
#include "python/interpreter.h"
#include "server/asgi/asgi_runtime.h"
#include "server/runtime/application_attach.h"
#include "server/runtime/signal_relay.h"
#include "server/runtime/supervisor.h"
#include "server/worker/worker_peer.h"
#include "wsgi/wsgi_type_hooks.h"

namespace at {

InterpreterOptions interpreterOptions(const ServerConfig& config) {
  InterpreterOptions options;
  options.appSpec = config.appSpec;
  options.appIsFactory = config.appIsFactory;
  options.appProtocol = config.appProtocol;
  if (config.pythonHome) options.pythonHome = std::string(config.pythonHome);
  for (int32_t i = 0; i < config.pythonPaths.count; i++) options.pythonPaths.emplace_back(config.pythonPaths[i]);
  if (config.venvPath) options.venvPath = std::string(config.venvPath);
  options.noAutoVenv = config.noAutoVenv;
  options.typeHooks = wsgiNativeTypeHooks();
  return options;
}

bool stopApplicationThreads(Worker& worker) {
  if (!worker.app.stopThreads) return true;
  uint64_t now = at_monotonic_ms();
  uint64_t waitMs = worker.config.gracefulShutdownMs;
  if (worker.drainStartedMs != 0) {
    uint64_t deadline = worker.drainStartedMs + worker.config.gracefulShutdownMs;
    waitMs = deadline > now ? deadline - now : 0;
  }
  return worker.app.stopThreads(worker, waitMs);
}

std::unique_ptr<Worker> makeWorker(const ServerConfig& config, int32_t listenFD, int32_t controlFD,
                                   LoadedApplication& loaded, int32_t metricsSlot, bool listenerShared,
                                   const ASGILifespanPlan& lifespan) {
  std::optional<Poller> poller = Poller::create(Poller::defaultMaxEvents);
  if (!poller) {
    Log::error("cannot create the readiness poller");
    return nullptr;
  }
  auto worker = std::make_unique<Worker>(config, listenFD, std::move(*poller));
  worker->appProtocol = loaded.proto;
  worker->signalFD = controlFD;
  worker->listenerShared = listenerShared;
  worker->interpreter.release = at_gil_save;
  worker->interpreter.reacquire = at_gil_restore;
  worker->app.connectionOpened = rememberPeer;
  worker->timesRequests = config.accessLog || config.metricsPort != 0;
  if (config.metricsPort != 0 && !worker->openMetricsListener(metricsSlot)) {
    worker->listenFD = -1;
    return nullptr;
  }
  if (config.tlsEnabled()) {
    // Each worker has a context of its own; one that cannot be built keeps
    // the worker from starting (the reason was logged).
    worker->tls = TLSContext::make(config);
    if (!worker->tls) {
      worker->listenFD = -1;
      return nullptr;
    }
  }
  if (!attachApplication(*worker, config, loaded, lifespan)) {
    // The listener stays with the caller when the worker never ran.
    worker->listenFD = -1;
    return nullptr;
  }
  if (!worker->registerListener()) {
    worker->listenFD = -1;
    return nullptr;
  }
  return worker;
}

void logReady(const ServerConfig& config, AppProtocol proto, int64_t threads) {
  Log::info([&](LogLine& l) {
    l.str(proto == AppProtocol::asgi ? "worker ready (ASGI) on " : "worker ready (WSGI) on ");
    if (config.unixPath) {
      l.cstr(config.unixPath);
    } else {
      l.cstr(config.host);
      l.str(":");
      l.integer(config.port);
    }
    if (threads > 0) {
      l.str(" with ");
      l.integer(threads);
      l.str(" free-threaded workers");
    }
    if (proto == AppProtocol::wsgi && config.wsgiThreads >= 2) {
      l.str(" with ");
      l.integer(config.wsgiThreads);
      l.str(" application threads");
    }
  });
}

bool serveWorker(const ServerConfig& config, int32_t listenFD, int32_t metricsSlot, bool listenerShared) {
  // Signals are taken before the application is imported, so a shutdown
  // signal that arrives meanwhile waits in the pipe instead of being lost.
  // The relay arms the exit watchdog when the signal arrives: an inline
  // application call that never returns would keep the loop from seeing it.
  SignalRelay signals;
  if (!signals.start(watchdogSeconds(config.gracefulShutdownMs))) return false;
  std::optional<LoadedApplication> loaded = bootInterpreter(interpreterOptions(config));
  if (!loaded) {
    Interpreter::finalize();
    return false;
  }
  std::unique_ptr<Worker> worker =
      makeWorker(config, listenFD, signals.workerFD(), *loaded, metricsSlot, listenerShared);
  if (!worker) {
    loaded->app.clear();
    Interpreter::finalize();
    return false;
  }
  worker->ownsExitWatchdog = false;
  worker->drainingStarted = &notifySupervisorDraining;
  logReady(config, loaded->proto, 0);
  notifySupervisorReady();
  if (loaded->proto == AppProtocol::asgi) {
    runASGILoop(*worker);
  } else {
    runSynchronousLoop(*worker);
  }
  if (!stopApplicationThreads(*worker)) {
    // Application threads still run: tearing the worker or the interpreter
    // down under them could crash, so the process ends here, as orderly as
    // the shutdown that led to it.
    if (config.unixPath && !listenerShared) at_unlink(config.unixPath);
    at_exit_now(0);
  }
  worker.reset();
  at_worker_set_current(nullptr);
  loaded->app.clear();
  Interpreter::finalize();
  return true;
}

bool runWorker(const ServerConfig& config, int listenFD, int index) {
  return serveWorker(config, listenFD, index, true);
}

}  // namespace at
