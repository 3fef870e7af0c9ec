#pragma once
// Prefix-coded integers and length-prefixed strings of header compression,
// shared by both header compression schemes.
#include <cstdint>
#include <optional>

#include "core/byte_buffer.h"
#include "http/hpack_error.h"

namespace at {

// Largest value with an N-bit prefix: (2^N - 1) + (2^28 - 1), four continuation bytes.
inline constexpr int hpackMaxContinuationBytes = 4;

// Reads the integer starting at `position` whose first byte carries its low
// `prefixBits` bits, into `value`, and moves `position` past it. On an error
// `position` and `value` are unspecified.
inline std::optional<HPACKError> hpackReadInteger(const uint8_t* bytes, int64_t count, int64_t& position,
                                                  int prefixBits, int64_t& value) {
  if (position >= count) return HPACKError::truncated;
  const int64_t mask = (int64_t(1) << prefixBits) - 1;
  value = bytes[position++] & mask;
  if (value < mask) return std::nullopt;
  for (int i = 0; i < hpackMaxContinuationBytes; i++) {
    if (position >= count) return HPACKError::truncated;
    uint8_t b = bytes[position++];
    value += int64_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return std::nullopt;
  }
  return position >= count ? HPACKError::truncated : HPACKError::integerOverflow;
}

// Appends `value` with a `prefixBits`-bit prefix, OR-ing `flags` (the
// representation's high bits) into the first byte.
void hpackWriteInteger(uint64_t value, int prefixBits, uint8_t flags, ByteBuffer& into);

}  // namespace at
