#pragma once
// One trusted address block of --forwarded-allow-ips.
#include <cstdint>

#include "http/ip_address.h"

namespace at {

struct TrustedNet {
  int32_t family = 4;      // 4 or 6
  uint8_t bytes[16] = {};  // the block's address; an IPv4 address fills the first 4
  int32_t prefix = 0;      // number of leading bits an address must share with `bytes`

  // Same family and the first `prefix` bits agree. A prefix of 0 matches
  // every address of the family.
  bool contains(const IPAddress& address) const {
    if (address.family != family) return false;
    int32_t whole = prefix / 8;
    for (int32_t i = 0; i < whole; i++)
      if (address.bytes[i] != bytes[i]) return false;
    int32_t rest = prefix % 8;
    if (rest == 0) return true;
    uint8_t mask = uint8_t(0xFF << (8 - rest));
    return (address.bytes[whole] & mask) == (bytes[whole] & mask);
  }
};

}  // namespace at
