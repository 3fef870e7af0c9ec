#pragma once
// Fitting a formatted traceback into the room of one log line. What matters
// most is its end, the "SomeError: message" line, so a long traceback keeps
// its first line, a marker counting the lines left out, and as many of its
// last lines as fit.
#include <cstdint>

#include "core/byte_span.h"

namespace at::TracebackCut {

// Writes `text` into `out`, which has room for `cap` bytes, cut as above when
// it is longer; returns the bytes written. A last line that does not fit even
// on its own is kept from its start, up to a character boundary.
int64_t fit(ByteSpan text, uint8_t* out, int64_t cap);

}  // namespace at::TracebackCut
