#pragma once
// Why a header block could not be decoded. Any of them ends the connection's
// use of its decoder: the dynamic table can no longer be trusted.
#include <cstdint>

namespace at {

enum class HPACKError : uint8_t {
  truncated,        // input ended inside an integer or a string
  badIndex,         // index 0, or past the static plus dynamic table
  integerOverflow,  // an integer needs more than four continuation bytes
  badHuffman,       // invalid Huffman data, padding or an encoded end-of-string
  badTableSize,     // a table size update after a field or above the permitted maximum
  tooLarge,         // the decoded header list exceeds the caller's limit
};

}  // namespace at
