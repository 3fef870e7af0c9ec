// Feeds arbitrary bytes to the forwarding-header readers as X-Forwarded-For,
// X-Forwarded-Proto and Forwarded values, and checks that a client, when
// one is found, lies inside the header it came from and is an IP address.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/forwarded.h"
#include "http/ip_address.h"

using namespace at;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(ByteSpan part, ByteSpan whole) {
  return part.base >= whole.base && part.base + part.count <= whole.base + whole.count;
}

void checkClient(const ForwardedInfo& info, ByteSpan from) {
  if (!info.client) return;
  check(inside(*info.client, from));
  IPAddress parsed;
  check(parseIPAddress(*info.client, parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the trust, the second where the value splits into
  // the X-Forwarded-For and Forwarded values.
  static ForwardedTrust trustAll, trustNets;
  static bool ready = ForwardedTrust::parse(ByteSpan(std::string_view("*")), trustAll) &&
                      ForwardedTrust::parse(ByteSpan(std::string_view("10.0.0.0/8, 2001:db8::/32")), trustNets);
  check(ready);
  const ForwardedTrust& trust = data[0] & 1 ? trustAll : trustNets;
  // An exact-size copy, so reading past the value is caught.
  std::vector<uint8_t> buffer(data + 2, data + size);
  ByteSpan all(buffer.data(), int64_t(buffer.size()));
  int64_t split = all.count == 0 ? 0 : data[1] % (all.count + 1);
  ByteSpan forwardedFor(all.base, split), forwarded(all.base + split, all.count - split);

  std::optional<ByteSpan> rightmost = Forwarded::rightmostUntrusted(forwardedFor, trust);
  if (rightmost) checkClient(ForwardedInfo{rightmost, 0, std::nullopt}, forwardedFor);
  checkClient(Forwarded::readStandardHeader(forwarded), forwarded);

  ForwardedHeaders headers;
  headers.offer(ByteSpan(std::string_view("X-Forwarded-For")), forwardedFor);
  headers.offer(ByteSpan(std::string_view("x-forwarded-proto")), forwardedFor);
  headers.offer(ByteSpan(std::string_view("Forwarded")), forwarded);
  ForwardedInfo info = Forwarded::read(headers, trust);
  checkClient(info, info.client && inside(*info.client, forwardedFor) ? forwardedFor : forwarded);
  return 0;
}
