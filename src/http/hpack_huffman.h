#pragma once
// The header compression Huffman code. Decoding is canonical: codes of one
// length are consecutive values, so a left-aligned bit window is a symbol of
// length L exactly when it is below that length's limit, and its symbol is
// found by arithmetic instead of walking a tree.
#include <cstdint>

#include "core/byte_buffer.h"

namespace at {

struct HPACKHuffman {
  // The code length in bits that every symbol of `bytes` adds up to, in whole bytes.
  static int64_t encodedLength(const uint8_t* bytes, int64_t count);
  // Appends the codes most significant bit first; the last byte is padded with 1 bits.
  static void encode(const uint8_t* bytes, int64_t count, ByteBuffer& into);
  // Appends the decoded bytes and returns how many; -1 for invalid data (an
  // encoded end-of-string, a code that matches nothing, or padding longer
  // than 7 bits or not all ones), after which `into` holds partial output.
  static int64_t decode(const uint8_t* bytes, int64_t count, ByteBuffer& into);
  // True when the canonical reconstruction from the lengths gives every code.
  static bool tablesAreCanonical();
};

}  // namespace at
