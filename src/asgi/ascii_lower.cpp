#include "asgi/ascii_lower.h"

#include <cstring>

namespace at {
namespace {

constexpr uint64_t everyByte = 0x0101010101010101ull;
constexpr uint64_t highBits = 0x8080808080808080ull;

// Sets bit 5 of each byte of `w` that is an ASCII upper-case letter. Each
// byte's low seven bits plus a bias set its high bit exactly when it passes
// a bound, and no sum carries into the next byte.
inline uint64_t lowerWord(uint64_t w) {
  const uint64_t low7 = w & ~highBits;
  const uint64_t atLeastA = low7 + everyByte * (0x80 - 'A');
  const uint64_t aboveZ = low7 + everyByte * (0x80 - 'Z' - 1);
  const uint64_t upper = atLeastA & ~aboveZ & ~w & highBits;
  return w | (upper >> 2);
}

inline void lowerEight(const uint8_t* from, uint8_t* into) {
  uint64_t w;
  std::memcpy(&w, from, 8);
  w = lowerWord(w);
  std::memcpy(into, &w, 8);
}

}  // namespace

void lowerASCII(const uint8_t* from, int64_t count, uint8_t* into) {
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    lowerEight(from + i, into + i);
    lowerEight(from + i + 8, into + i + 8);
    lowerEight(from + i + 16, into + i + 16);
    lowerEight(from + i + 24, into + i + 24);
  }
  for (; i + 8 <= count; i += 8) lowerEight(from + i, into + i);
  for (; i < count; i++) {
    const uint8_t b = from[i];
    into[i] = (b >= 'A' && b <= 'Z') ? uint8_t(b | 0x20) : b;
  }
}

}  // namespace at
