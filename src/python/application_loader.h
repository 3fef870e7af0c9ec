#pragma once
// Resolving MODULE:ATTRIBUTE to an object, and telling WSGI from ASGI.
#include <string_view>

#include "core/app_protocol.h"
#include "platform/at_py.h"

namespace at::Interpreter {

// The object named by the target (new reference), or null after logging.
// "m:a.b" imports m and follows a then b; without a colon, "m.a" imports m
// and takes a; a bare "m" imports m and takes the first of application,
// app, asgi, wsgi that exists. A target ending in ":" or "." names the
// module itself.
PyObject* loadApplication(std::string_view target);

// WSGI when the support module's detect_protocol says so; every failure
// counts as ASGI.
AppProtocol detectProtocol(PyObject* app);

}  // namespace at::Interpreter
