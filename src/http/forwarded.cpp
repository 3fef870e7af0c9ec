#include "http/forwarded.h"

#include "core/bytes.h"
#include "http/ip_address.h"

namespace at {

namespace {

bool isBlank(uint8_t b) { return b == ' ' || b == '\t'; }

ByteSpan trimBlanks(ByteSpan s) {
  int64_t start = 0, end = s.count;
  while (start < end && isBlank(s.base[start])) start++;
  while (end > start && isBlank(s.base[end - 1])) end--;
  return ByteSpan(s.base + start, end - start);
}

ByteSpan slice(ByteSpan s, int64_t from, int64_t to) { return ByteSpan(s.base + from, to - from); }

// The address part of a node: "[v6]:port" gives v6, "host:port" (exactly
// one colon, not first) gives host, anything else is taken whole.
ByteSpan nodeAddress(ByteSpan node) {
  if (node.count > 0 && node.base[0] == '[') {
    ByteSpan inside = node.dropFirst(1);
    int64_t close = findByte(inside, ']');
    return close < 0 ? inside : inside.prefix(close);
  }
  int64_t colons = 0, firstColon = -1;
  for (int64_t i = 0; i < node.count; i++) {
    if (node.base[i] != ':') continue;
    if (colons++ == 0) firstColon = i;
  }
  if (colons == 1 && firstColon > 0) return node.prefix(firstColon);
  return node;
}

bool isIPAddress(ByteSpan text) {
  IPAddress parsed;
  return parseIPAddress(text, parsed);
}

std::optional<bool> schemeIsHTTPS(ByteSpan value) {
  if (equalsLowercased(value, "https")) return true;
  if (equalsLowercased(value, "http")) return false;
  return std::nullopt;
}

}  // namespace

void ForwardedHeaders::offer(ByteSpan name, ByteSpan value) {
  switch (name.count) {
    case 9:
      if (equalsLowercased(name, "forwarded")) {
        forwarded = value;
        hasForwarded = true;
      }
      return;
    case 15:
      if (equalsLowercased(name, "x-forwarded-for")) {
        forwardedFor = value;
        hasForwardedFor = true;
      }
      return;
    case 17:
      if (equalsLowercased(name, "x-forwarded-proto")) {
        forwardedProto = value;
        hasForwardedProto = true;
      }
      return;
    default:
      return;
  }
}

namespace Forwarded {

std::optional<ByteSpan> rightmostUntrusted(ByteSpan list, const ForwardedTrust& trust) {
  std::optional<ByteSpan> leftmost;
  int64_t end = list.count;
  while (end >= 0) {
    int64_t start = end;
    while (start > 0 && list.base[start - 1] != ',') start--;
    ByteSpan element = trimBlanks(slice(list, start, end));
    end = start - 1;
    if (element.isEmpty()) continue;
    if (element.count >= 2 && element.base[0] == '"' && element.base[element.count - 1] == '"')
      element = slice(element, 1, element.count - 1);
    ByteSpan address = nodeAddress(element);
    // Whatever stands left of a value that is no address came from further
    // away, so nothing in the list is believed.
    if (!isIPAddress(address)) return std::nullopt;
    if (!trust.trusts(address)) return address;
    leftmost = address;
  }
  return leftmost;
}

ForwardedInfo readStandardHeader(ByteSpan value) {
  ForwardedInfo info;
  const int64_t n = value.count;
  int64_t pos = 0;
  while (pos < n) {
    // The name runs to "="; a piece that ends first is malformed and skipped.
    int64_t nameStart = pos;
    while (pos < n && value.base[pos] != '=' && value.base[pos] != ';' && value.base[pos] != ',') pos++;
    if (pos >= n || value.base[pos] != '=') {
      pos++;
      continue;
    }
    ByteSpan name = trimBlanks(slice(value, nameStart, pos));
    pos++;
    while (pos < n && isBlank(value.base[pos])) pos++;
    ByteSpan parameter;
    if (pos < n && value.base[pos] == '"') {
      // A quoted string may hold separators; a backslash escapes the next byte.
      int64_t start = ++pos;
      while (pos < n && value.base[pos] != '"') pos += value.base[pos] == '\\' ? 2 : 1;
      if (pos > n) pos = n;
      parameter = slice(value, start, pos);
      while (pos < n && value.base[pos] != ';' && value.base[pos] != ',') pos++;
    } else {
      int64_t start = pos;
      while (pos < n && value.base[pos] != ';' && value.base[pos] != ',') pos++;
      parameter = trimBlanks(slice(value, start, pos));
    }
    pos++;
    if (equalsLowercased(name, "for")) {
      // An obfuscated identifier or "unknown" hides the client, and anything
      // else is no node at all: either way the peer's address stays.
      ByteSpan address = nodeAddress(parameter);
      info.client = isIPAddress(address) ? std::optional<ByteSpan>(address) : std::nullopt;
    } else if (equalsLowercased(name, "proto")) {
      std::optional<bool> https = schemeIsHTTPS(parameter);
      if (https) info.https = https;
    }
  }
  return info;
}

ForwardedInfo read(const ForwardedHeaders& headers, const ForwardedTrust& trust) {
  ForwardedInfo info;
  if (trust.isEmpty()) return info;
  if (headers.hasForwardedFor) info.client = rightmostUntrusted(headers.forwardedFor, trust);
  if (headers.hasForwardedProto) {
    ByteSpan proto = headers.forwardedProto;
    int64_t lastComma = -1;
    for (int64_t i = proto.count - 1; i >= 0; i--)
      if (proto.base[i] == ',') {
        lastComma = i;
        break;
      }
    std::optional<bool> https = schemeIsHTTPS(trimBlanks(proto.dropFirst(lastComma + 1)));
    if (https) {
      info.https = https;
      return info;
    }
  }
  if (!info.client && headers.hasForwarded) return readStandardHeader(headers.forwarded);
  return info;
}

}  // namespace Forwarded
}  // namespace at
