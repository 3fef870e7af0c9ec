#pragma once
// Character classes of HTTP/1 request heads, as 256-entry tables so the
// scanners pay one load per byte.
#include <array>
#include <cstdint>

namespace at {

namespace detail {
constexpr std::array<uint8_t, 256> makeTokenLowerTable() {
  std::array<uint8_t, 256> t{};
  for (int b = '0'; b <= '9'; b++) t[size_t(b)] = uint8_t(b);
  for (int b = 'a'; b <= 'z'; b++) t[size_t(b)] = uint8_t(b);
  for (int b = 'A'; b <= 'Z'; b++) t[size_t(b)] = uint8_t(b | 0x20);
  for (char c : {'!', '#', '$', '%', '&', '\'', '*', '+', '-', '.', '^', '_', '`', '|', '~'})
    t[uint8_t(c)] = uint8_t(c);
  return t;
}
}  // namespace detail

// For a token character, the byte folded to lower case; 0 for every other byte
// (no token character is 0, so the table doubles as the membership test).
inline constexpr std::array<uint8_t, 256> tokenLowerTable = detail::makeTokenLowerTable();

inline constexpr bool isTokenChar(uint8_t b) { return tokenLowerTable[b] != 0; }
// Tab and every byte from 32 up except DEL; bytes above 127 are allowed.
inline constexpr bool isFieldValueChar(uint8_t b) { return b == 9 || (b >= 32 && b != 127); }
// Every byte above the space except DEL; bytes above 127 are allowed.
inline constexpr bool isTargetChar(uint8_t b) { return b > 32 && b != 127; }

}  // namespace at
