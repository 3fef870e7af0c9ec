/*
 * Derives values from the finished record: the effective worker count and the Alt-Svc header text.
 */
#include "server/config/server_config.h"

#include <cstring>

#include "core/bytes.h"
#include "platform/at_sys.h"

namespace at {

int64_t ServerConfig::resolvedWorkers() const {
  if (workers >= 1) return workers;
  int cpus = at_cpu_count();
  return cpus < 1 ? 1 : cpus;
}

void makeAltSvc(ServerConfig& config, uint16_t udpPort) {
  static constexpr char head[] = "h3=\":";
  static constexpr char tail[] = "\"; ma=86400";
  uint8_t* out = config.altSvc;
  int64_t n = 0;
  // For port 443 the bytes are h3=":443"; ma=86400, 19 in all. Port 65535 gives 21, within the
  // 32-byte buffer.
  std::memcpy(out, head, sizeof head - 1);
  n += sizeof head - 1;
  n += writeDecimal(udpPort, out + n);
  std::memcpy(out + n, tail, sizeof tail - 1);
  n += sizeof tail - 1;
  config.altSvcLength = n;
}

}  // namespace at
