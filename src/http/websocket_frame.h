#pragma once
// WebSocket framing as a server needs it: client frame headers are read in
// place from the read buffer, payloads unmasked (in pieces if need be), and
// unmasked server frames written. No extensions are negotiated, so the three
// reserved bits must be clear. Stateless: assembling messages is the session's.
#include <cstdint>
#include <optional>

#include "core/byte_buffer.h"

namespace at {

enum class WSOpcode : uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// The opcode of a raw 4-bit value; none for the reserved 3 to 7 and 11 to 15.
inline std::optional<WSOpcode> wsOpcode(uint8_t raw) {
  switch (raw) {
    case 0x0: case 0x1: case 0x2: case 0x8: case 0x9: case 0xA:
      return WSOpcode(raw);
    default:
      return std::nullopt;
  }
}

// Close, ping and pong: never fragmented, at most 125 payload bytes.
inline bool isControl(WSOpcode opcode) { return (uint8_t(opcode) & 0x8) != 0; }

// Close codes the server gives or reacts to. Applications may send others
// (3000 to 4999), so codes travel as plain integers.
namespace WSCloseCode {
inline constexpr uint16_t normal = 1000;
inline constexpr uint16_t goingAway = 1001;
inline constexpr uint16_t protocolError = 1002;
inline constexpr uint16_t unsupportedData = 1003;
inline constexpr uint16_t noStatus = 1005;  // never on the wire: a close without a code
inline constexpr uint16_t abnormal = 1006;  // never on the wire: the connection just ended
inline constexpr uint16_t invalidPayload = 1007;
inline constexpr uint16_t policyViolation = 1008;
inline constexpr uint16_t messageTooBig = 1009;
inline constexpr uint16_t internalError = 1011;
}  // namespace WSCloseCode

struct WSFrameHeader {
  bool fin = false;                        // the last frame of its message
  WSOpcode opcode = WSOpcode::continuation;  // what the frame carries
  bool masked = false;                     // the client set the mask bit
  int64_t payloadLength = 0;               // payload bytes after the header
  uint8_t mask[4] = {};                    // the masking key; zero when not masked
  int64_t headerLength = 0;                // 2, 4 or 10, plus 4 with a masking key

  int64_t totalLength() const { return headerLength + payloadLength; }
};

// Why a header is refused. The parser gives only the first two: whether an
// unmasked client frame is acceptable is the session's call.
enum class WSDecodeError : uint8_t {
  protocolError,
  messageTooBig,
  unmaskedClientFrame,
};

struct WSDecodeResult {
  enum class Kind : uint8_t {
    header,    // a whole header was read; the payload may still be arriving
    failure,   // the frame is refused; see error
    needMore,  // the header is not all there yet
  };
  Kind kind = Kind::needMore;                          // which outcome
  WSFrameHeader header;                                // meaningful for header only
  WSDecodeError error = WSDecodeError::protocolError;  // meaningful for failure only

  static WSDecodeResult needMore() { return {}; }
  static WSDecodeResult failure(WSDecodeError e) { return {Kind::failure, {}, e}; }
  static WSDecodeResult of(const WSFrameHeader& h) { return {Kind::header, h, WSDecodeError::protocolError}; }
};

namespace WebSocketCodec {

// Longest close reason: the payload of a control frame is at most 125 bytes,
// two of which are the code.
inline constexpr int64_t maxCloseReasonSize = 123;
// Longest payload of a control frame.
inline constexpr int64_t maxControlPayloadSize = 125;
// Longest frame header: 2 bytes, a 64-bit length and a masking key.
inline constexpr int64_t maxHeaderSize = 14;

// Reads the header at the start of bytes[0, count) without copying. A data
// frame whose payload exceeds `maxPayload` fails with messageTooBig before any
// of it has arrived.
WSDecodeResult parseHeader(const uint8_t* bytes, int64_t count, int64_t maxPayload);

// destination[i] = source[i] XOR mask[(phase + i) mod 4]. `phase` is how many
// bytes of the payload came before `source`, so a payload can be unmasked as
// it arrives. The two may be the same (in place) or must not overlap.
void unmask(uint8_t* destination, const uint8_t* source, int64_t count, const uint8_t mask[4], int64_t phase);

// Appends one unmasked frame; `payload` may be null when `length` is 0.
void writeFrame(ByteBuffer& into, WSOpcode opcode, bool fin, const uint8_t* payload, int64_t length);

// Appends a close frame carrying `code` and the reason. A reason longer than
// 123 bytes is cut there, or before a character that would straddle the cut:
// the peer fails a close whose reason is not UTF-8.
void writeClose(ByteBuffer& into, uint16_t code, const uint8_t* reason, int64_t reasonLength);

// Whether a close frame may carry `code`: 1000 to 1014 except 1005, 1006 and
// 1015 (which stand for no frame at all), and the 3000 to 4999 of libraries
// and applications.
bool isSendableCloseCode(int64_t code);

}  // namespace WebSocketCodec
}  // namespace at
