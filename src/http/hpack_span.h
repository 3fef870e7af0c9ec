#pragma once
// One decoded header field. The bytes are borrowed from the decoder or the
// predefined table and stay valid only while the callback runs.
#include <cstdint>
#include <string_view>

namespace at {

struct HPACKSpan {
  const uint8_t* name = nullptr;   // first byte of the field name
  int64_t nameLength = 0;          // bytes in the name
  const uint8_t* value = nullptr;  // first byte of the field value
  int64_t valueLength = 0;         // bytes in the value

  std::string_view nameView() const { return {reinterpret_cast<const char*>(name), size_t(nameLength)}; }
  std::string_view valueView() const { return {reinterpret_cast<const char*>(value), size_t(valueLength)}; }
};

}  // namespace at
