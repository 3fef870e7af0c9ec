/*
 * Implements the call of the start_response object. Two or three arguments record the status and
 * headers, and one argument acts as write(), passing bytes to the sink the dispatcher installed.
 * The status and headers live in the object's two reference slots, and the first integer slot
 * marks that a call happened. The second integer slot marks that the headers were sent and is set
 * from outside.
 */
#include "wsgi/wsgi_start_response.h"

#include "python/types/start_response_type.h"
#include "wsgi/wsgi_response_builder.h"

namespace at::WSGIStartResponse {
namespace {

PyObject* excInfoKey = nullptr;  // interned "exc_info", kept for the process

PyObject* fail(PyObject* type, const char* text) {
  at_err_set_str(type, text);
  return nullptr;
}

// start_response(status, headers[, exc_info]).
PyObject* start(PyObject* self, PyObject* status, PyObject* headers, PyObject* excInfo) {
  if (!at_is_str(status)) return fail(at_exc_type(), "status must be a str");
  // A non-None exc_info allows a second call; once the headers are sent, it re-raises that
  // exception instead of replacing the status.
  if (excInfo && !at_is(excInfo, at_none())) {
    // After the head went out, the error can only propagate to the application.
    if (headersSent(self)) {
      at_err_restore_from_exc_info(excInfo);
      return nullptr;
    }
  } else if (!excInfo && wasCalled(self)) {
    return fail(at_exc_runtime(), "start_response() called twice without exc_info");
  }
  at_incref(status);
  at_obj_set_ref(self, status);
  at_incref(headers);
  at_obj_set_ref2(self, headers);
  // Marks the object as called, so a later two-argument call without exc_info raises RuntimeError.
  at_obj_set_i0(self, 1);
  at_incref(self);
  return self;
}

// write(data).
PyObject* write(PyObject* self, PyObject* data) {
  if (!wasCalled(self)) return fail(at_exc_runtime(), "write() before start_response()");
  if (!at_is_bytes(data)) {
    char text[160];
    WSGIResponseBuilder::refusedItemText(data, text, sizeof text);
    return fail(at_exc_type(), text);
  }
  // The sink function is stored as a raw pointer in the second context slot and its context in the
  // first; clearSink nulls both.
  auto sink = reinterpret_cast<Sink>(at_obj_ctx2(self));
  if (!sink) return fail(at_exc_runtime(), "write() called outside its own request");
  if (sink(at_obj_ctx(self), self, data) != 0) return nullptr;
  at_incref(at_none());
  return at_none();
}

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  int64_t n = at_tuple_size(args);
  // exc_info may also come as a keyword, as PEP 3333's signature allows.
  PyObject* excInfo = n == 3 ? at_tuple_get(args, 2) : nullptr;
  // The keyword is looked up only when there are two positional arguments, and the key is interned
  // lazily on first use.
  if (n == 2 && kwargs && at_is_dict(kwargs)) {
    if (!prepare()) return nullptr;
    excInfo = at_dict_get(kwargs, excInfoKey);
  }
  if (n == 2 || n == 3) return start(self, at_tuple_get(args, 0), at_tuple_get(args, 1), excInfo);
  if (n == 1) return write(self, at_tuple_get(args, 0));
  return fail(at_exc_type(), "start_response() takes 2 or 3 arguments");
}

}  // namespace

bool prepare() {
  if (excInfoKey) return true;
  excInfoKey = at_str_intern("exc_info");
  return excInfoKey != nullptr;
}

PyObject* make() { return at_obj_alloc(PyStartResponseType::type); }

StartResponseTypeHooks hooks() {
  StartResponseTypeHooks h;
  h.call = &call;
  return h;
}

}  // namespace at::WSGIStartResponse
