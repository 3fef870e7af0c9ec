/*
 * Builds HTTP/1.1 response bytes by appending to a ByteBuffer: the status line, the managed
 * headers (Date, Content-Length, Transfer-Encoding, Connection), application headers checked by
 * validHeader, the blank line, and chunked body framing. Callers keep the wire order: status line,
 * header lines, endHead, then the body or chunks closed by writeLastChunk. writeError strings
 * these same pieces together into a complete response.
 */
#include "http/response_writer.h"

#include "core/bytes.h"
#include "http/http_chars.h"

namespace at::HTTPResponseWriter {
namespace {

constexpr std::string_view statusPrefix = "HTTP/1.1 ";
constexpr std::string_view datePrefix = "Date: ";
constexpr std::string_view contentLengthPrefix = "Content-Length: ";
constexpr std::string_view chunkedLine = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view keepAliveLine = "Connection: keep-alive\r\n";
constexpr std::string_view closeLine = "Connection: close\r\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";
// Fixed lines every writeError response carries. Each already ends in CRLF, so they are written
// verbatim between Date and Content-Length.
constexpr std::string_view errorFixedLines =
    "Server: ambertail\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n";

}  // namespace

// The name must be non-empty, but the value may be empty because its loop then runs zero times.
// For example, "X-A" with "" passes, while "X A" fails on the space.
bool validHeader(ByteSpan name, ByteSpan value) {
  if (name.count <= 0) return false;
  for (int64_t i = 0; i < name.count; i++)
    if (!isTokenChar(name.base[i])) return false;
  for (int64_t i = 0; i < value.count; i++)
    if (!isFieldValueChar(value.base[i])) return false;
  return true;
}

void writeStatusLine(ByteBuffer& buffer, int status) {
  std::string_view phrase = reason(status);
  // The 20 bytes cover any decimal int with its sign, the 1 covers the space, and the 2 cover the
  // CRLF.
  buffer.reserve(int64_t(statusPrefix.size()) + 20 + 1 + int64_t(phrase.size()) + 2);
  buffer.write(statusPrefix);
  buffer.writeDecimal(status);
  buffer.writeByte(cSP);
  buffer.write(phrase);
  buffer.writeCRLF();
}

void writeStatusLine(ByteBuffer& buffer, ByteSpan raw) {
  buffer.reserve(int64_t(statusPrefix.size()) + raw.count + 2);
  buffer.write(statusPrefix);
  buffer.write(raw);
  buffer.writeCRLF();
}

void writeDate(ByteBuffer& buffer, const DateCache& dates) {
  buffer.reserve(int64_t(datePrefix.size()) + DateCache::count + 2);
  buffer.write(datePrefix);
  buffer.write(dates.bytes(), DateCache::count);
  buffer.writeCRLF();
}

void writeContentLength(ByteBuffer& buffer, int64_t length) {
  buffer.reserve(int64_t(contentLengthPrefix.size()) + 20 + 2);
  buffer.write(contentLengthPrefix);
  buffer.writeDecimal(length);
  buffer.writeCRLF();
}

void writeChunkedEncoding(ByteBuffer& buffer) { buffer.write(chunkedLine); }

void writeConnection(ByteBuffer& buffer, bool keepAlive) { buffer.write(keepAlive ? keepAliveLine : closeLine); }

bool writeHeader(ByteBuffer& buffer, ByteSpan name, ByteSpan value) {
  if (!validHeader(name, value)) return false;
  buffer.reserve(name.count + 2 + value.count + 2);
  buffer.write(name);
  buffer.writeByte(cColon);
  buffer.writeByte(cSP);
  buffer.write(value);
  buffer.writeCRLF();
  return true;
}

void endHead(ByteBuffer& buffer) { buffer.writeCRLF(); }

// The size goes out in hex. For example, 300 bytes gives "12c" CRLF, then the data and CRLF. The
// 20 extra bytes cover up to 16 hex digits plus both CRLFs.
void writeChunk(ByteBuffer& buffer, ByteSpan bytes) {
  if (bytes.count <= 0) return;
  buffer.reserve(bytes.count + 20);
  buffer.writeHex(uint64_t(bytes.count));
  buffer.writeCRLF();
  buffer.write(bytes);
  buffer.writeCRLF();
}

void writeLastChunk(ByteBuffer& buffer) { buffer.write(lastChunk); }

// Content-Length is the phrase's byte count, so a 9-byte phrase gives "Content-Length: 9" and that
// phrase as the body. closeConnection is inverted into writeConnection's keepAlive.
void writeError(ByteBuffer& buffer, int status, bool closeConnection, const DateCache& dates) {
  std::string_view phrase = reason(status);
  buffer.reserve(256 + int64_t(phrase.size()) * 2);
  writeStatusLine(buffer, status);
  writeDate(buffer, dates);
  buffer.write(errorFixedLines);
  writeContentLength(buffer, int64_t(phrase.size()));
  writeConnection(buffer, !closeConnection);
  endHead(buffer);
  buffer.write(phrase);
}

}  // namespace at::HTTPResponseWriter
