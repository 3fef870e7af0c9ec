#pragma once
// The access-log line of one response, composed without I/O: the plain text
// body that follows a log line's tag and pid, and the bare JSON line.
#include <cstdint>
#include <string_view>

#include "core/byte_span.h"
#include "core/log.h"

namespace at {

// Size of the buffer composeAccessJSON writes into; the line with its line
// feed never needs more.
inline constexpr int64_t accessLineCapacity = 4096;

// "METHOD TARGET STATUS DURATIONus", method and target copied raw; cut like
// any other log line.
void writeAccessText(LogLine& line, ByteSpan method, ByteSpan target, int status, int64_t durationUs);

// The JSON line, line feed included, into `buf` (accessLineCapacity bytes);
// returns its length. Method and target are cut when they would not leave
// room for the rest, which then carries "truncated":true. A target that is
// not valid UTF-8 has every byte of 128 or above escaped.
int64_t composeAccessJSON(uint8_t* buf, int64_t pid, ByteSpan method, ByteSpan target, int status,
                          int64_t durationUs, std::string_view proto);

// The protocol a response went out on: an HTTP/3 stream, another stream
// (HTTP/2), or an HTTP/1 connection by the head's minor version.
std::string_view accessProto(bool http3Stream, bool isStream, uint8_t httpMinor);

}  // namespace at
