#pragma once
// Incremental UTF-8 validation for text messages and close reasons: a message
// may arrive in any number of frames and reads, and a character may be split
// between them. Strict, as the WebSocket protocol wants it: no overlong forms,
// no surrogates, nothing above U+10FFFF.
#include <cstdint>

namespace at {

struct UTF8Validator {
  uint32_t state = 0;      // continuation bytes still expected
  uint32_t codepoint = 0;  // the code point being assembled
  uint32_t minimum = 0;    // the smallest code point the current sequence length may encode

  void init() { *this = UTF8Validator(); }
  // No character is left unfinished; checked at the end of a message.
  bool isComplete() const { return state == 0; }

  // Takes the next bytes of the message. Returns false at the first byte after
  // which no continuation could be valid (so a bad sequence is refused at its
  // second byte when that already decides it); the validator must then be
  // initialised again before another use.
  bool feed(const uint8_t* bytes, int64_t count);
};

}  // namespace at
