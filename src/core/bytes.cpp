/*
 * Matches and parses bytes one at a time over ByteSpan without allocating. The readers report
 * malformed or oversized input as -1, and the writers and decoder fill a caller-sized buffer and
 * return the length they wrote.
 */
#include "core/bytes.h"

#include <cstring>

namespace at {

int writeDecimal(int64_t value, uint8_t* into) {
  if (value < 0) return 0;
  uint8_t scratch[20];
  int n = 0;
  uint64_t v = uint64_t(value);
  do {
    scratch[n++] = uint8_t('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; i++) into[i] = scratch[n - 1 - i];
  return n;
}

bool equalsLowercased(ByteSpan bytes, std::string_view name) {
  if (bytes.count != int64_t(name.size())) return false;
  for (int64_t i = 0; i < bytes.count; i++)
    if (asciiLower(bytes.base[i]) != uint8_t(name[size_t(i)])) return false;
  return true;
}

bool equalsExact(ByteSpan bytes, std::string_view name) {
  return bytes.count == int64_t(name.size()) &&
         (bytes.count == 0 || std::memcmp(bytes.base, name.data(), name.size()) == 0);
}

static bool isListSeparator(uint8_t b) { return b == ',' || b == ' ' || b == '\t'; }

bool containsTokenLowercased(ByteSpan list, std::string_view token) {
  const int64_t t = int64_t(token.size());
  if (t == 0 || list.count < t) return false;
  // Only whole list elements count. Token "close" matches in "Keep-Alive, Close" because a
  // separator comes before it, but not in "xclose".
  for (int64_t at = 0; at + t <= list.count; at++) {
    int64_t i = 0;
    while (i < t && asciiLower(list.base[at + i]) == uint8_t(token[size_t(i)])) i++;
    if (i != t) continue;
    bool cleanStart = at == 0 || isListSeparator(list.base[at - 1]);
    if (!cleanStart) continue;
    int64_t end = at + t;
    if (end == list.count) return true;
    uint8_t next = list.base[end];
    // A ';' also ends an element, so a token followed by parameters, as in "chunked;q=1", still
    // matches.
    if (isListSeparator(next) || next == ';') return true;
  }
  return false;
}

int64_t findByte(ByteSpan bytes, uint8_t b) {
  if (bytes.count <= 0) return -1;
  const void* p = std::memchr(bytes.base, b, size_t(bytes.count));
  return p ? static_cast<const uint8_t*>(p) - bytes.base : -1;
}

int64_t parseDecimal(ByteSpan bytes) {
  // Nineteen digits keep v below 10^19, which fits in 64 unsigned bits. The INT64_MAX check then
  // rejects 9223372036854775808 and above.
  if (bytes.count < 1 || bytes.count > 19) return -1;
  uint64_t v = 0;
  for (int64_t i = 0; i < bytes.count; i++) {
    // Bytes below '0' wrap around to large values, so the single d > 9 test rejects both sides of
    // the digit range.
    uint8_t d = uint8_t(bytes.base[i] - '0');
    if (d > 9) return -1;
    v = v * 10 + d;  // 19 digits fit in 64 unsigned bits
  }
  if (v > uint64_t(INT64_MAX)) return -1;
  return int64_t(v);
}

int64_t parseHex(ByteSpan bytes) {
  // Fifteen digits need at most 60 bits, so the shift never reaches the sign bit.
  if (bytes.count < 1 || bytes.count > 15) return -1;
  int64_t v = 0;
  for (int64_t i = 0; i < bytes.count; i++) {
    int d = hexValue(bytes.base[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

bool hasPercent(ByteSpan bytes) { return findByte(bytes, '%') >= 0; }

int64_t percentDecode(ByteSpan bytes, uint8_t* into) {
  int64_t out = 0;
  int64_t i = 0;
  while (i < bytes.count) {
    uint8_t b = bytes.base[i];
    // Both hex digits must be present and valid. A trailing "%", "%4" or "%zz" is copied
    // literally, so the output is never longer than the input.
    if (b == '%' && i + 2 < bytes.count) {
      int hi = hexValue(bytes.base[i + 1]);
      int lo = hexValue(bytes.base[i + 2]);
      if (hi >= 0 && lo >= 0) {
        into[out++] = uint8_t(hi << 4 | lo);
        i += 3;
        continue;
      }
    }
    into[out++] = b;
    i++;
  }
  return out;
}

}  // namespace at
