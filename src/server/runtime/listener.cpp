/*
 * Opens the configured Unix socket, or else the TCP address, and logs why when it cannot.
 */
#include "server/runtime/listener.h"

#include "core/log.h"
#include "platform/at_sys.h"

namespace at {

int32_t listenAsConfigured(const ServerConfig& config) {
  int fd = config.unixPath ? at_listen_unix(config.unixPath, config.backlog, 1)
                           : at_listen_tcp(config.host, config.port, config.backlog, 0, config.ipv6Only ? 1 : 0);
  if (fd >= 0) return fd;
  // Saved before logging, which may overwrite errno.
  int e = at_errno();
  Log::error([&](LogLine& l) {
    l.str("cannot listen: ");
    l.cstr(at_strerror(e));
  });
  return -1;
}

}  // namespace at
