// Header and status rules shared by the HTTP/1.x, HTTP/2 and HTTP/3 writers.
#include "core/bytes.h"
#include "http/response_writer.h"

namespace at::HTTPResponseWriter {

// Returns one bit of ResponseHeaderKind, or the empty set for an unmanaged name. A 14-byte
// "Content-Length" in any case gives contentLength, while a 14-byte name that differs gives the
// empty set.
ResponseHeaderKind classify(ByteSpan name) {
  // The length picks the only candidate, so most names cost one compare.
  switch (name.count) {
    case 4:
      return equalsLowercased(name, "date") ? ResponseHeaderKind::date : ResponseHeaderKind{};
    case 6:
      return equalsLowercased(name, "server") ? ResponseHeaderKind::server : ResponseHeaderKind{};
    case 7:
      return equalsLowercased(name, "alt-svc") ? ResponseHeaderKind::altSvc : ResponseHeaderKind{};
    case 10:
      return equalsLowercased(name, "connection") ? ResponseHeaderKind::connection : ResponseHeaderKind{};
    case 14:
      return equalsLowercased(name, "content-length") ? ResponseHeaderKind::contentLength
                                                       : ResponseHeaderKind{};
    case 17:
      return equalsLowercased(name, "transfer-encoding") ? ResponseHeaderKind::transferEncoding
                                                          : ResponseHeaderKind{};
    default:
      return {};
  }
}

// 304 forbids body bytes but, unlike 1xx and 204, still allows a Content-Length header. So the two
// rules differ only for 304.
bool statusForbidsBody(int status) { return (status >= 100 && status <= 199) || status == 204 || status == 304; }

bool statusAllowsContentLength(int status) { return !((status >= 100 && status <= 199) || status == 204); }

// Any negative declared length collapses to -1. For example, (204, 10) gives -1, (304, -1) gives
// -1, and (200, 42) gives 42.
int64_t contentLengthFor(int status, int64_t declaredLength) {
  if (!statusAllowsContentLength(status)) return -1;
  return declaredLength >= 0 ? declaredLength : -1;
}

}  // namespace at::HTTPResponseWriter
