#pragma once
// The embedded interpreter for the ASGI unit tests, started once for the
// whole executable, and a way to look at native results from Python.
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/at_py.h"
#include "python/py_ref.h"

namespace at::test {

// repr() of a Python expression evaluated with the named objects as globals,
// or "<ExceptionType>: <message>" when it raised.
std::string show(const char* expression, std::initializer_list<std::pair<const char*, PyObject*>> objects = {});

// The value of a Python expression (a new reference); aborts the test
// executable on an error, which only a broken test can cause.
PyRef value(const char* expression);

// "<ExceptionType>: <message>" of the pending exception (cleared), or "" when
// none is pending.
std::string takeError();

}  // namespace at::test
