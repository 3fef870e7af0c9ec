#pragma once
// Reading the client address and scheme a trusted proxy forwarded with a
// request: X-Forwarded-For, X-Forwarded-Proto, and the standard Forwarded
// header. Nothing is copied: results point into the header values.
#include <cstdint>
#include <optional>

#include "core/byte_span.h"
#include "http/forwarded_trust.h"

namespace at {

// What one request forwarded.
struct ForwardedInfo {
  std::optional<ByteSpan> client;  // the client address text, inside a header value
  int64_t clientPort = 0;          // always 0: no port is taken from the headers
  std::optional<bool> https;       // true for "https", false for "http", empty when not stated
};

// The header values Forwarded::read looks at; for each name the last
// occurrence counts. Fill it with offer() while walking the request's headers.
struct ForwardedHeaders {
  ByteSpan forwarded;       // value of the last Forwarded header
  ByteSpan forwardedFor;    // value of the last X-Forwarded-For header
  ByteSpan forwardedProto;  // value of the last X-Forwarded-Proto header
  bool hasForwarded = false;       // a Forwarded header was seen
  bool hasForwardedFor = false;    // an X-Forwarded-For header was seen
  bool hasForwardedProto = false;  // an X-Forwarded-Proto header was seen

  // Keeps `value` when `name` (any case) is one of the three names.
  void offer(ByteSpan name, ByteSpan value);
};

namespace Forwarded {

// The forwarded client and scheme of a request whose peer the caller has
// found trusted. Empty when `trust` is empty. Never allocates.
ForwardedInfo read(const ForwardedHeaders& headers, const ForwardedTrust& trust);

// The rightmost X-Forwarded-For address that `trust` does not trust, or the
// leftmost address when all are trusted. Empty when an element reached on
// the way is not an IPv4 or IPv6 address.
std::optional<ByteSpan> rightmostUntrusted(ByteSpan forwardedFor, const ForwardedTrust& trust);

// The "for" and "proto" parameters of a Forwarded header value. The last
// "for" decides: a client only when it names an IPv4 or IPv6 address, none
// for an obfuscated identifier, "unknown" or anything malformed.
ForwardedInfo readStandardHeader(ByteSpan value);

}  // namespace Forwarded
}  // namespace at
