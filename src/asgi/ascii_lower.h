#pragma once
// ASCII lower-casing of header names, eight bytes per step.
#include <cstdint>

namespace at {

// Copies `count` bytes from `from` to `into` with A-Z lowered and every other
// byte (including those above 0x7F) unchanged. The two may be the same.
void lowerASCII(const uint8_t* from, int64_t count, uint8_t* into);

}  // namespace at
