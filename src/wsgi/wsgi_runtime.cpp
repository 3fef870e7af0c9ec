/*
 * Turns a parsed request into a WSGI environ dict. init allocates a scratch buffer, interns the
 * protocol strings and builds a prototype dict of the entries that are the same for every request.
 * Each buildEnviron call copies that prototype and adds the request's method, path, query,
 * protocol, client address, input stream and headers. Path decoding and header key building both
 * write into the one scratch buffer, so calls on one runtime must not overlap.
 */
#include "wsgi/wsgi_runtime.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/alloc.h"
#include "core/bytes.h"
#include "http/root_path.h"
#include "python/dict_items.h"
#include "python/interned.h"
#include "python/interpreter.h"
#include "python/py_error.h"
#include "python/py_ref.h"
#include "wsgi/wsgi_input_stream.h"
#include "wsgi/wsgi_start_response.h"

namespace at {
namespace {

// Hashes of the names addHeaders treats specially; an exact comparison of the name still follows
// each match, since other names can share a hash.
constexpr std::string_view keyPrefix = "HTTP_";
constexpr uint32_t contentLengthHash = headerNameHash("content-length");
constexpr uint32_t contentTypeHash = headerNameHash("content-type");
constexpr uint32_t proxyHash = headerNameHash("proxy");
constexpr uint32_t cookieHash = headerNameHash("cookie");

// Header name byte -> environ key byte: letters upper-cased, "-" to "_".
constexpr std::array<uint8_t, 256> makeKeyTable() {
  // Every byte maps to itself except lowercase letters and "-", so "x-forwarded-for" becomes
  // "X_FORWARDED_FOR".
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; b++) t[size_t(b)] = uint8_t(b);
  for (int b = 'a'; b <= 'z'; b++) t[size_t(b)] = uint8_t(b - 32);
  t['-'] = '_';
  return t;
}
constexpr std::array<uint8_t, 256> keyTable = makeKeyTable();

PyObject* latin1(ByteSpan s) { return at_str_latin1(s.base, s.count); }

}  // namespace

std::optional<WSGIRuntime> WSGIRuntime::init(PyObject* app, const char* serverName, const char* serverPort,
                                             const char* scheme, const char* rootPath, bool multiprocess,
                                             bool multithread, int64_t scratchCapacity) {
  WSGIRuntime rt;
  rt.app = app;
  // At least 64 bytes, whatever the caller asks for; this size bounds the longest header name and
  // escaped path that are handled in full.
  rt.scratchCapacity = scratchCapacity > 64 ? scratchCapacity : 64;
  rt.scratch = static_cast<uint8_t*>(checkedMalloc(rt.scratchCapacity, "the WSGI scratch buffer"));
  int64_t rootLength = rootPath ? int64_t(std::strlen(rootPath)) : 0;
  if (rootLength > 0) {
    rt.rootPath = static_cast<uint8_t*>(checkedMalloc(rootLength, "the WSGI root path"));
    std::memcpy(rt.rootPath, rootPath, size_t(rootLength));
    rt.rootPathLength = rootLength;
  }
  rt.headerKeys = PyStringCache(headerKeyCacheLog2);
  // Each string is interned only when the one before it succeeded, so the single check of hostKey
  // below covers all five.
  rt.protocol11 = at_str_intern("HTTP/1.1");
  rt.protocol10 = rt.protocol11 ? at_str_intern("HTTP/1.0") : nullptr;
  rt.protocol2 = rt.protocol10 ? at_str_intern("HTTP/2") : nullptr;
  rt.protocol3 = rt.protocol2 ? at_str_intern("HTTP/3") : nullptr;
  rt.hostKey = rt.protocol3 ? at_str_intern("HTTP_HOST") : nullptr;
  if (!rt.hostKey || !WSGIStartResponse::prepare() ||
      !rt.buildPrototype(serverName, serverPort, scheme, multiprocess, multithread)) {
    PyError::logPending("building the WSGI environ prototype");
    return std::nullopt;
  }
  return std::optional<WSGIRuntime>(std::move(rt));
}

bool WSGIRuntime::buildPrototype(const char* serverName, const char* serverPort, const char* scheme,
                                 bool multiprocess, bool multithread) {
  // buildEnviron copies this dict for every request, so these entries appear in each environ
  // unless a request sets them again.
  prototype = at_dict_new();
  if (!prototype) return false;
  PyObject* d = prototype;
  // SCRIPT_NAME is the root path's bytes one character each, like PATH_INFO,
  // so that the two join back into the path the client asked for.
  PyObject* script = rootPathLength > 0 ? at_str_latin1(rootPath, rootPathLength) : nullptr;
  if (rootPathLength > 0 ? !setOwned(d, PyKey::scriptName, script) : !setItem(d, PyKey::scriptName, Interned::emptyString))
    return false;
  if (!setOwned(d, PyKey::serverName, at_str_intern(serverName ? serverName : ""))) return false;
  if (!setOwned(d, PyKey::serverPort, at_str_intern(serverPort ? serverPort : ""))) return false;
  if (!setOwned(d, PyKey::wsgiURLScheme, at_str_intern(scheme ? scheme : "http"))) return false;
  if (!setItem(d, PyKey::wsgiVersion, Interned::wsgiVersionTuple)) return false;
  // Without a captured sys.stderr, wsgi.errors is None.
  if (!setItem(d, PyKey::wsgiErrors, Interpreter::sysStderr ? Interpreter::sysStderr : at_none())) return false;
  if (!setItem(d, PyKey::wsgiMultithread, multithread ? at_true() : at_false())) return false;
  if (!setItem(d, PyKey::wsgiMultiprocess, multiprocess ? at_true() : at_false())) return false;
  if (!setItem(d, PyKey::wsgiRunOnce, at_false())) return false;
  if (!setItem(d, PyKey::wsgiInputTerminated, at_true())) return false;
  // Without the helper class the key is simply absent.
  PyObject* wrapper = Interpreter::glue ? at_getattr(Interpreter::glue, "FileWrapper") : nullptr;
  if (wrapper) {
    bool ok = setItem(d, PyKey::wsgiFileWrapper, wrapper);
    at_decref(wrapper);
    if (!ok) return false;
  } else {
    // Drops the exception a failed attribute lookup leaves, so it does not surface during a later
    // call.
    PyError::discardPending();
  }
  return true;
}

WSGIRuntime::WSGIRuntime(WSGIRuntime&& other) noexcept { take(other); }

// This runtime's own buffers and references are released before the other's are taken;
// self-assignment is skipped, since destroy would free what take then copies.
WSGIRuntime& WSGIRuntime::operator=(WSGIRuntime&& other) noexcept {
  if (this != &other) {
    destroy();
    take(other);
  }
  return *this;
}

// Leaves the source with null pointers and zero sizes, so destroying it afterwards frees nothing
// twice.
void WSGIRuntime::take(WSGIRuntime& o) {
  app = std::exchange(o.app, nullptr);
  prototype = std::exchange(o.prototype, nullptr);
  headerKeys = std::move(o.headerKeys);
  protocol11 = std::exchange(o.protocol11, nullptr);
  protocol10 = std::exchange(o.protocol10, nullptr);
  protocol2 = std::exchange(o.protocol2, nullptr);
  protocol3 = std::exchange(o.protocol3, nullptr);
  hostKey = std::exchange(o.hostKey, nullptr);
  scratch = std::exchange(o.scratch, nullptr);
  scratchCapacity = std::exchange(o.scratchCapacity, 0);
  rootPath = std::exchange(o.rootPath, nullptr);
  rootPathLength = std::exchange(o.rootPathLength, 0);
}

void WSGIRuntime::destroy() {
  std::free(scratch);
  scratch = nullptr;
  scratchCapacity = 0;
  std::free(rootPath);
  rootPath = nullptr;
  rootPathLength = 0;
  // Releases the prototype and the interned strings; at_xdecref accepts the nulls that a failed
  // init or a moved-from runtime leaves.
  for (PyObject** p : {&prototype, &protocol11, &protocol10, &protocol2, &protocol3, &hostKey}) {
    at_xdecref(*p);
    *p = nullptr;
  }
  headerKeys.destroy();
  app = nullptr;
}

ByteSpan WSGIRuntime::pathBelowRoot(ByteSpan path) const {
  return at::pathBelowRoot(path, ByteSpan(rootPath, rootPathLength));
}

// The decoded path goes through the scratch buffer and is decoded only when the escaped path fits
// in it; a longer path is passed on as it arrived, escapes included.
PyObject* WSGIRuntime::pathInfo(ByteSpan path, bool escaped) {
  if (escaped && path.count <= scratchCapacity) {
    int64_t n = percentDecode(path, scratch);
    return at_str_latin1(scratch, n);
  }
  return latin1(path);
}

PyObject* WSGIRuntime::buildEnviron(const uint8_t* base, const HTTPRequestHead& head, const HTTPHeaderRef* headers,
                                    PyObject* body, PyObject* remoteAddr, int64_t remotePort) {
  // make takes its own reference to body; this PyRef drops the stream's creation reference when
  // buildEnviron returns.
  PyRef input = PyRef::stealing(WSGIInputStream::make(body));
  if (!input) return nullptr;
  return buildEnviron(base, head, headers, input.borrowed(), at_bytes_len(body), remoteAddr, remotePort);
}

PyObject* WSGIRuntime::buildEnviron(const uint8_t* base, const HTTPRequestHead& head, const HTTPHeaderRef* headers,
                                    PyObject* input, int64_t bodyLength, PyObject* remoteAddr, int64_t remotePort) {
  // Each request starts from a fresh copy of the prototype, so an application that changes its
  // environ leaves the next request's untouched.
  PyRef environ = PyRef::stealing(at_dict_copy(prototype));
  if (!environ) return nullptr;
  PyObject* d = environ.borrowed();

  // Known methods reuse an interned name; any other method becomes a new string built from the
  // request bytes.
  PyObject* method = Interned::methodName(HTTPMethodCode(uint8_t(head.method)));
  if (method ? !setItem(d, PyKey::requestMethod, method) : !setOwned(d, PyKey::requestMethod, latin1(head.methodSlice.span(base))))
    return nullptr;

  ByteSpan path = pathBelowRoot(head.path.span(base));
  if (!setOwned(d, PyKey::pathInfo, pathInfo(path, head.flags.contains(HTTPRequestFlag::escapedPath))))
    return nullptr;

  if (head.query.isEmpty() ? !setItem(d, PyKey::queryString, Interned::emptyString)
                           : !setOwned(d, PyKey::queryString, latin1(head.query.span(base))))
    return nullptr;

  // Major version 2 or 3 selects its own string; otherwise minor 1 gives HTTP/1.1 and any other
  // minor gives HTTP/1.0.
  PyObject* protocol = head.httpMajor == 2   ? protocol2
                       : head.httpMajor == 3 ? protocol3
                       : head.httpMinor == 1 ? protocol11
                                             : protocol10;
  if (!setItem(d, PyKey::serverProtocol, protocol)) return nullptr;

  // A null address or a negative port leaves that key unset; port 54321 becomes the string
  // "54321".
  if (remoteAddr && !setItem(d, PyKey::remoteAddr, remoteAddr)) return nullptr;
  if (remotePort >= 0) {
    // More room than the 20 characters that any int64 takes in decimal.
    uint8_t digits[24];
    int n = writeDecimal(remotePort, digits);
    if (!setOwned(d, PyKey::remotePort, at_str_latin1(digits, n))) return nullptr;
  }

  if (!setItem(d, PyKey::wsgiInput, input)) return nullptr;

  // The headers come after the fixed keys, and HTTP_HOST and CONTENT_LENGTH may then be set again,
  // so those later values win over the headers.
  if (!addHeaders(d, base, head, headers)) return nullptr;
  // An absolute-form target names the host, whatever the Host header says.
  if (!head.authority.isEmpty() && !setOwnedKey(d, hostKey, latin1(head.authority.span(base)))) return nullptr;
  // A chunked body is complete by now: its length goes where applications
  // look for it, since many read exactly CONTENT_LENGTH bytes and would
  // otherwise see an empty body.
  if (head.flags.contains(HTTPRequestFlag::chunked)) {
    uint8_t digits[24];
    int n = writeDecimal(bodyLength, digits);
    if (!setOwned(d, PyKey::contentLength, at_str_latin1(digits, n))) return nullptr;
  }
  return environ.take();
}

bool WSGIRuntime::addHeaders(PyObject* d, const uint8_t* base, const HTTPRequestHead& head,
                             const HTTPHeaderRef* headers) {
  // Content-Length and Content-Type get their keys without the HTTP_ prefix; every other accepted
  // header gets an HTTP_ key that is built once per name and kept in headerKeys.
  for (int64_t i = 0; i < head.headerCount; i++) {
    const HTTPHeaderRef& h = headers[i];
    ByteSpan name = h.name.span(base);
    PyObject* key = nullptr;
    bool ownedKey = false;
    if (h.nameHash == contentLengthHash && equalsLowercased(name, "content-length")) {
      // A repeated Content-Length is dropped rather than joined: the first value already in the
      // dict stands.
      key = Interned::get(PyKey::contentLength);
      // The parser admits a repeated length only with the same value, and
      // the application wants one number.
      if (at_dict_get(d, key)) continue;
    } else if (h.nameHash == contentTypeHash && equalsLowercased(name, "content-type")) {
      key = Interned::get(PyKey::contentType);
    } else {
      // A name with "_" could forge the key of a hyphenated one; "Proxy"
      // would become HTTP_PROXY, which libraries read as their proxy setting.
      if (findByte(name, cUnderscore) >= 0) continue;
      if (h.nameHash == proxyHash && equalsLowercased(name, "proxy")) continue;
      // The key and its terminating NUL must fit the scratch buffer, or the header is left out;
      // with 64 bytes, names of up to 58 bytes fit.
      if (name.count + int64_t(keyPrefix.size()) + 1 > scratchCapacity) continue;
      // The builder runs only on a cache miss, writing "HTTP_" and the mapped name into scratch
      // and interning the result as a C string.
      PyStringCache::Result r = headerKeys.lookup(name, h.nameHash | 1u, [&]() -> PyObject* {
        std::memcpy(scratch, keyPrefix.data(), keyPrefix.size());
        uint8_t* out = scratch + keyPrefix.size();
        for (int64_t j = 0; j < name.count; j++) out[j] = keyTable[name.base[j]];
        out[name.count] = 0;
        return at_str_intern(reinterpret_cast<const char*>(scratch));
      });
      if (!r.object) return false;
      key = r.object;
      ownedKey = r.owned;
    }
    // A key that the cache handed over as owned is released at the end of this iteration.
    PyRef keepKey = ownedKey ? PyRef::stealing(key) : PyRef();
    PyRef value = PyRef::stealing(latin1(h.value.span(base)));
    if (!value) return false;
    // A repeated header joins the earlier values, as a list in one field;
    // cookies have a list separator of their own.
    PyObject* earlier = at_dict_get(d, key);
    // Two Accept headers "a" and "b" end up as one HTTP_ACCEPT value joined by a comma; Cookie
    // values are joined by a semicolon instead.
    if (earlier) {
      bool cookie = h.nameHash == cookieHash && equalsLowercased(name, "cookie");
      PyObject* joined = cookie ? at_str_join_semicolon(earlier, value.borrowed())
                                : at_str_join_comma(earlier, value.borrowed());
      // A failed join drops only this value: the earlier ones stay, and the loop goes on.
      if (!joined) {
        PyError::discardPending();
        continue;
      }
      value.reset(joined);
    }
    if (at_dict_set(d, key, value.borrowed()) != 0) return false;
  }
  return true;
}

}  // namespace at
