#pragma once
// Changes the dispatcher makes to a freshly built environ: the scheme of an
// HTTP/2 stream, and what a trusted proxy forwarded.
#include "http/forwarded.h"
#include "platform/at_py.h"

namespace at::WSGIEnvironOverrides {

// "wsgi.url_scheme" becomes "https" or "http". False with an exception pending.
bool setScheme(PyObject* environ, bool https);

// A forwarded client replaces "REMOTE_ADDR" (and empties "REMOTE_PORT": the
// headers carry no port); a forwarded scheme replaces "wsgi.url_scheme".
// False with an exception pending.
bool applyForwarded(PyObject* environ, const ForwardedInfo& info);

}  // namespace at::WSGIEnvironOverrides
