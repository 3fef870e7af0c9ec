// Installing the WSGI layer on a worker and turning a request into a call.
#include "server/dispatch/wsgi_dispatch.h"

#include <utility>

#include "core/bytes.h"
#include "core/log.h"
#include "http/forwarded.h"
#include "http/request_parser.h"
#include "python/interned.h"
#include "python/py_error.h"
#include "python/py_ref.h"
#include "server/dispatch/request_facts.h"
#include "server/connection/poll_token.h"
#include "server/dispatch/wsgi_dispatch_internal.h"
#include "server/wsgi_pool/wsgi_pool.h"
#include "server/wsgi_pool/wsgi_pool_worker.h"
#include "server/worker/worker.h"
#include "wsgi/wsgi_environ_overrides.h"
#include "wsgi/wsgi_input_stream.h"
#include "wsgi/wsgi_start_response.h"

namespace at {
namespace {

WSGIDispatchContext* contextOf(Worker& worker) { return static_cast<WSGIDispatchContext*>(worker.app.context); }

void onDispatch(Worker& worker, int32_t slot) { dispatchWSGI(worker, slot); }

void onConnectionClosing(Worker& worker, int32_t slot) {
  cancelPoolJob(worker, slot);
  abandonWSGIProducer(worker, slot);
}

void onContinue(Worker& worker, int32_t slot) {
  if (worker.table[slot].poolJob) {
    pumpPoolJob(worker, slot);
  } else {
    continueWSGIProducer(worker, slot);
  }
}

void onWakeup(Worker& worker) {
  if (WSGIPool* pool = contextOf(worker)->pool) takePoolOutput(worker, *pool);
}

bool onPendingWork(Worker& worker) {
  WSGIPool* pool = contextOf(worker)->pool;
  return pool && pool->inFlight() > 0;
}

bool onStopThreads(Worker& worker, uint64_t waitMs) {
  WSGIDispatchContext* context = contextOf(worker);
  if (!context || !context->pool) return true;
  if (!context->pool->shutdown(waitMs)) return false;
  delete context->pool;
  context->pool = nullptr;
  return true;
}

void onDestroy(Worker& worker) {
  WSGIDispatchContext* context = contextOf(worker);
  // Threads that would not stop keep their pool: it cannot be freed under them.
  if (context && onStopThreads(worker, worker.config.gracefulShutdownMs)) delete context;
  worker.app.context = nullptr;
}

// Starts the application threads and registers their wake-up pipe.
bool startPool(Worker& worker, WSGIDispatchContext& context, PyObject* app) {
  const ServerConfig& config = worker.config;
  context.pool = WSGIPool::create(config.wsgiThreads, app, config.writeHighWaterMark, config.writeLowWaterMark);
  if (!context.pool) {
    Log::error("could not start the WSGI thread pool");
    return false;
  }
  if (!worker.poller.add(context.pool->wakeupFD(), PollMask::read, PollToken::pool)) {
    Log::error("failed to register the WSGI pool wakeup pipe");
    return false;
  }
  worker.app.wakeup = &onWakeup;
  worker.app.hasPendingWork = &onPendingWork;
  worker.app.stopThreads = &onStopThreads;
  return true;
}

// wsgi.input for the request on `slot` and the body's length: a stream over
// the body in memory, or a reader of the file a large body was spooled to.
bool requestInput(Worker& worker, int32_t slot, PyRef& input, int64_t& bodyLength) {
  Connection& c = worker.table[slot];
  if (c.bodySpoolFD >= 0) {
    bodyLength = c.bodySpooled;
    int32_t fd = worker.takeSpooledBody(slot);
    if (fd < 0) {
      at_err_set_str(at_exc_os(), "the spooled request body cannot be read back");
      return false;
    }
    input = PyRef::stealing(at_file_reader(fd));
    if (!input) at_close(fd);
    return bool(input);
  }
  bodyLength = c.body.readableBytes();
  PyRef body = c.body.isEmpty() ? PyRef::retaining(Interned::emptyBytes)
                                : PyRef::stealing(at_bytes(c.body.readPointer(), bodyLength));
  if (!body) return false;
  input = PyRef::stealing(WSGIInputStream::make(body.borrowed()));
  return bool(input);
}

// Logs the pending error and answers 500.
void refuse(Worker& worker, int32_t slot, const char* context) {
  PyError::logPending(context);
  worker.failRequest(slot, 500);
}

}  // namespace

bool installWSGI(Worker& worker, PyObject* app) {
  const ServerConfig& config = worker.config;
  const bool several = config.resolvedWorkers() >= 2;
  const bool multiprocess = several && !config.freeThreaded;
  // Only threads that really run the application count: --wsgi-threads adds
  // them once a pool runs the calls; until then every call runs inline on
  // the worker thread, whatever the option says.
  const bool multithread = (several && config.freeThreaded) || config.wsgiThreads >= 2;
  std::optional<WSGIRuntime> runtime = WSGIRuntime::init(app, config.serverName, config.serverPortString,
                                                          config.scheme, config.rootPath, multiprocess, multithread);
  if (!runtime) return false;
  auto* context = new WSGIDispatchContext{std::move(*runtime)};
  worker.app.context = context;
  worker.app.dispatch = &onDispatch;
  worker.app.destroy = &onDestroy;
  worker.app.continueResponse = &onContinue;
  worker.app.connectionClosing = &onConnectionClosing;
  return config.wsgiThreads < 2 || startPool(worker, *context, app);
}

void dispatchWSGI(Worker& worker, int32_t slot) {
  WSGIDispatchContext* context = contextOf(worker);
  if (!context) {
    worker.failRequest(slot, 500);
    return;
  }
  Connection& c = worker.table[slot];
  const uint8_t* base = c.headBase();
  const HTTPHeaderRef* headers = worker.requestHeaders(slot);

  // WSGI has no way to take over the connection.
  if (isWebSocketUpgrade(c, base, headers)) {
    worker.failRequest(slot, 501);
    return;
  }

  PyRef input;
  int64_t bodyLength = 0;
  if (!requestInput(worker, slot, input, bodyLength)) return refuse(worker, slot, "allocating the request body");

  ForwardedInfo forwarded = forwardedFor(worker, c, base, headers);

  int64_t port = c.remotePortObj ? at_int_as_long(c.remotePortObj) : -1;
  if (port < 0) PyError::discardPending();
  PyRef environ = PyRef::stealing(
      context->runtime.buildEnviron(base, c.head, headers, input.borrowed(), bodyLength, c.remoteAddrObj, port));
  if (!environ) return refuse(worker, slot, "building the WSGI environ");

  if (c.isStream() && !c.flags.contains(ConnFlags::http3Stream) && c.h2Scheme &&
      !WSGIEnvironOverrides::setScheme(environ.borrowed(), true))
    return refuse(worker, slot, "setting the request scheme");

  if (!WSGIEnvironOverrides::applyForwarded(environ.borrowed(), forwarded))
    return refuse(worker, slot, "applying forwarded headers");

  PyRef startResponse = PyRef::stealing(WSGIStartResponse::make());
  if (!startResponse) return refuse(worker, slot, "allocating start_response");
  if (context->pool) {
    worker.dates.refresh();
    submitPoolJob(worker, *context->pool, slot, std::move(environ), std::move(startResponse));
    return;
  }
  // Each request runs in a context of its own: what it sets in context
  // variables neither leaks into the next request nor meets a response
  // whose body is interleaved with this one.
  PyRef requestContext = PyRef::stealing(at_context_copy_current());
  if (!requestContext) return refuse(worker, slot, "creating the request context");
  worker.dates.refresh();

  WSGIProducer producer;
  producer.state.worker = &worker;
  producer.state.slot = slot;
  producer.state.generation = c.generation;
  producer.startResponse = std::move(startResponse);
  producer.context = std::move(requestContext);
  WSGIStartResponse::setSink(producer.startResponse.borrowed(), &inlineSink, &producer.state);
  inRequestContext(producer.context.borrowed(), [&] {
    runInline(context->runtime, environ.borrowed(), producer);
    // Unless the body went on to the loop (and took the producer along).
    if (producer.startResponse) WSGIStartResponse::clearSink(producer.startResponse.borrowed());
  });
}

}  // namespace at
