#pragma once
// The header compression tables fixed by the protocol: the 61 predefined
// fields and the Huffman code for the 256 byte values plus end-of-string.
#include <cstdint>

namespace at {

struct HPACKTables {
  // One predefined field.
  struct StaticField {
    const char* name;   // lower-case field name
    const char* value;  // predefined value, often empty
  };
  static constexpr int staticCount = 61;
  static constexpr int symbolCount = 257;
  // The end-of-string symbol, never valid inside data.
  static constexpr int eosSymbol = 256;
  static constexpr int maxCodeLength = 30;

  static const StaticField staticTable[staticCount];
  static const uint8_t huffmanLengths[symbolCount];
  static const uint32_t huffmanCodes[symbolCount];
};

}  // namespace at
