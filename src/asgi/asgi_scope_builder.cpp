/*
 * Builds ASGI scope dicts for incoming requests. init() builds a prototype dict once, holding the
 * type, asgi versions, scheme, root_path and optional server, along with the interned root path, a
 * scratch buffer and a cache of lowered header-name bytes. build() copies that prototype for each
 * request and adds the connection-specific keys and the request values taken from a parsed head.
 * Every failure path returns null or false with a Python exception set, except the server key,
 * whose failure is cleared. The move operations hand every owned pointer across and leave the
 * source empty, so destroy() on it releases nothing.
 */
#include "asgi/asgi_scope_builder.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "asgi/ascii_lower.h"
#include "core/alloc.h"
#include "core/bytes.h"
#include "http/root_path.h"
#include "python/dict_items.h"
#include "python/interned.h"
#include "python/py_ref.h"

namespace at {
namespace {

// Computed at compile time, so comparing it with a header's nameHash costs one integer test before
// the name bytes are compared.
constexpr uint32_t hostHash = headerNameHash("host");

PyObject* bytesOf(ByteSpan s) { return at_bytes(s.base, s.count); }

PyObject* textOf(ByteSpan s) { return at_str_utf8(s.base, s.count); }

// A read-only view of a new dict holding these items.
PyObject* readOnlyMapping(std::initializer_list<std::pair<PyKey, PyObject*>> items) {
  // If any insertion fails, the dict is released on return and null comes back with the error from
  // setItem still pending.
  PyRef d = PyRef::stealing(at_dict_new());
  if (!d) return nullptr;
  for (const auto& [key, value] : items)
    if (!setItem(d.borrowed(), key, value)) return nullptr;
  return at_mapping_proxy(d.borrowed());
}

}  // namespace

std::optional<ASGIScopeBuilder> ASGIScopeBuilder::init(const char* scheme, const char* rootPath,
                                                       const char* serverHost, int serverPort,
                                                       PyObject* lifespanState, int64_t scratchCapacity) {
  // Every scope gets a shallow copy, which only a dict can give.
  if (lifespanState && !at_is_dict(lifespanState)) {
    at_err_set_str(at_exc_type(), "the lifespan state must be a dict");
    return std::nullopt;
  }
  ASGIScopeBuilder b;
  // A capacity of zero or less becomes 1, so the scratch buffer always gets a real allocation.
  b.scratchCapacity = scratchCapacity > 0 ? scratchCapacity : 1;
  b.scratch = static_cast<uint8_t*>(checkedMalloc(b.scratchCapacity, "the ASGI scratch buffer"));
  b.headerNames = PyStringCache(headerNameCacheLog2);
  if (lifespanState) {
    // The builder holds its own reference to the state, released in destroy().
    at_incref(lifespanState);
    b.lifespanState = lifespanState;
  }
  if (!b.buildPrototype(scheme, rootPath, serverHost, serverPort)) return std::nullopt;
  return std::optional<ASGIScopeBuilder>(std::move(b));
}

bool ASGIScopeBuilder::buildPrototype(const char* scheme, const char* rootPathText, const char* serverHost,
                                      int serverPort) {
  // A null root path is treated as "". The interned string is kept as a member and its UTF-8 bytes
  // are kept as a span, which pathBelowRoot uses to strip the root from each request path.
  rootPath = at_str_intern(rootPathText ? rootPathText : "");
  int64_t rootLength = 0;
  const char* rootBytes = rootPath ? at_str_utf8_data(rootPath, &rootLength) : nullptr;
  if (!rootBytes) return false;
  rootPathBytes = ByteSpan(rootBytes, rootLength);

  PyRef versions = PyRef::stealing(readOnlyMapping(
      {{PyKey::version, Interned::get(PyKey::v30)}, {PyKey::specVersion, Interned::get(PyKey::v23)}}));
  if (!versions) return false;
  PyRef noOptions = PyRef::stealing(readOnlyMapping({}));
  // The WebTransport extensions value is a read-only {"webtransport": {}}. It is built once and
  // shared by every scope that carries extensions.
  webtransportExtensions = noOptions ? readOnlyMapping({{PyKey::vWebTransport, noOptions.borrowed()}}) : nullptr;
  if (!webtransportExtensions) return false;

  // Copies keep the prototype's table size, so a scope never grows while
  // its request values are added.
  prototype = at_dict_new_presized(maxScopeKeys);
  if (!prototype) return false;
  PyObject* d = prototype;
  if (!setItem(d, PyKey::type, Interned::get(PyKey::vHTTP))) return false;
  if (!setItem(d, PyKey::asgi, versions.borrowed())) return false;
  if (!setOwned(d, PyKey::scheme, at_str_intern(scheme ? scheme : "http"))) return false;
  if (!setItem(d, PyKey::rootPath, rootPath)) return false;
  if (serverHost) {
    // The server's address is informative: without it the key is left out.
    PyRef host = PyRef::stealing(at_str_utf8(serverHost, int64_t(std::strlen(serverHost))));
    // A negative port is given as None in the server tuple.
    PyRef port = serverPort >= 0 ? PyRef::stealing(at_int(serverPort)) : PyRef::retaining(at_none());
    PyObject* server = host && port ? at_tuple2(host.borrowed(), port.borrowed()) : nullptr;
    if (server) return setOwned(d, PyKey::server, server);
    // Building the host string, port or tuple failed, so the error is cleared and the scope simply
    // lacks "server". A failure to store a finished tuple still returns false.
    at_err_clear();
  }
  return true;
}

ASGIScopeBuilder::ASGIScopeBuilder(ASGIScopeBuilder&& other) noexcept { take(other); }

ASGIScopeBuilder& ASGIScopeBuilder::operator=(ASGIScopeBuilder&& other) noexcept {
  if (this != &other) {
    destroy();
    take(other);
  }
  return *this;
}

void ASGIScopeBuilder::take(ASGIScopeBuilder& o) {
  prototype = std::exchange(o.prototype, nullptr);
  headerNames = std::move(o.headerNames);
  scratch = std::exchange(o.scratch, nullptr);
  scratchCapacity = std::exchange(o.scratchCapacity, 0);
  rootPath = std::exchange(o.rootPath, nullptr);
  rootPathBytes = std::exchange(o.rootPathBytes, ByteSpan());
  lifespanState = std::exchange(o.lifespanState, nullptr);
  webtransportExtensions = std::exchange(o.webtransportExtensions, nullptr);
}

void ASGIScopeBuilder::destroy() {
  std::free(scratch);
  scratch = nullptr;
  scratchCapacity = 0;
  rootPathBytes = ByteSpan();
  // at_xdecref tolerates the nulls left behind by take(), so a moved-from builder can be destroyed
  // without effect.
  for (PyObject** p : {&prototype, &rootPath, &lifespanState, &webtransportExtensions}) {
    at_xdecref(*p);
    *p = nullptr;
  }
  headerNames.destroy();
}

PyObject* ASGIScopeBuilder::decodedPath(ByteSpan path, bool escaped) {
  // Percent-decoding never lengthens its input (each "%XX" becomes one byte), so a path no longer
  // than the scratch buffer always fits. Longer or unescaped paths are returned as their raw text.
  if (escaped && path.count <= scratchCapacity) {
    int64_t n = percentDecode(path, scratch);
    return at_str_utf8(scratch, n);
  }
  return textOf(path);
}

PyObject* ASGIScopeBuilder::headerPair(ByteSpan name, uint32_t nameHash, ByteSpan value) {
  // Both the cache factory and lowerASCII write the whole name into scratch, so an oversize name
  // is refused before lookup.
  if (name.count > scratchCapacity) {
    at_err_set_str(at_exc_value(), "a header name is longer than the scratch buffer");
    return nullptr;
  }
  // The hash passed is always odd, so it is never zero. On a miss, the factory lowers the name
  // into scratch and makes bytes from it. For example, "Content-Type" is stored as
  // b"content-type".
  PyStringCache::Result r = headerNames.lookup(name, nameHash | 1u, [&]() -> PyObject* {
    lowerASCII(name.base, name.count, scratch);
    return at_bytes(scratch, name.count);
  });
  if (!r.object) return nullptr;
  // When the cache hands out a new reference, ownedName holds it so that it is released after the
  // tuple takes its own.
  PyRef ownedName = r.owned ? PyRef::stealing(r.object) : PyRef();
  PyRef valueBytes = PyRef::stealing(bytesOf(value));
  return valueBytes ? at_tuple2(r.object, valueBytes.borrowed()) : nullptr;
}

PyObject* ASGIScopeBuilder::headerList(const uint8_t* base, const HTTPRequestHead& head,
                                       const HTTPHeaderRef* headers) {
  // An absolute-form target names the host, whatever the Host header says:
  // its value replaces the header's, or is added when there is none.
  const ByteSpan authority = head.authority.span(base);
  const int64_t count = head.headerCount;
  // findHeader decides whether a Host header exists at all. With an authority present and no Host
  // header, the list gets one extra slot for an appended ("host", authority) pair.
  const bool addHost = !authority.isEmpty() && !findHeader(headers, count, base, "host");
  PyRef list = PyRef::stealing(at_list_new(count + (addHost ? 1 : 0)));
  if (!list) return nullptr;
  for (int64_t i = 0; i < count; i++) {
    const HTTPHeaderRef& h = headers[i];
    const ByteSpan name = h.name.span(base);
    // The hash test screens most names cheaply. The case-insensitive comparison confirms the
    // match, so "HOST" is replaced as well.
    const bool replaced = !authority.isEmpty() && h.nameHash == hostHash && equalsLowercased(name, "host");
    PyObject* pair = headerPair(name, h.nameHash, replaced ? authority : h.value.span(base));
    if (!pair) return nullptr;
    at_list_set(list.borrowed(), i, pair);
  }
  if (addHost) {
    PyObject* pair = headerPair(std::string_view("host"), hostHash, authority);
    if (!pair) return nullptr;
    at_list_set(list.borrowed(), count, pair);
  }
  return list.take();
}

PyObject* ASGIScopeBuilder::build(const uint8_t* base, const HTTPRequestHead& head, const HTTPHeaderRef* headers,
                                  PyObject* client, PyObject* scheme, bool websocket, bool webtransport,
                                  PyObject* subprotocols) {
  // Each scope is a copy of the prototype, so its fixed keys are already present and only the
  // per-request keys are written below.
  PyRef scope = PyRef::stealing(at_dict_copy(prototype));
  if (!scope) return nullptr;
  PyObject* d = scope.borrowed();

  if (scheme && !setItem(d, PyKey::scheme, scheme)) return nullptr;
  if (webtransport) {
    if (!setItem(d, PyKey::type, Interned::get(PyKey::vWebTransport))) return nullptr;
  } else if (websocket) {
    if (!setItem(d, PyKey::type, Interned::get(PyKey::vWebsocket))) return nullptr;
    if (subprotocols && !setItem(d, PyKey::subprotocols, subprotocols)) return nullptr;
  }

  // Only the major version 3 or 2 is distinguished there. Any other major falls to the minor test:
  // 1.1 gives the 1.1 key, and every other minor gives 1.0.
  const PyKey version = head.httpMajor == 3   ? PyKey::v3
                        : head.httpMajor == 2 ? PyKey::v2
                        : head.httpMinor == 1 ? PyKey::v11
                                              : PyKey::v10;
  if (!setItem(d, PyKey::httpVersion, Interned::get(version))) return nullptr;
  // Over HTTP/3 an application learns that it may open WebTransport sessions.
  if ((webtransport || head.httpMajor == 3) && !setItem(d, PyKey::extensions, webtransportExtensions))
    return nullptr;

  if (!websocket && !webtransport) {
    // A known method code yields a shared interned name. An unrecognised method falls back to a
    // new string made from its raw bytes.
    PyObject* method = Interned::methodName(HTTPMethodCode(uint8_t(head.method)));
    if (method ? !setItem(d, PyKey::method, method)
               : !setOwned(d, PyKey::method, textOf(head.methodSlice.span(base))))
      return nullptr;
  }

  const ByteSpan path = head.path.span(base);
  if (!setOwned(d, PyKey::rawPath, bytesOf(path))) return nullptr;
  // raw_path keeps the full undecoded path, while path is decoded only after the root prefix is
  // stripped.
  const ByteSpan below = pathBelowRoot(path, rootPathBytes);
  if (!setOwned(d, PyKey::path, decodedPath(below, head.flags.contains(HTTPRequestFlag::escapedPath))))
    return nullptr;
  // An empty query reuses the one shared empty bytes object instead of allocating a new one.
  if (head.query.isEmpty() ? !setItem(d, PyKey::queryStringBytes, Interned::emptyBytes)
                           : !setOwned(d, PyKey::queryStringBytes, bytesOf(head.query.span(base))))
    return nullptr;

  if (client && !setItem(d, PyKey::client, client)) return nullptr;
  if (!setOwned(d, PyKey::headers, headerList(base, head, headers))) return nullptr;
  // Each connection sees what lifespan start-up stored, and what it adds
  // stays its own.
  if (lifespanState && !setOwned(d, PyKey::state, at_dict_copy(lifespanState))) return nullptr;
  return scope.take();
}

}  // namespace at
