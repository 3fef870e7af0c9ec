// Writing a WSGI response on the worker thread: the head, the body parts
// with their limit, the end of the body and the hand-over to the worker.
#include "core/log.h"
#include "http/response_writer.h"
#include "python/py_error.h"
#include "python/py_ref.h"
#include "python/py_seq.h"
#include "server/dispatch/wsgi_dispatch_internal.h"
#include "server/worker/worker.h"
#include "wsgi/wsgi_start_response.h"

namespace at {
namespace {

// One turn of the loop writes at most this much of one response body, so
// a fast client of a long body does not keep the other connections waiting.
constexpr int64_t maxTurnBytes = 1048576;
constexpr int maxTurnItems = 256;

// One body part into the output; a part that cannot be read as bytes ends
// the response by closing the connection.
bool writePart(InlineWSGIState& state, PyObject* part) {
  Worker& w = *state.worker;
  if (WSGIResponseBuilder::writeBodyPart(w.table[state.slot].write, part, state.plan.chunked, state.limit)) return true;
  if (at_is_bytes_like(part)) {
    PyError::logPending("response body part");
  } else {
    PyError::discardPending();
    logRefusedItem(part);
  }
  w.closeConnection(state.slot);
  return false;
}

// The head of a response not started yet. A first item that is not bytes is
// known before the head, so it is refused while a 500 can still be answered.
bool startHead(InlineWSGIState& state, PyObject* startResponse, PyObject* result, PyObject* first) {
  if (first && !at_is_bytes_like(first)) {
    logRefusedItem(first);
    return false;
  }
  return writeWSGIHead(state, startResponse, result);
}

}  // namespace

void logRefusedItem(PyObject* item) {
  char text[160];
  int64_t n = WSGIResponseBuilder::refusedItemText(item, text, sizeof text);
  Log::error(std::string_view(text, size_t(n)));
}

bool pushWSGIOutput(InlineWSGIState& state) {
  Worker& w = *state.worker;
  if (!w.table[state.slot].isStream()) return w.flushWithBackpressure(state.slot, 0);
  // A stream is framed into its connection's output as far as the peer's
  // windows allow. While the connection's socket is what holds it back, the
  // application waits for the socket as it would on HTTP/1.1, so a large
  // body does not pile up in memory; what the windows hold back stays queued.
  for (;;) {
    if (!w.flush(state.slot) || !state.connectionLive()) return false;
    Connection& c = w.table[state.slot];
    if (c.write.readableBytes() <= w.config.writeHighWaterMark) return true;
    int32_t parent = c.parentSlot;
    if (parent < 0 || w.table[parent].write.readableBytes() <= w.config.writeHighWaterMark) return true;
    uint32_t generation = w.table[parent].generation;
    if (!w.flushWithBackpressure(parent, w.config.writeLowWaterMark) || !w.table.isCurrent(parent, generation))
      return false;
  }
}

WSGIRequestSnapshot snapshotOf(Worker& worker, int32_t slot) {
  const Connection& c = worker.table[slot];
  WSGIRequestSnapshot s;
  s.httpMinor = c.head.httpMinor;
  s.keepAlive = c.flags.contains(ConnFlags::keepAlive);
  s.suppressBody = c.flags.contains(ConnFlags::suppressBody);
  s.dates = &worker.dates;
  // HTTP/3 clients are already where Alt-Svc would send them.
  if (!c.flags.contains(ConnFlags::http3Stream)) s.altSvc = worker.config.altSvcValue();
  s.multiplexed = c.isStream();
  return s;
}

bool writeWSGIHead(InlineWSGIState& state, PyObject* startResponse, PyObject* result) {
  Worker& w = *state.worker;
  Connection& c = w.table[state.slot];
  WSGIHeadPlan plan = WSGIResponseBuilder::writeHead(c.write, WSGIStartResponse::status(startResponse),
                                                     WSGIStartResponse::headers(startResponse), startResponse, result,
                                                     snapshotOf(w, state.slot));
  if (!plan.ok) {
    if (plan.refusedItem)
      logRefusedItem(plan.refusedItem);
    else
      Log::error(plan.failure);
    return false;
  }
  c.flags.set(ConnFlags::keepAlive, plan.keepAlive);
  c.flags.set(ConnFlags::chunkedResponse, plan.chunked);
  c.flags.set(ConnFlags::suppressBody, plan.suppressBody);
  // A stream's staged head starts the response (and is logged) once it is encoded.
  if (!c.isStream()) {
    c.flags.insert(ConnFlags::responseStarted);
    w.logAccess(state.slot, plan.status);
  }
  state.plan = plan;
  state.limit = plan.suppressBody ? WSGIBodyLimit::unlimited() : WSGIBodyLimit::declared(plan.declaredLength);
  state.headersSent = true;
  return true;
}

bool emitWSGIHead(InlineWSGIState& state, PyObject* startResponse, PyObject* result, PyObject* first) {
  if (!state.connectionLive()) return false;
  if (!state.headersSent && !startHead(state, startResponse, result, first)) {
    WSGIStartResponse::clearSink(startResponse);
    state.worker->failRequest(state.slot, 500);
    return false;
  }
  if (!first || state.plan.suppressBody) return true;
  return writePart(state, first);
}

BodyProgress produceWSGIBody(WSGIProducer& producer) {
  InlineWSGIState& state = producer.state;
  if (state.plan.suppressBody) return BodyProgress::done;
  Worker& w = *state.worker;
  const bool streamed = bool(producer.iterator);
  // The items of an iterator go out one by one, as the application makes
  // them (it may be waiting for events between them); a list's are already
  // made and leave in runs of up to the low-water mark.
  const int64_t flushAbove = streamed ? 0 : w.config.writeLowWaterMark;
  int64_t written = 0;
  int items = 0;
  for (;;) {
    if (state.aborted || !state.connectionLive()) return BodyProgress::failed;
    if (w.table[state.slot].write.readableBytes() > flushAbove) {
      if (!w.flush(state.slot) || !state.connectionLive()) return BodyProgress::failed;
    }
    if (w.table[state.slot].write.readableBytes() > w.config.writeLowWaterMark) return BodyProgress::waiting;
    if (state.limit.overflowed) return BodyProgress::done;
    if (written >= maxTurnBytes || items >= maxTurnItems) return BodyProgress::yielded;
    PyRef item;
    if (streamed) {
      item = PyRef::stealing(at_iter_next(producer.iterator.borrowed()));
      // A write() from inside the iterator may have lost the connection.
      if (state.aborted || !state.connectionLive()) {
        PyError::discardPending();
        return BodyProgress::failed;
      }
      if (!item) {
        if (!at_err_check()) return BodyProgress::done;
        PyError::logPending("application iterator raised");
        w.closeConnection(state.slot);
        return BodyProgress::failed;
      }
    } else {
      if (producer.nextIndex >= PySeq::count(producer.result.borrowed())) return BodyProgress::done;
      item = PyRef::retaining(PySeq::item(producer.result.borrowed(), producer.nextIndex++));
    }
    int64_t before = w.table[state.slot].write.readableBytes();
    if (!writePart(state, item.borrowed())) return BodyProgress::failed;
    written += w.table[state.slot].write.readableBytes() - before;
    items++;
  }
}

void completeWSGIResponse(InlineWSGIState& state) {
  if (state.aborted || !state.connectionLive()) return;
  Worker& w = *state.worker;
  Connection& c = w.table[state.slot];
  if (state.limit.overflowed || state.limit.shortfall() > 0) {
    Log::warn(state.limit.overflowed ? "application produced more than its declared Content-Length"
                                     : "application produced less than its declared Content-Length");
    // The client cannot tell where this response ends: no further requests.
    c.flags.remove(ConnFlags::keepAlive);
    c.responseRemaining = state.limit.shortfall();
  }
  if (state.plan.chunked && !state.plan.suppressBody) HTTPResponseWriter::writeLastChunk(c.write);
  c.flags.insert(ConnFlags::responseComplete);
  c.state = ConnState::writing;
  w.flush(state.slot);
}

}  // namespace at
