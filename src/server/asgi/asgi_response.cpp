// The HTTP/1 response messages of an ASGI application: "http.response.start"
// writes the head under the shared header rules, "http.response.body"
// writes the body within the declared length and ends the response.
#include "http/application_head.h"
#include "http/response_writer.h"
#include "python/interned.h"
#include "python/py_bytes_view.h"
#include "server/asgi/asgi_headers.h"
#include "server/asgi/asgi_internal.h"
#include "server/http2/h2_connection.h"
#include "server/worker/worker.h"

namespace at {
namespace {

bool raise(PyObject* type, const char* text) { return asgiRaise(type, text); }

// The application's status, or 0 when it is missing its mark. Interim (1xx)
// statuses are no final answer: sent as one, the client would take the
// connection for switched while the server goes on speaking HTTP/1.
int finalStatus(PyObject* status) {
  int64_t code = at_int_as_long(status);
  // A non-integer or overflowing status gives -1 with an error pending; clearing it lets the
  // caller raise its own "status out of range" instead. For example, 101 or 600 give 0, while 404
  // passes through.
  if (code == -1 && at_err_check()) at_err_clear();
  return code >= 200 && code <= 599 ? int(code) : 0;
}

// Copies the application's headers into `out`; false with the exception
// for the application.
bool copyHeaders(ByteBuffer& out, ApplicationHeadState& state, PyObject* headers) {
  // A false return from the lambda stops asgiEachHeader at that pair, with the exception already
  // set by raise.
  return asgiEachHeader(headers, [&](ByteSpan name, ByteSpan value) {
    AppHeaderOutcome outcome = ApplicationHead::copyHeader(out, state, name, value);
    if (outcome == AppHeaderOutcome::badContentLength) return raise(at_exc_value(), "malformed content-length");
    if (outcome == AppHeaderOutcome::rejected) return raise(at_exc_value(), "header contains a control character");
    return true;
  });
}

}  // namespace

// Always returns false, so a caller can end with `return asgiRaise(...)` and leave the exception
// set for the application.
bool asgiRaise(PyObject* type, const char* text) {
  at_err_set_str(type, text);
  return false;
}

bool asgiResponseStart(Worker& worker, int32_t slot, PyObject* message) {
  Connection& c = worker.table[slot];
  if (c.flags.contains(ConnFlags::responseStarted)) return raise(at_exc_runtime(), "http.response.start sent twice");
  PyObject* statusObj = at_dict_get(message, Interned::get(PyKey::status));
  if (!statusObj) return raise(at_exc_value(), "http.response.start needs a status");
  int status = finalStatus(statusObj);
  if (status == 0) return raise(at_exc_value(), "status out of range");
  // HTTP/2 streams share the checks above (the repeat guard, the missing status and the range) and
  // then build a HEADERS block instead of appending to c.write.
  if (c.isStream()) return asgiH2ResponseStart(worker, slot, status, message);

  worker.dates.refresh();
  ByteBuffer& out = c.write;
  // Anything queued before this head stays put. On a failed header copy, keepReadable cuts the
  // partial head back to this length.
  int64_t before = out.readableBytes();
  out.reserve(512);
  HTTPResponseWriter::writeStatusLine(out, status);
  ApplicationHeadState state;
  PyObject* headers = at_dict_get(message, Interned::get(PyKey::headers));
  if (headers && !at_is(headers, at_none()) && !copyHeaders(out, state, headers)) {
    out.keepReadable(before);
    return false;
  }
  // The framing depends on the status, the declared length and whether the request was HTTP/1.1.
  // Its bodyLimit becomes the byte budget that asgiResponseBody counts down.
  ResponseFraming framing = ApplicationHead::planFraming(status, state.declaredLength, c.head.httpMinor == 1);
  ByteSpan altSvc = worker.config.hasAltSvc() ? worker.config.altSvcValue() : ByteSpan();
  bool keep = ApplicationHead::finish(out, state, framing, c.flags.contains(ConnFlags::keepAlive), worker.dates, altSvc);
  c.flags.set(ConnFlags::keepAlive, keep);
  // A connection already marked suppressBody never gets chunked framing, because no body bytes
  // will be written for it.
  c.flags.set(ConnFlags::chunkedResponse, framing.chunked && !c.flags.contains(ConnFlags::suppressBody));
  if (!framing.bodyAllowed) c.flags.insert(ConnFlags::suppressBody);
  c.responseRemaining = framing.bodyLimit;
  c.flags.insert(ConnFlags::responseStarted);
  worker.logAccess(slot, status);
  return true;
}

bool asgiResponseBody(Worker& worker, int32_t slot, PyObject* message) {
  Connection& c = worker.table[slot];
  if (!c.flags.contains(ConnFlags::responseStarted))
    return raise(at_exc_runtime(), "http.response.body before http.response.start");
  if (c.flags.contains(ConnFlags::responseComplete))
    return raise(at_exc_runtime(), "http.response.body after the response was completed");
  PyObject* moreObj = at_dict_get(message, Interned::get(PyKey::moreBody));
  // at_is_true returns -1 on error, and the pending exception goes back to the application.
  int more = moreObj ? at_is_true(moreObj) : 0;
  if (more < 0) return false;

  bool suppressed = c.flags.contains(ConnFlags::suppressBody);
  bool overflow = false;
  PyObject* body = at_dict_get(message, Interned::get(PyKey::body));
  // A suppressed body is dropped without being counted against responseRemaining.
  if (body && !suppressed) {
    const uint8_t* data = nullptr;
    int64_t length = 0;
    PyObject* owner = nullptr;
    if (at_as_bytes(body, &data, &length, &owner) != 0) return false;
    // A negative responseRemaining means no limit. With 5 bytes left and an 8-byte body, 5 are
    // written, the budget reaches 0, and overflow ends the response even if more_body is set.
    if (c.responseRemaining >= 0 && length > c.responseRemaining) {
      length = c.responseRemaining;
      overflow = true;
    }
    if (c.responseRemaining >= 0) c.responseRemaining -= length;
    if (c.flags.contains(ConnFlags::chunkedResponse)) {
      HTTPResponseWriter::writeChunk(c.write, ByteSpan(data, length));
    } else {
      c.write.write(data, length);
    }
    at_release_bytes(owner);
  }
  // The flush can close the connection and free its slot, so the generation taken here lets
  // isCurrent confirm that the slot still holds the same connection.
  uint32_t generation = c.generation;
  if (more && !overflow) {
    worker.flush(slot);
    return true;
  }
  // The response ends here.
  bool shortfall = !suppressed && c.responseRemaining > 0;
  if (c.flags.contains(ConnFlags::chunkedResponse)) HTTPResponseWriter::writeLastChunk(c.write);
  if (overflow || shortfall) c.flags.remove(ConnFlags::keepAlive);
  c.flags.insert(ConnFlags::responseComplete);
  c.state = ConnState::writing;
  worker.flush(slot);
  if (worker.table.isCurrent(slot, generation)) asgiDeliverPendingReceive(worker, slot);
  // These errors are raised only after the response has been terminated and flushed, so the
  // connection is never left mid-response.
  if (overflow) return raise(at_exc_runtime(), "response body is longer than the declared Content-Length");
  if (shortfall) return raise(at_exc_runtime(), "response ended before the declared Content-Length was sent");
  return true;
}

}  // namespace at
