#pragma once
// The syntax of the host a request names, in its Host header or in the
// authority of an absolute-form target: uri-host with an optional port.
#include <array>
#include <cstdint>

#include "core/byte_span.h"

namespace at {

namespace detail {
// Letters, digits and the other bytes a registered name holds as they are
// (unreserved characters and sub-delimiters; not "%", which starts an escape).
constexpr std::array<uint8_t, 256> makeHostNameTable() {
  std::array<uint8_t, 256> t{};
  for (int b = '0'; b <= '9'; b++) t[size_t(b)] = 1;
  for (int b = 'a'; b <= 'z'; b++) t[size_t(b)] = 1;
  for (int b = 'A'; b <= 'Z'; b++) t[size_t(b)] = 1;
  for (char c : {'-', '.', '_', '~', '!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '='}) t[uint8_t(c)] = 1;
  return t;
}
inline constexpr std::array<uint8_t, 256> hostNameTable = makeHostNameTable();

// isValidHostValue for a value whose first `plain` bytes are name bytes and
// whose next byte is not.
bool isValidHostValueFrom(ByteSpan value, int64_t plain);
}  // namespace detail

// Whether `value` is a host name or IPv4 address (letters, digits and the
// characters a registered name may hold, "%" only as part of a %XX escape),
// or an IP literal in brackets, optionally followed by ":" and decimal
// digits. The empty value is valid. Spaces, "/", "?", "#", "@" and control
// bytes never are. Plain names are checked inline, four bytes per step; the
// rest out of line.
inline bool isValidHostValue(ByteSpan value) {
  const auto& t = detail::hostNameTable;
  const uint8_t* p = value.base;
  const uint8_t* const end = value.base + value.count;
  while (end - p >= 4 && (t[p[0]] & t[p[1]] & t[p[2]] & t[p[3]])) p += 4;
  while (p < end && t[*p]) p++;
  return p == end || detail::isValidHostValueFrom(value, p - value.base);
}

}  // namespace at
