/*
 * Encodes response fields with no dynamic table: a common status becomes one indexed byte, and
 * every other field becomes a literal without indexing that names a predefined entry by index when
 * one matches. Each string goes through encodeString, which picks Huffman or raw bytes.
 */
#include "http/hpack_encoder.h"

#include "http/hpack_huffman.h"
#include "http/hpack_integer.h"
#include "http/hpack_static.h"

namespace at {

namespace {

constexpr uint8_t indexedFlag = 0x80;
constexpr uint8_t huffmanFlag = 0x80;
// A literal without indexing whose name is entry 8, ":status".
constexpr uint8_t literalStatusName = 0x08;

}  // namespace

std::optional<int> HPACKEncoder::statusIndex(int status) {
  switch (status) {
    case 200: return 8;
    case 204: return 9;
    case 206: return 10;
    case 304: return 11;
    case 400: return 12;
    case 404: return 13;
    case 500: return 14;
    default: return std::nullopt;
  }
}

void HPACKEncoder::encodeStatus(int status, ByteBuffer& into) {
  if (std::optional<int> index = statusIndex(status)) {
    // The index sits in the low 7 bits under the indexed flag, so 200 gives 0x80 | 8 = 0x88.
    into.writeByte(uint8_t(indexedFlag | *index));
    return;
  }
  const uint8_t digits[3] = {uint8_t('0' + status / 100 % 10), uint8_t('0' + status / 10 % 10),
                             uint8_t('0' + status % 10)};
  into.writeByte(literalStatusName);
  encodeString(digits, 3, into);
}

void HPACKEncoder::encodeString(const uint8_t* bytes, int64_t count, ByteBuffer& into) {
  const int64_t huffmanLength = HPACKHuffman::encodedLength(bytes, count);
  // Equal lengths stay raw, which skips the Huffman pass.
  if (huffmanLength < count) {
    hpackWriteInteger(uint64_t(huffmanLength), 7, huffmanFlag, into);
    HPACKHuffman::encode(bytes, count, into);
  } else {
    hpackWriteInteger(uint64_t(count), 7, 0, into);
    into.write(bytes, count);
  }
}

void HPACKEncoder::encode(const uint8_t* name, int64_t nameLength, const uint8_t* value, int64_t valueLength,
                          ByteBuffer& into) {
  if (std::optional<int> index = HPACKStatic::nameIndex(name, nameLength)) {
    // Zero high bits over a 4-bit index make a literal without indexing whose name is that
    // predefined entry.
    hpackWriteInteger(uint64_t(*index), 4, 0, into);
  } else {
    // Index 0 in the same form means the name follows as a string.
    into.writeByte(0);
    encodeString(name, nameLength, into);
  }
  encodeString(value, valueLength, into);
}

}  // namespace at
