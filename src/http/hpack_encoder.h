#pragma once
// Encodes response fields without a dynamic table: the peer's decoder never
// has to keep anything for this side. Fields go out indexed when the whole
// field is predefined (a common status) and otherwise as literals without
// indexing, each string Huffman coded only when that is shorter.
#include <cstdint>
#include <optional>

#include "core/byte_buffer.h"

namespace at {

struct HPACKEncoder {
  void init() {}
  // The predefined index of ":status" with this code, if there is one.
  static std::optional<int> statusIndex(int status);
  // Appends the ":status" field of a three-digit status code.
  static void encodeStatus(int status, ByteBuffer& into);
  // Appends a string: Huffman coded when strictly shorter, raw otherwise.
  static void encodeString(const uint8_t* bytes, int64_t count, ByteBuffer& into);
  // Appends a literal field without indexing; a predefined name goes by index.
  // Names are written as given: the caller lower-cases them.
  static void encode(const uint8_t* name, int64_t nameLength, const uint8_t* value, int64_t valueLength,
                     ByteBuffer& into);
};

}  // namespace at
