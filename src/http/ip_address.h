#pragma once
// A numeric IP address read from text, as used to match peers against the
// trusted proxy blocks.
#include <cstdint>

#include "core/byte_span.h"

namespace at {

struct IPAddress {
  int32_t family = 0;      // 4 or 6
  uint8_t bytes[16] = {};  // network order; an IPv4 address fills the first 4
};

// Parses a dotted IPv4 or an IPv6 address (an IPv6 zone such as "%eth0" is
// dropped) without allocating. False for anything else.
bool parseIPAddress(ByteSpan text, IPAddress& out);

// Whether an IPv6 address is the IPv4-mapped form ::ffff:a.b.c.d.
bool isMappedIPv4(const IPAddress& address);

// Turns ::ffff:a.b.c.d into the IPv4 address a.b.c.d; other addresses stay.
// IPv4 clients of a dual-stack listener show up in the mapped form, and must
// match the same blocks as when they arrive on an IPv4 listener.
void unmapIPv4(IPAddress& address);

}  // namespace at
