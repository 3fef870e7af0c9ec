#pragma once
// The syntax of the host a request names, in its Host header or in the
// authority of an absolute-form target: uri-host with an optional port.
#include <cstdint>

#include "core/byte_span.h"

namespace at {

// Whether `value` is a host name or IPv4 address (letters, digits and the
// characters a registered name may hold, "%" only as part of a %XX escape),
// or an IP literal in brackets, optionally followed by ":" and decimal
// digits. The empty value is valid. Spaces, "/", "?", "#", "@" and control
// bytes never are.
bool isValidHostValue(ByteSpan value);

}  // namespace at
