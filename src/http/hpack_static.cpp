#include "http/hpack_static.h"

#include <cstring>

#include "http/hpack_tables.h"

namespace at {

namespace {

// Every predefined name and value together: the packing below stops the
// process if the tables and this figure ever disagree.
constexpr int64_t blockSize = 684;

struct Packed {
  uint8_t block[blockSize];                // the bytes the spans point into
  HPACKSpan spans[HPACKTables::staticCount];  // entry 1 at position 0

  Packed() {
    uint8_t* at = block;
    for (int i = 0; i < HPACKTables::staticCount; i++) {
      const auto& f = HPACKTables::staticTable[i];
      const int64_t nameLength = int64_t(std::strlen(f.name));
      const int64_t valueLength = int64_t(std::strlen(f.value));
      if (at + nameLength + valueLength > block + blockSize) __builtin_trap();
      std::memcpy(at, f.name, size_t(nameLength));
      std::memcpy(at + nameLength, f.value, size_t(valueLength));
      spans[i] = HPACKSpan{at, nameLength, at + nameLength, valueLength};
      at += nameLength + valueLength;
    }
  }
};

const Packed& packed() {
  static const Packed p;
  return p;
}

}  // namespace

const HPACKSpan& HPACKStatic::entry(int index) { return packed().spans[index - 1]; }

std::optional<int> HPACKStatic::nameIndex(const uint8_t* name, int64_t length) {
  const Packed& p = packed();
  for (int i = 0; i < count; i++) {
    const HPACKSpan& s = p.spans[i];
    if (s.nameLength == length && std::memcmp(s.name, name, size_t(length)) == 0) return i + 1;
  }
  return std::nullopt;
}

}  // namespace at
