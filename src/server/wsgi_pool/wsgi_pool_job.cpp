// A job's application call on a pool thread: the head and body are staged
// privately and handed to the worker in runs, and write() goes the same way.
#include "core/log.h"
#include "http/response_writer.h"
#include "python/py_error.h"
#include "python/py_ref.h"
#include "python/py_seq.h"
#include "server/dispatch/wsgi_dispatch_internal.h"
#include "server/wsgi_pool/wsgi_pool.h"
#include "wsgi/wsgi_response_builder.h"
#include "wsgi/wsgi_start_response.h"

namespace at {
namespace {

// One job on its pool thread; the context of the pooled write() sink.
struct PooledRun {
  WSGIPool* pool = nullptr;   // the job's pool
  WSGIJob* job = nullptr;     // the job
  ByteBuffer staging;         // bytes made since the last hand-off
  WSGIJobOutcome outcome;     // the response so far
  bool stopped = false;       // cancelled, or write() failed: nothing more is produced

  bool handoff() {
    if (stopped) return false;
    if (!pool->handoff(job, staging, outcome)) stopped = true;
    return !stopped;
  }
};

int raise(PyObject* type, const char* text) {
  at_err_set_str(type, text);
  return -1;
}

WSGIRequestSnapshot snapshotOf(const WSGIJob& job) {
  WSGIRequestSnapshot s;
  s.httpMinor = job.httpMinor;
  s.keepAlive = job.keepAliveIn;
  s.suppressBody = job.suppressBody;
  s.dates = &job.date;
  s.altSvc = job.altSvc;
  s.multiplexed = job.multiplexed;
  return s;
}

// The head into the staging buffer; false (logged) when it is refused.
bool writeHead(PooledRun& run, PyObject* result) {
  PyObject* startResponse = run.job->startResponse;
  WSGIHeadPlan plan = WSGIResponseBuilder::writeHead(run.staging, WSGIStartResponse::status(startResponse),
                                                     WSGIStartResponse::headers(startResponse), startResponse,
                                                     result, snapshotOf(*run.job));
  if (!plan.ok) {
    if (plan.refusedItem)
      logRefusedItem(plan.refusedItem);
    else
      Log::error(plan.failure);
    run.outcome.failed = true;
    return false;
  }
  WSGIJobOutcome& o = run.outcome;
  o.headersWritten = true;
  o.status = plan.status;
  o.chunked = plan.chunked;
  o.keepAlive = plan.keepAlive;
  o.bodySuppressed = plan.suppressBody;
  o.limit = plan.suppressBody ? WSGIBodyLimit::unlimited() : WSGIBodyLimit::declared(plan.declaredLength);
  return true;
}

// One body part into the staging buffer; false (logged, failed) when it is
// not bytes.
bool writePart(PooledRun& run, PyObject* part) {
  if (run.outcome.bodySuppressed) return true;
  if (WSGIResponseBuilder::writeBodyPart(run.staging, part, run.outcome.chunked, run.outcome.limit)) return true;
  if (at_is_bytes_like(part)) {
    PyError::logPending("response body part");
  } else {
    PyError::discardPending();
    logRefusedItem(part);
  }
  run.outcome.failed = true;
  return false;
}

int pooledSink(void* context, PyObject* startResponse, PyObject* data) {
  if (!context) return raise(at_exc_runtime(), "write() outside a request");
  PooledRun& run = *static_cast<PooledRun*>(context);
  if (run.stopped) return raise(at_exc_os(), "the client closed the connection");
  if (!run.outcome.headersWritten) {
    if (!WSGIStartResponse::wasCalled(startResponse)) return raise(at_exc_runtime(), "write() before start_response()");
    if (!writeHead(run, nullptr)) {
      run.stopped = true;
      return raise(at_exc_runtime(), "the response head was rejected");
    }
  }
  if (run.outcome.bodySuppressed) return 0;
  if (!WSGIResponseBuilder::writeBodyPart(run.staging, data, run.outcome.chunked, run.outcome.limit)) {
    // The conversion error goes back to the application.
    Log::error("response body part");
    run.outcome.failed = true;
    run.stopped = true;
    return -1;
  }
  if (!run.handoff()) {
    run.outcome.failed = true;
    return raise(at_exc_os(), "the client closed the connection");
  }
  if (run.outcome.limit.overflowed) return raise(at_exc_runtime(), "write() went past the declared Content-Length");
  return 0;
}

// The body after the head: an iterator's items are handed off one by one,
// a list's in runs of stageThreshold bytes. False when it stopped early.
bool produceBody(PooledRun& run, PyObject* result, PyObject* iterator, PyObject* first) {
  if (run.outcome.bodySuppressed) return true;
  if (iterator) {
    if (first && (!writePart(run, first) || !run.handoff())) return false;
    while (!run.outcome.limit.overflowed) {
      PyRef item = PyRef::stealing(at_iter_next(iterator));
      if (run.stopped) {
        PyError::discardPending();
        return false;
      }
      if (!item) {
        if (!at_err_check()) return true;
        PyError::logPending("application iterator raised");
        run.outcome.failed = true;
        return false;
      }
      if (!writePart(run, item.borrowed()) || !run.handoff()) return false;
    }
    return true;
  }
  for (int64_t i = 0; i < PySeq::count(result) && !run.outcome.limit.overflowed; i++) {
    if (!writePart(run, PySeq::item(result, i))) return false;
    if (run.staging.readableBytes() >= WSGIPool::stageThreshold && !run.handoff()) return false;
  }
  return true;
}

// Calls the application and stages its whole response.
void respond(PooledRun& run, PyObject* app) {
  WSGIJob* job = run.job;
  PyObject* startResponse = job->startResponse;
  PyRef result = PyRef::stealing(at_call2(app, job->environ, startResponse));
  if (run.stopped) {
    // write() already failed and said so.
    PyError::discardPending();
    if (result) closeResult(result.borrowed());
    return;
  }
  if (!result) {
    PyError::logPending("application error");
    run.outcome.failed = true;
    return;
  }
  PyObject* r = result.borrowed();
  PyRef iterator;
  PyRef first;
  if (!PySeq::isSequence(r)) {
    iterator = PyRef::stealing(at_iter(r));
    if (!iterator) {
      PyError::logPending("iterating the application response");
      run.outcome.failed = true;
      closeResult(r);
      return;
    }
    first = firstBodyItem(iterator.borrowed(), run.stopped);
  }
  bool ok = false;
  if (run.stopped) {
    PyError::discardPending();
  } else if (at_err_check()) {
    PyError::logPending("application iterator raised");
    run.outcome.failed = true;
  } else if (!WSGIStartResponse::wasCalled(startResponse)) {
    Log::error("application returned without calling start_response");
    run.outcome.failed = true;
  } else if (first && !at_is_bytes_like(first.borrowed())) {
    logRefusedItem(first.borrowed());
    run.outcome.failed = true;
  } else {
    ok = (run.outcome.headersWritten || writeHead(run, r)) && produceBody(run, r, iterator.borrowed(), first.borrowed());
  }
  first.clear();
  if (ok) {
    WSGIJobOutcome& o = run.outcome;
    if (o.limit.overflowed || o.limit.shortfall() > 0) {
      Log::warn(o.limit.overflowed ? "application produced more than its declared Content-Length"
                                   : "application produced less than its declared Content-Length");
      o.keepAlive = false;
    }
    if (o.chunked && !o.bodySuppressed) HTTPResponseWriter::writeLastChunk(run.staging);
  }
  // Whatever was staged goes out (a failure after the head still sends what
  // the client can use before the connection closes).
  run.handoff();
  WSGIStartResponse::clearSink(startResponse);
  iterator.clear();
  closeResult(r);
}

}  // namespace

WSGIJobOutcome runPooledApplication(WSGIPool& pool, PyObject* app, WSGIJob* job) {
  PooledRun run;
  run.pool = &pool;
  run.job = job;
  WSGIStartResponse::setSink(job->startResponse, &pooledSink, &run);
  // A context of its own per request, as on the worker thread: the pool
  // thread's variables do not carry from one job to the next.
  PyRef context = PyRef::stealing(at_context_copy_current());
  if (!context) {
    PyError::logPending("creating the request context");
    run.outcome.failed = true;
  } else {
    inRequestContext(context.borrowed(), [&] { respond(run, app); });
  }
  WSGIStartResponse::clearSink(job->startResponse);
  run.staging.destroy();
  return run.outcome;
}

}  // namespace at
