#pragma once
// The line printed by --version: the program version and the linked CPython.
#include <cstdint>

#include "server/config/interpreter_facts.h"

namespace at {

inline constexpr const char* programVersion = "ambertail 1.0.0";
inline constexpr int64_t versionLineCapacity = 256;

// Composes "ambertail 1.0.0 (CPython X.Y.Z[ free-threaded])\n" into `buf`
// (versionLineCapacity bytes); every piece is cut to what fits while keeping
// room for the line feed. Returns the length.
int64_t composeVersionLine(const InterpreterFacts& python, char* buf);

}  // namespace at
