#pragma once
// Remembers how a few response fields were encoded. Most responses repeat
// the same fields (the date for a whole second, the server name, a content
// type, small lengths), and copying a remembered encoding is far cheaper than
// checking, lowering, looking up and Huffman coding them again. A field is
// remembered only after it passed every check, keyed by the exact name and
// value bytes the application gave.
#include <cstdint>

#include "core/byte_buffer.h"

namespace at {

class HPACKFieldMemo {
 public:
  static constexpr int slotCount = 16;
  // Name and value bytes together, and their encoding, fit in this many.
  static constexpr int64_t maxKeyBytes = 96;
  static constexpr int64_t maxEncodedBytes = 96;

  // Appends the remembered encoding of the field to `into`; false (nothing
  // written) when it is not remembered.
  bool append(const uint8_t* name, int64_t nameLength, const uint8_t* value, int64_t valueLength,
              ByteBuffer& into) const;
  // Remembers `encoded` as the encoding of the field, replacing whatever its
  // slot held; fields too long to keep are not remembered.
  void remember(const uint8_t* name, int64_t nameLength, const uint8_t* value, int64_t valueLength,
                const uint8_t* encoded, int64_t encodedLength);

 private:
  struct Slot {
    uint8_t nameLength = 0;     // bytes of the name at the start of key
    uint8_t valueLength = 0;    // bytes of the value after it
    uint8_t encodedLength = 0;  // bytes of encoded; 0 for an empty slot
    uint8_t key[maxKeyBytes];   // name then value
    uint8_t encoded[maxEncodedBytes];  // the field's encoding
  };
  static int slotOf(const uint8_t* name, int64_t nameLength, int64_t valueLength);

  Slot slots_[slotCount];  // direct-mapped by a hash of the name and the value's length
};

}  // namespace at
