#pragma once
// One-pass, in-place parser of HTTP/1.0 and HTTP/1.1 request heads. It keeps no
// state between calls: the caller parses again from the start of its buffer
// whenever more bytes arrive.
#include <cstdint>
#include <optional>

#include "http/request_head.h"

namespace at {

struct HTTPParser {
  // Parses the head at the start of bytes[0, count). Fills `head` (reset first)
  // and at most `maxHeaders` entries of `headers`; every slice is an offset from
  // `bytes`. Only the first `maxHeadSize` bytes are looked at: a head must end
  // within them. Once `count` reaches `maxHeadSize` the result is never
  // `incomplete`: a head that has not ended by then is `uriTooLong` when its
  // request line has not ended either, `headTooLarge` otherwise, however the
  // bytes were split into reads.
  static HTTPParseResult parse(const uint8_t* bytes, int64_t count, int64_t maxHeadSize,
                               int64_t maxHeaders, HTTPHeaderRef* headers, HTTPRequestHead& head);

  // The error for a head that did not end within `maxHeadSize` bytes (the rule
  // parse applies itself): `uriTooLong` when no request line ended within the
  // limit after the leading empty lines, `headTooLarge` otherwise.
  static HTTPParseError oversizeError(const uint8_t* bytes, int64_t count, int64_t maxHeadSize);

  // Exact, case-sensitive match of the nine standard methods; `other` otherwise.
  static HTTPMethod classifyMethod(const uint8_t* bytes, int64_t count);

  // No value when the Transfer-Encoding value is exactly one "chunked" coding;
  // `unsupportedTransferEncoding` when other codings precede a final chunked;
  // `conflictingFraming` when chunked is not the final coding (length unknowable).
  static std::optional<HTTPParseError> checkTransferEncoding(const uint8_t* bytes, int64_t count);
};

}  // namespace at
