#pragma once
// Byte-level helpers shared by every codec: decimal and hexadecimal readers and
// writers, ASCII case folding, token search and percent-decoding.
#include <cstdint>
#include <string_view>

#include "core/byte_span.h"

namespace at {

// Byte constants used across the HTTP code.
inline constexpr uint8_t cCR = 13, cLF = 10, cZero = '0', cSP = 32, cHT = 9, cColon = ':',
                         cQuestion = '?', cSlash = '/', cPercent = '%', cSemicolon = ';',
                         cComma = ',', cDash = '-', cUnderscore = '_', cNine = '9';

// Decimal digits of a non-negative value into `into` (room for 19 bytes);
// returns how many were written. A negative value writes nothing and returns 0.
int writeDecimal(int64_t value, uint8_t* into);

inline uint8_t asciiLower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? uint8_t(b | 0x20) : b; }
inline uint8_t asciiUpper(uint8_t b) { return (b >= 'a' && b <= 'z') ? uint8_t(b & 0xDF) : b; }

// Equal length and every byte, folded to lower case, equals `name` (given in lower case).
bool equalsLowercased(ByteSpan bytes, std::string_view name);
bool equalsExact(ByteSpan bytes, std::string_view name);
// Whether `token` (lower case) is an element of the comma-separated header value `list`.
bool containsTokenLowercased(ByteSpan list, std::string_view token);
// Index of the first `b`, or -1.
int64_t findByte(ByteSpan bytes, uint8_t b);
// 1 to 19 ASCII digits; -1 for anything else or a value past the signed 64-bit range.
int64_t parseDecimal(ByteSpan bytes);
// 1 to 15 hexadecimal digits of either case; -1 otherwise.
int64_t parseHex(ByteSpan bytes);
inline int hexValue(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  uint8_t l = b | 0x20;
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}
bool hasPercent(ByteSpan bytes);
// Decodes %XX escapes into `into` (at least bytes.count long); returns the decoded length.
int64_t percentDecode(ByteSpan bytes, uint8_t* into);

}  // namespace at
