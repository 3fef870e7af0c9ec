#include "http/utf8_validator.h"

#include <cstring>

namespace at {
namespace {

constexpr uint64_t highBits = 0x8080808080808080ull;

}  // namespace

bool UTF8Validator::feed(const uint8_t* bytes, int64_t count) {
  int64_t i = 0;
  while (i < count) {
    if (state == 0) {
      // Text is mostly ASCII: skip it eight bytes at a time.
      while (i + 8 <= count) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        if (w & highBits) break;
        i += 8;
      }
      if (i == count) break;
      const uint8_t b = bytes[i++];
      if (b < 0x80) continue;
      if (b >= 0xC2 && b <= 0xDF) {
        state = 1, minimum = 0x80, codepoint = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        state = 2, minimum = 0x800, codepoint = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        state = 3, minimum = 0x10000, codepoint = b & 0x07;
      } else {
        return false;
      }
      continue;
    }
    const uint8_t b = bytes[i++];
    if ((b & 0xC0) != 0x80) return false;
    codepoint = codepoint << 6 | (b & 0x3F);
    state--;
    // Every code point this sequence can still become lies in [low, high]: it
    // fails as soon as that range holds no scalar value of its length. With
    // state 0 this is the plain check of the finished code point.
    const uint32_t shift = 6 * state;
    const uint32_t low = codepoint << shift;
    const uint32_t high = low | ((1u << shift) - 1);
    if (high < minimum || low > 0x10FFFF || (low >= 0xD800 && high <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace at
