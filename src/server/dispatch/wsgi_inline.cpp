// Running a WSGI application on the worker thread, and its write() callable.
#include "core/log.h"
#include "python/interned.h"
#include "python/py_error.h"
#include "python/py_ref.h"
#include "python/py_seq.h"
#include "server/dispatch/wsgi_dispatch_internal.h"
#include "server/worker/worker.h"
#include "wsgi/wsgi_start_response.h"

namespace at {

PyRef firstBodyItem(PyObject* iterator, const bool& stopped) {
  for (;;) {
    PyObject* item = at_iter_next(iterator);
    if (!item) return PyRef();
    if (at_is_bytes(item) && at_bytes_len(item) == 0) {
      at_decref(item);
      if (stopped) return PyRef();
      continue;
    }
    return PyRef::stealing(item);
  }
}

// close() of the application's result, when it has one; called exactly once
// on every path that obtained a result.
void closeResult(PyObject* result) {
  PyObject* close = at_lookup_attr(result, Interned::get(PyKey::nClose));
  if (!close) {
    if (at_err_check()) PyError::logPending("iterable close()");
    return;
  }
  PyObject* r = at_call0(close);
  at_decref(close);
  if (r)
    at_decref(r);
  else
    PyError::logPending("iterable close()");
}

namespace {

// A failure before the response could be completed: a 500 while no head went
// out, otherwise the connection is closed (the response cannot be repaired).
void failResponse(InlineWSGIState& state, PyObject* startResponse) {
  WSGIStartResponse::clearSink(startResponse);
  if (!state.connectionLive()) return;
  if (state.headersSent)
    state.worker->closeConnection(state.slot);
  else
    state.worker->failRequest(state.slot, 500);
}

int raise(PyObject* type, const char* text) {
  at_err_set_str(type, text);
  return -1;
}

}  // namespace

bool InlineWSGIState::connectionLive() const { return worker->table.isCurrent(slot, generation); }

void runInline(WSGIRuntime& runtime, PyObject* environ, WSGIProducer& producer) {
  InlineWSGIState& state = producer.state;
  PyObject* startResponse = producer.startResponse.borrowed();
  PyRef result = PyRef::stealing(runtime.call(environ, startResponse));
  if (state.aborted) {
    // write() already failed and said so; the application's reaction to that
    // (usually the same exception) is of no further interest.
    PyError::discardPending();
    if (result) closeResult(result.borrowed());
    return;
  }
  if (!result) {
    PyError::logPending("application error");
    failResponse(state, startResponse);
    return;
  }

  PyObject* r = result.borrowed();
  PyRef iterator;
  PyRef first;
  bool iterationRaised = false;
  if (!PySeq::isSequence(r)) {
    iterator = PyRef::stealing(at_iter(r));
    if (!iterator) {
      PyError::logPending("iterating the application response");
      failResponse(state, startResponse);
      closeResult(r);
      return;
    }
    first = firstBodyItem(iterator.borrowed(), state.aborted);
    iterationRaised = !first && at_err_check() != 0;
  }

  bool started = false;
  if (state.aborted) {
    PyError::discardPending();
  } else if (iterationRaised) {
    // Before anything reached the client the failure can still be answered.
    PyError::logPending("application iterator raised");
    failResponse(state, startResponse);
  } else if (!WSGIStartResponse::wasCalled(startResponse)) {
    Log::error("application returned without calling start_response");
    failResponse(state, startResponse);
  } else {
    started = emitWSGIHead(state, startResponse, r, first.borrowed());
  }
  first.clear();
  if (!started) {
    WSGIStartResponse::clearSink(startResponse);
    iterator.clear();
    closeResult(r);
    return;
  }
  producer.result = std::move(result);
  producer.iterator = std::move(iterator);
  runProducerTurn(producer);
}

int inlineSink(void* context, PyObject* startResponse, PyObject* data) {
  if (!context) return raise(at_exc_runtime(), "write() outside a request");
  return legacyWriteInline(*static_cast<InlineWSGIState*>(context), startResponse, data);
}

int legacyWriteInline(InlineWSGIState& state, PyObject* startResponse, PyObject* data) {
  if (state.aborted || !state.connectionLive()) {
    state.aborted = true;
    return raise(at_exc_os(), "the client closed the connection");
  }
  Worker& w = *state.worker;
  Connection& c = w.table[state.slot];
  if (!state.headersSent) {
    if (!WSGIStartResponse::wasCalled(startResponse)) return raise(at_exc_runtime(), "write() before start_response()");
    if (!writeWSGIHead(state, startResponse, nullptr)) {
      state.aborted = true;
      w.failRequest(state.slot, 500);
      return raise(at_exc_runtime(), "the response head was rejected");
    }
  }
  if (state.plan.suppressBody) return 0;
  if (!WSGIResponseBuilder::writeBodyPart(c.write, data, state.plan.chunked, state.limit)) {
    // The conversion error goes back to the application.
    Log::error("response body part");
    state.aborted = true;
    w.closeConnection(state.slot);
    return -1;
  }
  if (!pushWSGIOutput(state)) {
    state.aborted = true;
    if (!at_err_check()) raise(at_exc_os(), "the client closed the connection");
    return -1;
  }
  if (state.limit.overflowed) return raise(at_exc_runtime(), "write() went past the declared Content-Length");
  return 0;
}

}  // namespace at
