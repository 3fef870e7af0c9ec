/*
 * Rewrites a request's environ dict in place: its URL scheme, and the client address and scheme
 * taken from forwarded headers, returning false at the first failed step.
 */
#include "wsgi/wsgi_environ_overrides.h"

#include "python/interned.h"

namespace at::WSGIEnvironOverrides {

bool setScheme(PyObject* environ, bool https) {
  PyObject* value = Interned::get(https ? PyKey::vHTTPS : PyKey::vHTTP);
  return at_dict_set(environ, Interned::get(PyKey::wsgiURLScheme), value) == 0;
}

bool applyForwarded(PyObject* environ, const ForwardedInfo& info) {
  if (info.client) {
    PyObject* addr = at_str_latin1(info.client->base, info.client->count);
    if (!addr) return false;
    int rc = at_dict_set(environ, Interned::get(PyKey::remoteAddr), addr);
    at_decref(addr);
    if (rc != 0) return false;
    // The forwarded client's port is unknown, so the direct peer's port must not stay behind.
    if (at_dict_set(environ, Interned::get(PyKey::remotePort), Interned::emptyString) != 0) return false;
  }
  if (info.https && !setScheme(environ, *info.https)) return false;
  return true;
}

}  // namespace at::WSGIEnvironOverrides
