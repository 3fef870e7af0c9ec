#pragma once
// A worker's TLS server context: certificate chain, key, options and the
// ALPN list chosen by the configuration. Move-only; the destructor frees it.
#include <optional>

#include "platform/at_tls.h"

namespace at {

struct ServerConfig;

class TLSContext {
 public:
  // Builds the context for `config` (its certificate, key, cipher list and
  // the ALPN list its HTTP/2 settings call for). Nothing, after the error
  // line "tls: " + the reason, when it cannot be built.
  static std::optional<TLSContext> make(const ServerConfig& config);
  // The ALPN list of a configuration: "h2" with --http2-only, "h2,http/1.1"
  // with HTTP/2 on, "http/1.1" with it off.
  static const char* alpnFor(const ServerConfig& config);

  TLSContext(TLSContext&& o) noexcept : raw(o.raw) { o.raw = nullptr; }
  TLSContext& operator=(TLSContext&& o) noexcept {
    if (this != &o) {
      destroy();
      raw = o.raw;
      o.raw = nullptr;
    }
    return *this;
  }
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  ~TLSContext() { destroy(); }
  void destroy() {
    at_tls_ctx_free(raw);
    raw = nullptr;
  }

  at_tls_ctx* raw = nullptr;  // the platform context (owned)

 private:
  explicit TLSContext(at_tls_ctx* r) : raw(r) {}
};

}  // namespace at
