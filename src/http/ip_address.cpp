#include "http/ip_address.h"

#include <cstring>

#include "platform/at_sys.h"

namespace at {

namespace {
// Longer texts cannot be an address: the longest IPv6 text is 45 bytes, and
// a zone is cut off at its "%" (kept so the platform sees the same form).
constexpr int64_t maxAddressText = 63;
}  // namespace

bool parseIPAddress(ByteSpan text, IPAddress& out) {
  int64_t length = text.count;
  for (int64_t i = 0; i < text.count; i++) {
    if (text.base[i] == '%') {
      length = i + 1;
      break;
    }
    // An embedded NUL would silently shorten the text for the platform.
    if (text.base[i] == 0) return false;
  }
  if (length == 0 || length > maxAddressText) return false;
  char copy[maxAddressText + 1];
  std::memcpy(copy, text.base, size_t(length));
  copy[length] = 0;
  int family = 0;
  if (at_parse_ip(copy, out.bytes, &family) != 0) return false;
  out.family = family;
  return true;
}

bool isMappedIPv4(const IPAddress& address) {
  static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return address.family == 6 && std::memcmp(address.bytes, mappedPrefix, 12) == 0;
}

void unmapIPv4(IPAddress& address) {
  if (!isMappedIPv4(address)) return;
  uint8_t v4[4];
  std::memcpy(v4, address.bytes + 12, 4);
  std::memset(address.bytes, 0, 16);
  std::memcpy(address.bytes, v4, 4);
  address.family = 4;
}

}  // namespace at
