/*
 * Compares a connection's first bytes with the HTTP/2 preface: a matching prefix waits for more,
 * the whole preface selects HTTP/2, and anything else is HTTP/1 or a rejection.
 */
#include "server/worker/preface_sniff.h"

#include <cstring>

namespace at {

PrefaceVerdict sniffPreface(ByteSpan bytes, bool http2Only) {
  int64_t full = int64_t(HTTP2::preface.size());
  int64_t n = bytes.count < full ? bytes.count : full;
  bool matches = n > 0 && std::memcmp(bytes.base, HTTP2::preface.data(), size_t(n)) == 0;
  if (matches) return n == full ? PrefaceVerdict::http2 : PrefaceVerdict::awaitMore;
  return http2Only ? PrefaceVerdict::reject : PrefaceVerdict::http1;
}

}  // namespace at
