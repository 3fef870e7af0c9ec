/*
 * Keeps at most one remembered encoding per slot, chosen by a cheap hash of the name's length, its
 * first and last bytes and the value's length; a field that lands on an occupied slot replaces
 * what was there.
 */
#include "http/hpack_field_memo.h"

#include <cstring>

namespace at {

int HPACKFieldMemo::slotOf(const uint8_t* name, int64_t nameLength, int64_t valueLength) {
  uint32_t h = uint32_t(nameLength) * 31u + uint32_t(valueLength) * 7u;
  if (nameLength > 0) h += uint32_t(name[0]) * 3u + uint32_t(name[nameLength - 1]) * 5u;
  return int(h % slotCount);
}

bool HPACKFieldMemo::append(const uint8_t* name, int64_t nameLength, const uint8_t* value, int64_t valueLength,
                            ByteBuffer& into) const {
  const Slot& s = slots_[slotOf(name, nameLength, valueLength)];
  // An encodedLength of 0 marks an empty slot, because remember never stores an empty encoding.
  // The lengths are compared before memcmp, so key is never read past what was stored.
  if (s.encodedLength == 0 || s.nameLength != nameLength || s.valueLength != valueLength) return false;
  if (std::memcmp(s.key, name, size_t(nameLength)) != 0 ||
      std::memcmp(s.key + nameLength, value, size_t(valueLength)) != 0)
    return false;
  into.write(s.encoded, s.encodedLength);
  return true;
}

void HPACKFieldMemo::remember(const uint8_t* name, int64_t nameLength, const uint8_t* value, int64_t valueLength,
                              const uint8_t* encoded, int64_t encodedLength) {
  // These limits keep every length within its uint8_t field and the fixed arrays.
  if (nameLength + valueLength > maxKeyBytes || encodedLength > maxEncodedBytes || encodedLength <= 0) return;
  Slot& s = slots_[slotOf(name, nameLength, valueLength)];
  s.nameLength = uint8_t(nameLength);
  s.valueLength = uint8_t(valueLength);
  s.encodedLength = uint8_t(encodedLength);
  std::memcpy(s.key, name, size_t(nameLength));
  std::memcpy(s.key + nameLength, value, size_t(valueLength));
  std::memcpy(s.encoded, encoded, size_t(encodedLength));
}

}  // namespace at
