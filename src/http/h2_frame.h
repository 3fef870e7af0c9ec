#pragma once
// The vocabulary and byte-level helpers of HTTP/2: frame types, flags, error
// codes, setting identifiers, the 9-byte frame header, the client preface and
// the field checks shared by the request and response paths. Stateless.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/byte_buffer.h"

namespace at {

enum class H2FrameType : uint8_t {
  data = 0x0,
  headers = 0x1,
  priority = 0x2,
  rstStream = 0x3,
  settings = 0x4,
  pushPromise = 0x5,
  ping = 0x6,
  goaway = 0x7,
  windowUpdate = 0x8,
  continuation = 0x9,
};

// The known frame type of a raw type byte; none for extension types.
inline std::optional<H2FrameType> h2FrameType(uint8_t raw) {
  if (raw > 0x9) return std::nullopt;
  return H2FrameType(raw);
}

struct H2Flags {
  uint8_t rawValue = 0;  // the flag bits of the frame header

  static constexpr uint8_t endStream = 0x1;
  static constexpr uint8_t ack = 0x1;  // the same bit, on SETTINGS and PING
  static constexpr uint8_t endHeaders = 0x4;
  static constexpr uint8_t padded = 0x8;
  static constexpr uint8_t priority = 0x20;

  constexpr bool contains(uint8_t bit) const { return (rawValue & bit) != 0; }
};

enum class H2Error : uint32_t {
  noError = 0x0,
  protocolError = 0x1,
  internalError = 0x2,
  flowControlError = 0x3,
  settingsTimeout = 0x4,
  streamClosed = 0x5,
  frameSizeError = 0x6,
  refusedStream = 0x7,
  cancel = 0x8,
  compressionError = 0x9,
  connectError = 0xa,
  enhanceYourCalm = 0xb,
  inadequateSecurity = 0xc,
  http11Required = 0xd,
};

inline std::optional<H2Error> h2Error(uint32_t raw) {
  if (raw > 0xd) return std::nullopt;
  return H2Error(raw);
}

enum class H2Setting : uint16_t {
  headerTableSize = 1,
  enablePush = 2,
  maxConcurrentStreams = 3,
  initialWindowSize = 4,
  maxFrameSize = 5,
  maxHeaderListSize = 6,
  enableConnectProtocol = 8,
};

inline std::optional<H2Setting> h2Setting(uint16_t raw) {
  if (raw == 0 || raw == 7 || raw > 8) return std::nullopt;
  return H2Setting(raw);
}

struct H2FrameHeader {
  static constexpr int64_t size = 9;
  static constexpr int64_t defaultMaxFrameSize = 16384;
  static constexpr int64_t defaultInitialWindowSize = 65535;
  static constexpr int64_t maxWindowSize = 2147483647;

  uint32_t length = 0;    // payload length, 24 bits on the wire
  uint8_t type = 0;       // raw type byte, kept so unknown types can be skipped
  H2Flags flags;          // the flag bits
  uint32_t streamID = 0;  // stream identifier, reserved bit dropped

  H2FrameHeader() = default;
  H2FrameHeader(uint32_t length, H2FrameType type, uint8_t flags, uint32_t streamID)
      : length(length), type(uint8_t(type)), flags{flags}, streamID(streamID) {}
  H2FrameHeader(uint32_t length, uint8_t rawType, uint8_t flags, uint32_t streamID)
      : length(length), type(rawType), flags{flags}, streamID(streamID) {}

  // Reads the 9 header bytes at `bytes`.
  static H2FrameHeader parse(const uint8_t* bytes);
  // Appends the 9 header bytes; the reserved bit is written as 0.
  void write(ByteBuffer& into) const;
};

namespace HTTP2 {

inline constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The bytes agree with the preface over their first min(count, 24) bytes.
bool prefaceMatches(const uint8_t* bytes, int64_t count);

inline uint32_t readUInt32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void writeUInt32(uint32_t value, ByteBuffer& into);

// A non-empty name of lowercase token characters.
bool validFieldName(const uint8_t* bytes, int64_t count);
// Empty, or no NUL, CR or LF and no leading or trailing space or tab.
bool validFieldValue(const uint8_t* bytes, int64_t count);
// connection, keep-alive, proxy-connection, transfer-encoding, upgrade or te,
// in any case.
bool isConnectionSpecific(const uint8_t* bytes, int64_t count);

// Frames the connection writes: each appended whole to `into`.
void writeSettingsAck(ByteBuffer& into);
void writePing(const uint8_t* opaque, bool ack, ByteBuffer& into);
void writeWindowUpdate(uint32_t streamID, uint32_t increment, ByteBuffer& into);
void writeRstStream(uint32_t streamID, H2Error code, ByteBuffer& into);
void writeGoaway(uint32_t lastStreamID, H2Error code, ByteBuffer& into);
void writeSettingsEntry(H2Setting id, uint32_t value, ByteBuffer& into);

}  // namespace HTTP2
}  // namespace at
