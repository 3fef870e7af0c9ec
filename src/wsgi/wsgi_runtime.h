#pragma once
// Per-worker WSGI state: the prototype environ holding every value that is
// the same for all requests, a cache of HTTP_ keys, and a scratch buffer.
// Used only on the worker's own thread.
#include <cstdint>
#include <optional>

#include "core/byte_span.h"
#include "http/request_head.h"
#include "platform/at_py.h"
#include "python/string_cache.h"

namespace at {

class WSGIRuntime {
 public:
  static constexpr int64_t defaultScratchCapacity = 65536;
  // Slots of the header-key cache (2^9; half of them are ever used).
  static constexpr int headerKeyCacheLog2 = 9;

  // Builds the prototype environ. Nothing (after logging "building the WSGI
  // environ prototype") when that fails. `app` is borrowed and must outlive
  // the runtime; the texts are copied or interned.
  static std::optional<WSGIRuntime> init(PyObject* app, const char* serverName, const char* serverPort,
                                         const char* scheme, const char* rootPath, bool multiprocess,
                                         bool multithread, int64_t scratchCapacity = defaultScratchCapacity);

  WSGIRuntime(WSGIRuntime&& other) noexcept;
  WSGIRuntime& operator=(WSGIRuntime&& other) noexcept;
  WSGIRuntime(const WSGIRuntime&) = delete;
  WSGIRuntime& operator=(const WSGIRuntime&) = delete;
  ~WSGIRuntime() { destroy(); }
  void destroy();

  // A new environ for one request, or null with an exception pending. `base`
  // is the buffer the head's slices point into, `headers` its header list,
  // `body` the whole body as bytes; `remoteAddr` (text) may be null and
  // `remotePort` negative when unknown.
  PyObject* buildEnviron(const uint8_t* base, const HTTPRequestHead& head, const HTTPHeaderRef* headers,
                         PyObject* body, PyObject* remoteAddr, int64_t remotePort);
  // The same with the wsgi.input object given (a reference is taken) and the
  // body's length in bytes, for a body that is not held as one bytes object.
  PyObject* buildEnviron(const uint8_t* base, const HTTPRequestHead& head, const HTTPHeaderRef* headers,
                         PyObject* input, int64_t bodyLength, PyObject* remoteAddr, int64_t remotePort);

  // app(environ, start_response): a new reference, or null with an exception.
  PyObject* call(PyObject* environ, PyObject* startResponse) const {
    return at_call2(app, environ, startResponse);
  }

  // The part of a request path that PATH_INFO shows: the path without the
  // root path when the path lies under it (equal to it, or followed by "/"),
  // else the whole path.
  ByteSpan pathBelowRoot(ByteSpan path) const;

  // The prototype environ (borrowed).
  PyObject* prototypeEnviron() const { return prototype; }
  // Names held by the header-key cache.
  int64_t cachedHeaderKeys() const { return headerKeys.size(); }

 private:
  WSGIRuntime() = default;
  void take(WSGIRuntime& other);
  bool buildPrototype(const char* serverName, const char* serverPort, const char* scheme, bool multiprocess,
                      bool multithread);
  bool addHeaders(PyObject* environ, const uint8_t* base, const HTTPRequestHead& head,
                  const HTTPHeaderRef* headers);
  PyObject* pathInfo(ByteSpan path, bool escaped);

  PyObject* app = nullptr;           // the application callable (borrowed)
  PyObject* prototype = nullptr;     // the prototype environ (owned)
  PyStringCache headerKeys;          // raw header name bytes -> interned HTTP_ key
  PyObject* protocol11 = nullptr;    // interned "HTTP/1.1"
  PyObject* protocol10 = nullptr;    // interned "HTTP/1.0"
  PyObject* protocol2 = nullptr;     // interned "HTTP/2"
  PyObject* protocol3 = nullptr;     // interned "HTTP/3"
  PyObject* hostKey = nullptr;       // interned "HTTP_HOST", for the host of an absolute-form target
  uint8_t* scratch = nullptr;        // building keys and decoding paths (owned)
  int64_t scratchCapacity = 0;       // bytes of scratch
  uint8_t* rootPath = nullptr;       // copy of the root path bytes (owned), null when none
  int64_t rootPathLength = 0;        // bytes of rootPath
};

}  // namespace at
