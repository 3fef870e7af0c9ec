#pragma once
// "ambertail.Immediate": an awaitable that is complete when created, so
// `await obj` yields its value without suspending.
#include "platform/at_py.h"

namespace at::PyImmediate {

// The registered type (owned for the process), null before registerType().
extern PyObject* type;

// Creates the type; false after logging when that fails.
bool registerType();
// A new awaitable holding value (gaining a reference; null stands for None).
PyObject* make(PyObject* value);

}  // namespace at::PyImmediate
