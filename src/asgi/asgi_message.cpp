#include "asgi/asgi_message.h"

#include "python/dict_items.h"
#include "python/py_ref.h"

namespace at::ASGIMessage {
namespace {

// A new dict {"type": type}, or null with an exception pending.
PyRef typed(PyKey type) {
  PyRef d = PyRef::stealing(at_dict_new());
  if (d && !setItem(d.borrowed(), PyKey::type, Interned::get(type))) d.clear();
  return d;
}

}  // namespace

PyObject* httpRequest(PyObject* body, bool moreBody) {
  PyRef d = typed(PyKey::vHTTPRequest);
  if (!d || !setItem(d.borrowed(), PyKey::body, body) ||
      !setItem(d.borrowed(), PyKey::moreBody, moreBody ? Interned::pyTrue : Interned::pyFalse))
    return nullptr;
  return d.take();
}

PyObject* httpDisconnect() { return typed(PyKey::vHTTPDisconnect).take(); }

}  // namespace at::ASGIMessage
