#pragma once
// The nine request methods that have an interned name, and "anything else".
#include <cstdint>
#include <optional>

namespace at {

// Same order as the request parser's method index. `delete_` carries a
// trailing underscore because `delete` is a C++ keyword.
enum class HTTPMethodCode : uint8_t { get, head, post, put, delete_, patch, options, connect, trace, other };

// From the request parser's method index: 0 to 8 map to the same case,
// anything from 9 up to `other`.
inline HTTPMethodCode methodCodeFromParserIndex(uint32_t index) {
  return index < 9 ? HTTPMethodCode(index) : HTTPMethodCode::other;
}

// From a raw value: 0 to 9 are valid, anything above is no method.
inline std::optional<HTTPMethodCode> methodCodeFromRaw(uint8_t raw) {
  if (raw > 9) return std::nullopt;
  return HTTPMethodCode(raw);
}

}  // namespace at
