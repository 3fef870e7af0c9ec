#pragma once
// A borrowed view of bytes; never owns what it points at.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace at {

struct ByteSpan {
  const uint8_t* base = nullptr;  // first byte, or null for an empty view
  int64_t count = 0;              // number of bytes viewed

  constexpr ByteSpan() = default;
  constexpr ByteSpan(const uint8_t* b, int64_t n) : base(b), count(n) {}
  ByteSpan(const char* b, int64_t n) : base(reinterpret_cast<const uint8_t*>(b)), count(n) {}
  ByteSpan(std::string_view s)  // NOLINT: implicit on purpose, texts are spans
      : base(reinterpret_cast<const uint8_t*>(s.data())), count(int64_t(s.size())) {}

  bool isEmpty() const { return count == 0; }
  uint8_t operator[](int64_t i) const { return base[i]; }
  // The span without its first n bytes; n is clamped to the count.
  ByteSpan dropFirst(int64_t n) const {
    if (n <= 0) return *this;
    if (n >= count) return ByteSpan(base + count, 0);
    return ByteSpan(base + n, count - n);
  }
  // The first min(n, count) bytes.
  ByteSpan prefix(int64_t n) const { return ByteSpan(base, n < 0 ? 0 : (n < count ? n : count)); }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(base), size_t(count)); }
  const char* chars() const { return reinterpret_cast<const char*>(base); }
};

}  // namespace at
