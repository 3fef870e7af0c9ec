/*
 * Keeps the set of peers whose forwarding headers are believed. parse() adds comma-separated
 * elements, routing address blocks through parseNet and addNet, and trusts() answers for one
 * peer's address text. A copy gets its own block array, a move hands the array over and empties
 * the source, and destroy frees it and resets every field, so the object can be filled again.
 */
#include "http/forwarded_trust.h"

#include <cstring>

#include "core/alloc.h"
#include "core/bytes.h"

namespace at {

// Every field is reset as well as freed, so a later copyFrom or take starts from an empty object
// and a second destroy frees only a null pointer.
void ForwardedTrust::destroy() {
  std::free(nets);
  nets = nullptr;
  netCount = netCapacity = 0;
  trustAll = trustUnix = false;
}

void ForwardedTrust::copyFrom(const ForwardedTrust& other) {
  trustAll = other.trustAll;
  trustUnix = other.trustUnix;
  // copyFrom runs on a fresh or destroyed object, so every field is set before the early return
  // for an empty source.
  nets = nullptr;
  netCount = netCapacity = 0;
  if (other.netCount == 0) return;
  nets = static_cast<TrustedNet*>(
      checkedMalloc(int64_t(sizeof(TrustedNet)) * other.netCount, "the trusted address blocks"));
  std::memcpy(nets, other.nets, sizeof(TrustedNet) * size_t(other.netCount));
  // The copy's capacity equals its count, so the next addNet on it reallocates.
  netCount = netCapacity = other.netCount;
}

void ForwardedTrust::take(ForwardedTrust& other) {
  trustAll = other.trustAll;
  trustUnix = other.trustUnix;
  nets = other.nets;
  netCount = other.netCount;
  netCapacity = other.netCapacity;
  // The source gives up its array so its destructor cannot free the blocks now owned here.
  other.nets = nullptr;
  other.netCount = other.netCapacity = 0;
  other.trustAll = other.trustUnix = false;
}

void ForwardedTrust::addNet(const TrustedNet& net) {
  if (netCount == netCapacity) {
    // Capacity grows 0, 4, 8, 16 and so on; the fifth addNet, for example, reallocates from 4
    // entries to 8.
    int32_t grown = netCapacity == 0 ? 4 : netCapacity * 2;
    nets = static_cast<TrustedNet*>(
        checkedRealloc(nets, int64_t(sizeof(TrustedNet)) * grown, "the trusted address blocks"));
    netCapacity = grown;
  }
  nets[netCount++] = net;
}

namespace {

bool isBlank(uint8_t b) { return b == ' ' || b == '\t'; }

ByteSpan trimElement(ByteSpan s) {
  int64_t start = 0, end = s.count;
  while (start < end && (isBlank(s.base[start]) || s.base[start] == ',')) start++;
  while (end > start && isBlank(s.base[end - 1])) end--;
  return ByteSpan(s.base + start, end - start);
}

// One address or CIDR block. A block written in the IPv4-mapped IPv6 form
// covering only mapped addresses is stored as the IPv4 block it stands for,
// since mapped peers are matched as IPv4.
bool parseNet(ByteSpan element, TrustedNet& net) {
  int64_t slash = findByte(element, '/');
  ByteSpan addressText = slash < 0 ? element : element.prefix(slash);
  IPAddress address;
  if (!parseIPAddress(addressText, address)) return false;
  int64_t prefix = address.family == 4 ? 32 : 128;
  if (slash >= 0) {
    prefix = parseDecimal(element.dropFirst(slash + 1));
    if (prefix < 0 || prefix > (address.family == 4 ? 32 : 128)) return false;
  }
  if (isMappedIPv4(address) && prefix >= 96) {
    unmapIPv4(address);
    prefix -= 96;
  }
  net.family = address.family;
  std::memcpy(net.bytes, address.bytes, 16);
  net.prefix = int32_t(prefix);
  return true;
}

}  // namespace

bool ForwardedTrust::parse(ByteSpan text, ForwardedTrust& into) {
  // The flags and count as they were, restored if an element fails. Blocks already appended are
  // dropped only by the count, and the array stays allocated.
  const bool hadAll = into.trustAll, hadUnix = into.trustUnix;
  const int32_t hadNets = into.netCount;
  int64_t start = 0;
  // The test is "<=" so the text after the last comma is handled too. Empty text yields one empty
  // element, which is skipped, as are the empty ones in "a,,b".
  while (start <= text.count) {
    int64_t comma = findByte(text.dropFirst(start), ',');
    int64_t end = comma < 0 ? text.count : start + comma;
    ByteSpan element = trimElement(ByteSpan(text.base + start, end - start));
    start = end + 1;
    if (element.isEmpty()) continue;
    // "*" must match exactly, while "unix" is accepted in any case.
    if (equalsExact(element, "*")) {
      into.trustAll = true;
    } else if (equalsLowercased(element, "unix")) {
      into.trustUnix = true;
    } else {
      TrustedNet net;
      if (!parseNet(element, net)) {
        into.trustAll = hadAll;
        into.trustUnix = hadUnix;
        into.netCount = hadNets;
        return false;
      }
      into.addNet(net);
    }
  }
  return true;
}

bool ForwardedTrust::trusts(ByteSpan address) const {
  if (trustAll) return true;
  // Here the peer text must be exactly "unix" in lowercase.
  if (equalsExact(address, "unix")) return trustUnix;
  // With no blocks there is nothing to match, so the address is not parsed.
  if (netCount == 0) return false;
  IPAddress parsed;
  if (!parseIPAddress(address, parsed)) return false;
  // Mapped peers are turned back into IPv4 so they meet the IPv4 blocks that parseNet stores for
  // mapped ranges.
  unmapIPv4(parsed);
  for (int32_t i = 0; i < netCount; i++)
    if (nets[i].contains(parsed)) return true;
  return false;
}

}  // namespace at
