#pragma once
// wsgi.input: a read-only stream over the request body, which the server
// has received completely before the application runs.
#include "platform/at_py.h"
#include "python/types/native_type_hooks.h"

namespace at::WSGIInputStream {

// A new "ambertail.Input" over `body` (a bytes object; a reference is
// taken), positioned at its start. Null with an exception on failure.
PyObject* make(PyObject* body);

// The method implementations the type is registered with.
InputTypeHooks hooks();

}  // namespace at::WSGIInputStream
