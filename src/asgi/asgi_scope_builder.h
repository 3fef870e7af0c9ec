#pragma once
// Per-event-loop ASGI scope state: a prototype scope holding every value that
// is the same for all connections of the worker, a cache of lower-cased
// header-name bytes, a scratch buffer and the lifespan state. Used only on
// the thread that runs the loop.
#include <cstdint>
#include <optional>

#include "core/byte_span.h"
#include "http/request_head.h"
#include "platform/at_py.h"
#include "python/string_cache.h"

namespace at {

class ASGIScopeBuilder {
 public:
  static constexpr int64_t defaultScratchCapacity = 65536;
  // Slots of the header-name cache (2^9; half of them are ever used).
  static constexpr int headerNameCacheLog2 = 9;
  // The most keys a scope holds: the prototype's five and ten per request.
  static constexpr int64_t maxScopeKeys = 15;

  // Null optional with a Python exception pending on failure. The texts are
  // interned; a null serverHost leaves "server" out, a negative serverPort
  // gives it no port (None). lifespanState is borrowed (may be null: no
  // "state" key); the builder keeps its own reference.
  static std::optional<ASGIScopeBuilder> init(const char* scheme, const char* rootPath, const char* serverHost,
                                              int serverPort, PyObject* lifespanState, int64_t scratchCapacity);

  ASGIScopeBuilder(ASGIScopeBuilder&& other) noexcept;
  ASGIScopeBuilder& operator=(ASGIScopeBuilder&& other) noexcept;
  ASGIScopeBuilder(const ASGIScopeBuilder&) = delete;
  ASGIScopeBuilder& operator=(const ASGIScopeBuilder&) = delete;
  ~ASGIScopeBuilder() { destroy(); }
  void destroy();

  // A new scope dict, or null with an exception pending. `base` is the
  // buffer the head's slices point into, `headers` its header list. client:
  // borrowed tuple or null; scheme: borrowed text overriding the prototype's,
  // or null; subprotocols: borrowed list or null (WebSocket scopes only).
  PyObject* build(const uint8_t* base, const HTTPRequestHead& head, const HTTPHeaderRef* headers,
                  PyObject* client, PyObject* scheme, bool websocket, bool webtransport, PyObject* subprotocols);

  // Names held by the header-name cache.
  int64_t cachedHeaderNames() const { return headerNames.size(); }

 private:
  ASGIScopeBuilder() = default;
  void take(ASGIScopeBuilder& other);
  bool buildPrototype(const char* scheme, const char* rootPathText, const char* serverHost, int serverPort);
  PyObject* decodedPath(ByteSpan path, bool escaped);
  PyObject* headerList(const uint8_t* base, const HTTPRequestHead& head, const HTTPHeaderRef* headers);
  PyObject* headerPair(ByteSpan name, uint32_t nameHash, ByteSpan value);

  PyObject* prototype = nullptr;               // the prototype scope (owned)
  PyStringCache headerNames;                   // raw header name bytes -> lower-cased name bytes
  uint8_t* scratch = nullptr;                  // lower-casing names and decoding paths (owned)
  int64_t scratchCapacity = 0;                 // bytes of scratch
  PyObject* rootPath = nullptr;                // the interned "root_path" text (owned)
  ByteSpan rootPathBytes;                      // its UTF-8 bytes, held inside rootPath
  PyObject* lifespanState = nullptr;           // the lifespan "state" dict (owned), or null
  PyObject* webtransportExtensions = nullptr;  // read-only {"webtransport": read-only {}} (owned)
};

}  // namespace at
