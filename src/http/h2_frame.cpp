/*
 * Reads and writes the 9-byte HTTP/2 frame header and appends the control frames the connection
 * sends, every multi-byte number in network byte order. The field-name check indexes a 256-entry
 * table built at compile time from lowercaseTokenChar, so each byte costs one lookup and uppercase
 * letters fail. Nothing here keeps state between calls.
 */
#include "http/h2_frame.h"

#include "core/bytes.h"


namespace at {
namespace {

// Token characters of a field name as HTTP/2 carries it: lowercase letters,
// digits and the token punctuation.
constexpr bool lowercaseTokenChar(uint8_t b) {
  if (b >= 'a' && b <= 'z') return true;
  if (b >= '0' && b <= '9') return true;
  switch (b) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Filled while compiling, so validFieldName does one array load per byte instead of the
// comparisons and switch.
struct NameTable {
  bool ok[256] = {};
  constexpr NameTable() {
    for (int i = 0; i < 256; i++) ok[i] = lowercaseTokenChar(uint8_t(i));
  }
};
constexpr NameTable nameTable;

}  // namespace

H2FrameHeader H2FrameHeader::parse(const uint8_t* p) {
  H2FrameHeader h;
  // A 24-bit big-endian length: the bytes 00 40 00 give 16384, the default maximum frame size.
  h.length = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  h.type = p[3];
  h.flags.rawValue = p[4];
  // The mask drops the reserved high bit, so stream identifiers are at most 2^31 - 1.
  h.streamID = HTTP2::readUInt32(p + 5) & 0x7fffffffu;
  return h;
}

void H2FrameHeader::write(ByteBuffer& into) const {
  uint8_t b[size];
  b[0] = uint8_t(length >> 16);
  b[1] = uint8_t(length >> 8);
  b[2] = uint8_t(length);
  b[3] = type;
  b[4] = flags.rawValue;
  // A high bit the caller may have set is cleared so the reserved bit always goes out as 0.
  uint32_t id = streamID & 0x7fffffffu;
  b[5] = uint8_t(id >> 24);
  b[6] = uint8_t(id >> 16);
  b[7] = uint8_t(id >> 8);
  b[8] = uint8_t(id);
  into.write(b, size);
}

namespace HTTP2 {

// Only the bytes present are compared, so a partial first read can be refused early. A count of 0
// matches, and bytes past the 24 of the preface are not examined.
bool prefaceMatches(const uint8_t* bytes, int64_t count) {
  int64_t n = count < int64_t(preface.size()) ? count : int64_t(preface.size());
  for (int64_t i = 0; i < n; i++) {
    if (bytes[i] != uint8_t(preface[size_t(i)])) return false;
  }
  return true;
}

// Big-endian: 0x00010203 is written as the bytes 00 01 02 03.
void writeUInt32(uint32_t v, ByteBuffer& into) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  into.write(b, 4);
}

bool validFieldName(const uint8_t* bytes, int64_t count) {
  // An empty name is refused; a zero-length loop would otherwise return true.
  if (count <= 0) return false;
  for (int64_t i = 0; i < count; i++) {
    if (!nameTable.ok[bytes[i]]) return false;
  }
  return true;
}

bool validFieldValue(const uint8_t* bytes, int64_t count) {
  // An empty value is accepted, and returning here keeps the reads of the first and last byte in
  // bounds.
  if (count <= 0) return true;
  uint8_t first = bytes[0], last = bytes[count - 1];
  // White space is refused only at either end; an interior space or tab is kept. Control bytes
  // other than NUL, CR and LF pass.
  if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return false;
  for (int64_t i = 0; i < count; i++) {
    uint8_t b = bytes[i];
    if (b == 0 || b == '\n' || b == '\r') return false;
  }
  return true;
}

bool isConnectionSpecific(const uint8_t* bytes, int64_t count) {
  ByteSpan name(bytes, count);
  return equalsLowercased(name, "te") || equalsLowercased(name, "upgrade") || equalsLowercased(name, "connection") ||
         equalsLowercased(name, "keep-alive") || equalsLowercased(name, "proxy-connection") ||
         equalsLowercased(name, "transfer-encoding");
}

// SETTINGS with ACK: no payload, on stream 0.
void writeSettingsAck(ByteBuffer& into) { H2FrameHeader(0, H2FrameType::settings, H2Flags::ack, 0).write(into); }

void writePing(const uint8_t* opaque, bool ack, ByteBuffer& into) {
  // One reservation covers the header and the 8 opaque bytes that follow it.
  into.reserve(H2FrameHeader::size + 8);
  H2FrameHeader(8, H2FrameType::ping, ack ? H2Flags::ack : 0, 0).write(into);
  into.write(opaque, 8);
}

void writeWindowUpdate(uint32_t streamID, uint32_t increment, ByteBuffer& into) {
  into.reserve(H2FrameHeader::size + 4);
  H2FrameHeader(4, H2FrameType::windowUpdate, 0, streamID).write(into);
  // Only the low 31 bits of the increment are sent, so the reserved bit is 0.
  writeUInt32(increment & 0x7fffffffu, into);
}

void writeRstStream(uint32_t streamID, H2Error code, ByteBuffer& into) {
  into.reserve(H2FrameHeader::size + 4);
  H2FrameHeader(4, H2FrameType::rstStream, 0, streamID).write(into);
  writeUInt32(uint32_t(code), into);
}

void writeGoaway(uint32_t lastStreamID, H2Error code, ByteBuffer& into) {
  into.reserve(H2FrameHeader::size + 8);
  // GOAWAY goes on stream 0; its 8-byte payload is the last stream identifier followed by the
  // error code.
  H2FrameHeader(8, H2FrameType::goaway, 0, 0).write(into);
  writeUInt32(lastStreamID & 0x7fffffffu, into);
  writeUInt32(uint32_t(code), into);
}

// Writes only the 6-byte entry, a 16-bit identifier then a 32-bit value, with no frame header.
void writeSettingsEntry(H2Setting id, uint32_t value, ByteBuffer& into) {
  uint8_t b[2] = {uint8_t(uint16_t(id) >> 8), uint8_t(id)};
  into.write(b, 2);
  writeUInt32(value, into);
}

}  // namespace HTTP2
}  // namespace at
