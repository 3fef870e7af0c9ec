#pragma once
// The rules for turning an application's status and headers into an HTTP/1.x
// response head. The WSGI and ASGI dispatchers write the status line, feed
// every application header through copyHeader, then call finish; they add only
// their own error messages.
#include <cstdint>
#include <optional>

#include "core/byte_buffer.h"
#include "core/byte_span.h"
#include "core/date_cache.h"
#include "http/response_header_kind.h"

namespace at {

// What the application's own headers said while they were being copied.
struct ApplicationHeadState {
  int64_t declaredLength = -1;   // the application's Content-Length, -1 when it gave none
  ResponseHeaderKind seen;       // managed headers the application sent
  bool connectionClose = false;  // a Connection header listed the element "close"
};

enum class AppHeaderOutcome : uint8_t {
  written,           // copied into the head
  absorbed,          // managed by the server: remembered, not copied
  badContentLength,  // Content-Length is not 1 to 19 digits: the response is malformed
  rejected,          // the name or value holds forbidden bytes: the response fails
};

// How the body of a response goes out on an HTTP/1.x connection.
struct ResponseFraming {
  int64_t contentLength = -1;  // the Content-Length header to write, -1 for none
  bool chunked = false;        // Transfer-Encoding: chunked is written, the body goes out in chunks
  bool bodyAllowed = true;     // body bytes may be sent at all
  bool closeDelimited = false; // no length: the body ends when the connection closes
  int64_t bodyLimit = -1;      // body bytes allowed, -1 when not bounded
};

namespace ApplicationHead {

// Takes in a header the server writes itself (Content-Length,
// Transfer-Encoding, Connection) of the given kind: absorbed, or
// badContentLength. Nothing for any other header, which is the caller's to
// check and copy.
std::optional<AppHeaderOutcome> absorbManaged(ApplicationHeadState& state, ResponseHeaderKind kind, ByteSpan value);
// Applies the header rules to one application header.
AppHeaderOutcome copyHeader(ByteBuffer& buffer, ApplicationHeadState& state, ByteSpan name, ByteSpan value);
// Framing for a status and the application's declared length (-1 for none);
// http11 tells whether the request allows chunked coding.
ResponseFraming planFraming(int status, int64_t declaredLength, bool http11);
// Writes the framing header, Date, Server and Alt-Svc unless the application
// sent its own (altSvc empty means none configured), the Connection header and
// the blank line. Returns the final keep-alive decision: false when asked to
// close, when the application listed "close", or when the body ends at close.
bool finish(ByteBuffer& buffer, const ApplicationHeadState& state, const ResponseFraming& framing,
            bool keepAlive, const DateCache& dates, ByteSpan altSvc);

}  // namespace ApplicationHead
}  // namespace at
