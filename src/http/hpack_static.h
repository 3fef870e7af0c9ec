#pragma once
// The predefined fields packed into one block of bytes, built on first use
// and kept for the life of the process, so decoded fields can point into it.
#include <cstdint>
#include <optional>

#include "http/hpack_span.h"

namespace at {

struct HPACKStatic {
  static constexpr int count = 61;
  // The field at a 1-based index from 1 to count.
  static const HPACKSpan& entry(int index);
  // The lowest index whose name is exactly these bytes (case-sensitive).
  static std::optional<int> nameIndex(const uint8_t* name, int64_t length);
};

}  // namespace at
