#pragma once
// The one seam through which a connection's bytes go in and out: the plain
// socket calls, or the TLS session's when the connection has one. Both keep
// the socket contract (a count, 0 at the end, -1 with errno).
#include "platform/at_sys.h"
#include "platform/at_tls.h"
#include "server/connection/connection.h"

namespace at {

inline ssize_t transportRead(Connection& c, void* buf, size_t n) {
  return c.tls ? at_tls_read(c.tls, buf, n) : at_read(c.fd, buf, n);
}

inline ssize_t transportWrite(Connection& c, const void* buf, size_t n) {
  return c.tls ? at_tls_write(c.tls, buf, n) : at_send(c.fd, buf, n);
}

// Decrypted bytes the session holds that no readiness event will announce.
inline bool transportHasPending(const Connection& c) { return c.tls && at_tls_pending(c.tls) > 0; }

}  // namespace at
