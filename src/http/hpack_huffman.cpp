#include "http/hpack_huffman.h"

#include <algorithm>

#include "http/hpack_tables.h"

namespace at {

namespace {

constexpr int shortestCode = 5;

// Canonical decoding tables derived from the code lengths.
struct Canonical {
  // Per length: one past the last code of that length, left-aligned in 32 bits
  // (an upper bound of 2^32 for a length with no codes is held as the first
  // code of the next length would be).
  uint64_t limit[HPACKTables::maxCodeLength + 1] = {};
  uint32_t firstCode[HPACKTables::maxCodeLength + 1] = {};    // first code value of each length
  uint16_t firstOffset[HPACKTables::maxCodeLength + 1] = {};  // index in `symbols` of that code
  uint16_t symbols[HPACKTables::symbolCount] = {};            // symbols by code length, then value

  Canonical() {
    int countOf[HPACKTables::maxCodeLength + 1] = {};
    for (int s = 0; s < HPACKTables::symbolCount; s++) countOf[HPACKTables::huffmanLengths[s]]++;
    uint32_t code = 0;
    int offset = 0;
    for (int length = 1; length <= HPACKTables::maxCodeLength; length++) {
      firstCode[length] = code;
      firstOffset[length] = uint16_t(offset);
      limit[length] = uint64_t(code + countOf[length]) << (32 - length);
      offset += countOf[length];
      code = (code + countOf[length]) << 1;
    }
    int next = 0;
    for (int length = 1; length <= HPACKTables::maxCodeLength; length++)
      for (int s = 0; s < HPACKTables::symbolCount; s++)
        if (HPACKTables::huffmanLengths[s] == length) symbols[next++] = uint16_t(s);
  }
};

const Canonical& canonical() {
  static const Canonical tables;
  return tables;
}

}  // namespace

int64_t HPACKHuffman::encodedLength(const uint8_t* bytes, int64_t count) {
  int64_t bits = 0;
  for (int64_t i = 0; i < count; i++) bits += HPACKTables::huffmanLengths[bytes[i]];
  return (bits + 7) / 8;
}

void HPACKHuffman::encode(const uint8_t* bytes, int64_t count, ByteBuffer& into) {
  into.reserve(encodedLength(bytes, count));
  uint8_t* out = into.writePointer();
  int64_t n = 0;
  uint64_t pending = 0;  // bits not yet written, right-aligned
  int pendingBits = 0;
  for (int64_t i = 0; i < count; i++) {
    pending = (pending << HPACKTables::huffmanLengths[bytes[i]]) | HPACKTables::huffmanCodes[bytes[i]];
    pendingBits += HPACKTables::huffmanLengths[bytes[i]];
    while (pendingBits >= 8) {
      pendingBits -= 8;
      out[n++] = uint8_t(pending >> pendingBits);
    }
  }
  if (pendingBits > 0) out[n++] = uint8_t((pending << (8 - pendingBits)) | (0xFFu >> pendingBits));
  into.advanceWriter(n);
}

int64_t HPACKHuffman::decode(const uint8_t* bytes, int64_t count, ByteBuffer& into) {
  const Canonical& t = canonical();
  into.reserve(count * 8 / 5);
  uint8_t* out = into.writePointer();
  int64_t produced = 0;
  uint64_t window = 0;  // unread bits, left-aligned in 64 bits
  int bits = 0;         // how many bits of `window` are input
  int64_t i = 0;
  for (;;) {
    while (bits <= 56 && i < count) {
      window |= uint64_t(bytes[i++]) << (56 - bits);
      bits += 8;
    }
    if (bits == 0) break;
    const uint64_t top = window >> 32;
    int length = shortestCode;
    while (length <= HPACKTables::maxCodeLength && top >= t.limit[length]) length++;
    if (length > bits) {
      // Only the final padding can be shorter than its code: at most 7 one bits.
      if (bits > 7 || window != ~uint64_t(0) << (64 - bits)) return -1;
      break;
    }
    if (length > HPACKTables::maxCodeLength) return -1;
    const int symbol = t.symbols[t.firstOffset[length] + (top >> (32 - length)) - t.firstCode[length]];
    if (symbol == HPACKTables::eosSymbol) return -1;
    out[produced++] = uint8_t(symbol);
    window <<= length;
    bits -= length;
  }
  into.advanceWriter(produced);
  return produced;
}

bool HPACKHuffman::tablesAreCanonical() {
  const Canonical& t = canonical();
  for (int length = 1; length <= HPACKTables::maxCodeLength; length++) {
    uint32_t code = t.firstCode[length];
    int end = length < HPACKTables::maxCodeLength ? t.firstOffset[length + 1] : HPACKTables::symbolCount;
    for (int k = t.firstOffset[length]; k < end; k++, code++) {
      int symbol = t.symbols[k];
      if (HPACKTables::huffmanLengths[symbol] != length || HPACKTables::huffmanCodes[symbol] != code) return false;
    }
  }
  return true;
}

}  // namespace at
