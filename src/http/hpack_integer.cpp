#include "http/hpack_integer.h"

namespace at {

void hpackWriteInteger(uint64_t value, int prefixBits, uint8_t flags, ByteBuffer& into) {
  const uint64_t mask = (uint64_t(1) << prefixBits) - 1;
  into.reserve(11);  // a prefix byte and up to ten 7-bit groups of a 64-bit value
  uint8_t* out = into.writePointer();
  int n = 0;
  if (value < mask) {
    out[n++] = uint8_t(flags | value);
  } else {
    out[n++] = uint8_t(flags | mask);
    value -= mask;
    while (value >= 0x80) {
      out[n++] = uint8_t(0x80 | (value & 0x7F));
      value >>= 7;
    }
    out[n++] = uint8_t(value);
  }
  into.advanceWriter(n);
}

}  // namespace at
