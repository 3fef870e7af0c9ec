#pragma once
// Tells an HTTP/2 prior-knowledge connection from an HTTP/1 one by its first
// bytes, before anything is parsed.
#include <cstdint>
#include <string_view>

#include "core/byte_span.h"
#include "http/h2_frame.h"

namespace at {

// GOAWAY on stream 0, last stream 0, error code 1 (PROTOCOL_ERROR): the
// answer to a connection that cannot be served.
inline constexpr uint8_t http2ProtocolGoaway[17] = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

enum class PrefaceVerdict : uint8_t {
  http1,      // parse as HTTP/1
  awaitMore,  // a proper prefix of the preface: wait for more bytes
  http2,      // the whole preface is there
  reject,     // not the preface where only HTTP/2 is spoken: answer GOAWAY and close
};

// `bytes` are the first buffered bytes of a connection (at least one). Only
// the preface's own bytes select HTTP/2. With `http2Only` everything else is
// rejected; otherwise everything else is HTTP/1, whose parser skips empty
// lines before a request and answers anything malformed in HTTP/1 terms.
PrefaceVerdict sniffPreface(ByteSpan bytes, bool http2Only);

}  // namespace at
