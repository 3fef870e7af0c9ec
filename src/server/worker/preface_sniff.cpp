#include "server/worker/preface_sniff.h"

#include <cstring>

#include "http/http_chars.h"

namespace at {

PrefaceVerdict sniffPreface(ByteSpan bytes, bool http2Only) {
  int64_t full = int64_t(http2Preface.size());
  int64_t n = bytes.count < full ? bytes.count : full;
  bool matches = n > 0 && std::memcmp(bytes.base, http2Preface.data(), size_t(n)) == 0;
  if (matches) return n == full ? PrefaceVerdict::http2 : PrefaceVerdict::awaitMore;
  if (http2Only) return PrefaceVerdict::reject;
  if (bytes.count >= 4 && std::memcmp(bytes.base, "PRI ", 4) == 0) return PrefaceVerdict::reject;
  if (bytes.count < 1 || !isTokenChar(bytes[0])) return PrefaceVerdict::reject;
  return PrefaceVerdict::http1;
}

}  // namespace at
