/*
 * Builds a worker's TLS context from the configuration's certificate, key and cipher list, with an
 * ALPN list picked from its HTTP/2 settings; when the platform refuses, its reason is logged and
 * nothing is returned.
 */
#include "server/tls/tls_context.h"

#include "core/log.h"
#include "server/config/server_config.h"

namespace at {

const char* TLSContext::alpnFor(const ServerConfig& config) {
  if (!config.http2Enabled) return "http/1.1";
  return config.http2Only ? "h2" : "h2,http/1.1";
}

std::optional<TLSContext> TLSContext::make(const ServerConfig& config) {
  // The platform writes its failure reason here, bounded by the buffer's size.
  char error[512];
  at_tls_ctx* raw = at_tls_ctx_new(config.tlsCertPath, config.tlsKeyPath, alpnFor(config),
                                   config.tlsCiphers ? config.tlsCiphers : "", error, sizeof error);
  if (!raw) {
    Log::error([&](LogLine& l) {
      l.str("tls: ");
      l.cstr(error);
    });
    return std::nullopt;
  }
  return TLSContext(raw);
}

}  // namespace at
