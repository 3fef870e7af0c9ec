#pragma once
// "ambertail.Callback": a Python callable that calls a native function with
// an integer context (for example a connection token).
#include <cstdint>

#include "platform/at_py.h"

namespace at::PyTrampoline {

// Called with the context, the positional argument tuple and the keyword
// dictionary (or null). A null result without an exception means None.
using Fn = PyObject* (*)(int64_t context, PyObject* args, PyObject* kwargs);

// The registered type (owned for the process), null before registerType().
extern PyObject* type;

// Creates the type; false after logging when that fails.
bool registerType();
// A new callable with ctx = fn and i0 = context; null (MemoryError) on failure.
PyObject* make(Fn fn, int64_t context);

}  // namespace at::PyTrampoline
