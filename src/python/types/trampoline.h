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

// The same with a second integer handed to the function: what a connection
// token alone cannot tell, such as which request on the connection the
// callable belongs to.
using TaggedFn = PyObject* (*)(int64_t context, int64_t tag, PyObject* args, PyObject* kwargs);
// A new callable with ctx2 = fn, i0 = context and i1 = tag.
PyObject* makeTagged(TaggedFn fn, int64_t context, int64_t tag);

}  // namespace at::PyTrampoline
