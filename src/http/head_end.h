#pragma once
// Finding where a request head ends without parsing it, so a head that
// arrives in many small reads is searched once, not re-parsed on every read.
#include <cstdint>

namespace at {

// Offset just past the first blank line (LF LF or LF CR LF, the lenient
// line endings heads accept) at or after `from` in bytes[0, count), or -1.
// A caller that searched up to some count before resumes from that count
// minus 3, the longest ending minus one byte.
int64_t findHeadEnd(const uint8_t* bytes, int64_t count, int64_t from);

// How far back from the end of the bytes already searched a resumed search
// must start, so an ending split across two reads is still found.
inline constexpr int64_t headEndOverlap = 3;

}  // namespace at
