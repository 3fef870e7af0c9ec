// Checks the incremental UTF-8 validator against a plain decoder written from
// the table of well-formed byte sequences: the same verdict for the whole
// input, and when fed one byte at a time, the same byte at which it is
// refused. Fed in random pieces it must agree with the whole input.
#include <cstdint>
#include <cstddef>

#include "http/utf8_validator.h"

using namespace at;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// What a decoder says of a whole message.
struct Verdict {
  bool valid = true;       // every byte was accepted
  bool complete = true;    // no character was left open at the end
  int64_t failsAt = -1;    // the first byte refused, or -1
};

// The well-formed sequences, one row per lead-byte range: the length and the
// range allowed for the second byte (later bytes are 80 to BF).
Verdict reference(const uint8_t* bytes, int64_t count) {
  Verdict v;
  int64_t i = 0;
  while (i < count) {
    const uint8_t b = bytes[i];
    int length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (b <= 0x7F) length = 1;
    else if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, low = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) length = 3;
    else if (b == 0xED) length = 3, high = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, low = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) length = 4, high = 0x8F;
    if (length == 0) {
      v.valid = false, v.failsAt = i;
      return v;
    }
    for (int k = 1; k < length; k++) {
      if (i + k >= count) {
        v.complete = false;
        return v;
      }
      const uint8_t c = bytes[i + k];
      const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) {
        v.valid = false, v.failsAt = i + k;
        return v;
      }
    }
    i += length;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] | 1u;
  const uint8_t* bytes = data + 1;
  const int64_t count = int64_t(size) - 1;
  const Verdict expected = reference(bytes, count);

  UTF8Validator whole;
  whole.init();
  const bool wholeOk = whole.feed(bytes, count);
  check(wholeOk == expected.valid);
  if (wholeOk) check(whole.isComplete() == expected.complete);

  UTF8Validator single;
  int64_t refused = -1;
  for (int64_t i = 0; i < count; i++) {
    if (!single.feed(bytes + i, 1)) {
      refused = i;
      break;
    }
  }
  check(refused == expected.failsAt);
  if (refused < 0) check(single.isComplete() == expected.complete);

  UTF8Validator pieces;
  bool piecesOk = true;
  for (int64_t at = 0; at < count && piecesOk;) {
    seed = seed * 1103515245u + 12345u;
    int64_t n = int64_t((seed >> 16) % 19);
    if (n > count - at) n = count - at;
    piecesOk = pieces.feed(bytes + at, n);
    at += n;
  }
  check(piecesOk == expected.valid);
  if (piecesOk) check(pieces.isComplete() == expected.complete);
  return 0;
}
