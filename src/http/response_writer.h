#pragma once
// Writers for HTTP/1.x response heads, body framing and the responses the
// server produces by itself, plus the header and status rules that the
// HTTP/2 and HTTP/3 response writers share. Everything appends to a
// ByteBuffer and nothing here keeps state.
#include <cstdint>
#include <string_view>

#include "core/byte_buffer.h"
#include "core/byte_span.h"
#include "core/date_cache.h"
#include "http/response_header_kind.h"

namespace at::HTTPResponseWriter {

// The Server header value.
inline constexpr std::string_view serverName = "ambertail";

// "HTTP/1.1 <status> <reason>" CRLF; always 1.1, also towards 1.0 clients.
void writeStatusLine(ByteBuffer& buffer, int status);
// "HTTP/1.1 " followed by a ready status text (such as "200 OK") and CRLF.
void writeStatusLine(ByteBuffer& buffer, ByteSpan raw);
// "Date: " and the worker's cached 29-byte date.
void writeDate(ByteBuffer& buffer, const DateCache& dates);
void writeContentLength(ByteBuffer& buffer, int64_t length);
void writeChunkedEncoding(ByteBuffer& buffer);
// "Connection: keep-alive" or "Connection: close".
void writeConnection(ByteBuffer& buffer, bool keepAlive);
// Whether a header may go on the wire: false for an empty name, a name byte
// outside the token set, or a value byte below 32 (tab aside) or 127.
bool validHeader(ByteSpan name, ByteSpan value);
// One header line. Writes nothing and returns false when !validHeader.
bool writeHeader(ByteBuffer& buffer, ByteSpan name, ByteSpan value);
// The blank line that ends a head.
void endHead(ByteBuffer& buffer);
// One chunk of a chunked body. An empty run writes nothing: a zero-length
// chunk would end the body.
void writeChunk(ByteBuffer& buffer, ByteSpan bytes);
// The last chunk and the empty trailer section.
void writeLastChunk(ByteBuffer& buffer);
// A complete plain-text error response whose body is the reason phrase.
// The body is written even for HEAD requests.
void writeError(ByteBuffer& buffer, int status, bool closeConnection, const DateCache& dates);

// The reason phrase of a status: a specific one for well-known codes, else
// one for the class; out-of-range codes get "Server Error".
std::string_view reason(int status);
// Which managed header a name is (case-insensitive), or the empty set.
ResponseHeaderKind classify(ByteSpan name);
// 1xx, 204 and 304 responses never carry body bytes.
bool statusForbidsBody(int status);
// Whether a Content-Length header may appear at all: never on 1xx and 204.
bool statusAllowsContentLength(int status);
// The Content-Length value a response should carry, or -1 for none, given the
// length the application declared (-1 when it declared none). 1xx and 204 never
// carry one; 304 carries only the application's; other statuses carry the
// declared one (how an undeclared body is framed is up to each protocol).
int64_t contentLengthFor(int status, int64_t declaredLength);

}  // namespace at::HTTPResponseWriter
