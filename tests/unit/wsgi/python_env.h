#pragma once
// The embedded interpreter for the WSGI unit tests, started once for the
// whole executable with the WSGI types registered, and small helpers to run
// Python snippets against native objects.
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/at_py.h"
#include "python/py_ref.h"

namespace at::test {

// Runs `source` with the named objects as globals. Returns repr(result) of
// the global `result`, or "<ExceptionType>: <message>" when the snippet
// raised.
std::string py(const char* source, std::initializer_list<std::pair<const char*, PyObject*>> objects = {});

// The value of a Python expression (a new reference); aborts the test
// executable on an error, which only a broken test can cause.
PyRef pyValue(const char* expression);

// "<ExceptionType>: <message>" of the pending exception (cleared), or "" when
// none is pending.
std::string pendingError();

}  // namespace at::test
