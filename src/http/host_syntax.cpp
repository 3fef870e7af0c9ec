#include "http/host_syntax.h"

#include <array>

#include "core/bytes.h"

namespace at {

namespace {

// Unreserved characters, sub-delimiters and "%": what a registered name is
// made of.
constexpr std::array<bool, 256> makeRegNameTable() {
  std::array<bool, 256> t{};
  for (int b = '0'; b <= '9'; b++) t[size_t(b)] = true;
  for (int b = 'a'; b <= 'z'; b++) t[size_t(b)] = true;
  for (int b = 'A'; b <= 'Z'; b++) t[size_t(b)] = true;
  for (char c : {'-', '.', '_', '~', '!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '=', '%'})
    t[uint8_t(c)] = true;
  return t;
}
constexpr std::array<bool, 256> regNameTable = makeRegNameTable();

inline bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }

}  // namespace

bool isValidHostValue(ByteSpan value) {
  const uint8_t* p = value.base;
  const uint8_t* const end = value.base + value.count;
  if (p < end && *p == '[') {
    // An IP literal: the address family's own syntax is left to whoever
    // resolves it; only bytes no literal can hold are refused.
    const uint8_t* start = ++p;
    while (p < end && *p != ']') {
      if (!regNameTable[*p] && *p != cColon) return false;
      p++;
    }
    if (p == end || p == start) return false;
    p++;
  } else {
    while (p < end && regNameTable[*p]) {
      if (*p == cPercent) {
        if (end - p < 3 || hexValue(p[1]) < 0 || hexValue(p[2]) < 0) return false;
        p += 2;
      }
      p++;
    }
  }
  if (p == end) return true;
  if (*p != cColon) return false;
  for (p++; p < end; p++)
    if (!isDigit(*p)) return false;
  return true;
}

}  // namespace at
