#pragma once
// The messages the server hands to an HTTP application's receive().
#include "platform/at_py.h"

namespace at::ASGIMessage {

// {"type": "http.request", "body": body, "more_body": moreBody}: a new dict,
// or null with an exception pending. body is borrowed.
PyObject* httpRequest(PyObject* body, bool moreBody);
// {"type": "http.disconnect"}: a new dict, or null with an exception pending.
PyObject* httpDisconnect();

}  // namespace at::ASGIMessage
