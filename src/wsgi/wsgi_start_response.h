#pragma once
// start_response, which is also the write() callable of PEP 3333. The
// object keeps the status and headers the application gave; write() hands
// its bytes to a sink that the dispatcher installs for the request's
// duration.
#include "platform/at_py.h"
#include "python/types/native_type_hooks.h"

namespace at::WSGIStartResponse {

// Receives write(data): 0 on success, non-zero with a Python exception set.
using Sink = int (*)(void* context, PyObject* startResponse, PyObject* data);

// Interns the keyword name start_response looks for; call once after the
// interpreter is up (it is also done lazily). False with an exception pending.
bool prepare();

// A new "ambertail.StartResponse", never called, with no sink. Null with an
// exception on failure.
PyObject* make();

// The status and headers of the latest call (borrowed; null before any).
inline PyObject* status(PyObject* self) { return at_obj_ref(self); }
inline PyObject* headers(PyObject* self) { return at_obj_ref2(self); }
inline bool wasCalled(PyObject* self) { return at_obj_i0(self) != 0; }
inline bool headersSent(PyObject* self) { return at_obj_i1(self) != 0; }
inline void markHeadersSent(PyObject* self) { at_obj_set_i1(self, 1); }

inline void setSink(PyObject* self, Sink sink, void* context) {
  at_obj_set_ctx(self, context);
  at_obj_set_ctx2(self, reinterpret_cast<void*>(sink));
}
// write() raises "write() called outside its own request" from now on.
inline void clearSink(PyObject* self) {
  at_obj_set_ctx(self, nullptr);
  at_obj_set_ctx2(self, nullptr);
}

// The call implementation the type is registered with.
StartResponseTypeHooks hooks();

}  // namespace at::WSGIStartResponse
