#include "http/host_syntax.h"

#include "core/bytes.h"

namespace at::detail {

namespace {

inline bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// Past the name or literal: nothing, or ":" and decimal digits.
bool isPortOrNothing(const uint8_t* p, const uint8_t* end) {
  if (p == end) return true;
  if (*p != cColon) return false;
  for (p++; p < end; p++)
    if (!isDigit(*p)) return false;
  return true;
}

}  // namespace

bool isValidHostValueFrom(ByteSpan value, int64_t plain) {
  const uint8_t* p = value.base + plain;
  const uint8_t* const end = value.base + value.count;
  if (plain == 0 && *p == '[') {
    // An IP literal: the address family's own syntax is left to whoever
    // resolves it; only bytes no literal can hold are refused.
    const uint8_t* start = ++p;
    while (p < end && *p != ']') {
      if (!hostNameTable[*p] && *p != cColon && *p != cPercent) return false;
      p++;
    }
    if (p == end || p == start) return false;
    return isPortOrNothing(p + 1, end);
  }
  for (;;) {
    while (p < end && hostNameTable[*p]) p++;
    if (p == end || *p != cPercent) break;
    if (end - p < 3 || hexValue(p[1]) < 0 || hexValue(p[2]) < 0) return false;
    p += 3;
  }
  return isPortOrNothing(p, end);
}

}  // namespace at::detail
