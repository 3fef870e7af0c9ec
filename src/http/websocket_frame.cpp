#include "http/websocket_frame.h"

#include <cstdint>
#include <cstring>

namespace at {
namespace WebSocketCodec {
namespace {

constexpr uint8_t finBit = 0x80;
constexpr uint8_t reservedBits = 0x70;
constexpr uint8_t maskBit = 0x80;
constexpr uint8_t length16 = 126;
constexpr uint8_t length64 = 127;

// Sixteen bytes in one register: the compiler picks the widest XOR it has.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

}  // namespace

WSDecodeResult parseHeader(const uint8_t* bytes, int64_t count, int64_t maxPayload) {
  if (count < 2) return WSDecodeResult::needMore();
  const uint8_t first = bytes[0];
  const uint8_t second = bytes[1];
  if (first & reservedBits) return WSDecodeResult::failure(WSDecodeError::protocolError);
  std::optional<WSOpcode> opcode = wsOpcode(first & 0x0F);
  if (!opcode) return WSDecodeResult::failure(WSDecodeError::protocolError);

  WSFrameHeader h;
  h.fin = (first & finBit) != 0;
  h.opcode = *opcode;
  h.masked = (second & maskBit) != 0;
  const uint8_t shortLength = second & 0x7F;
  if (shortLength == length16) {
    if (count < 4) return WSDecodeResult::needMore();
    h.payloadLength = int64_t(bytes[2]) << 8 | bytes[3];
    h.headerLength = 4;
  } else if (shortLength == length64) {
    if (count < 10) return WSDecodeResult::needMore();
    if (bytes[2] & 0x80) return WSDecodeResult::failure(WSDecodeError::protocolError);
    uint64_t n = 0;
    for (int i = 2; i < 10; i++) n = n << 8 | bytes[i];
    h.payloadLength = int64_t(n);
    h.headerLength = 10;
  } else {
    h.payloadLength = shortLength;
    h.headerLength = 2;
  }

  if (!isControl(h.opcode)) {
    // No limit lets a frame's total length (header and payload) overflow.
    if (h.payloadLength > maxPayload || h.payloadLength > INT64_MAX - maxHeaderSize)
      return WSDecodeResult::failure(WSDecodeError::messageTooBig);
  } else if (h.payloadLength > maxControlPayloadSize || !h.fin) {
    return WSDecodeResult::failure(WSDecodeError::protocolError);
  }

  if (h.masked) {
    if (count < h.headerLength + 4) return WSDecodeResult::needMore();
    std::memcpy(h.mask, bytes + h.headerLength, 4);
    h.headerLength += 4;
  }
  return WSDecodeResult::of(h);
}

void unmask(uint8_t* destination, const uint8_t* source, int64_t count, const uint8_t mask[4], int64_t phase) {
  // The key as it falls on source[0]; every stride below is a multiple of
  // four bytes, so it lines up again at the start of each.
  uint8_t key[16];
  for (int i = 0; i < 16; i++) key[i] = mask[(phase + i) & 3];
  int64_t i = 0;
  if (count >= 32) {
    Bytes16 k16;
    std::memcpy(&k16, key, 16);
    for (; i + 16 <= count; i += 16) {
      Bytes16 v;
      std::memcpy(&v, source + i, 16);
      v ^= k16;
      std::memcpy(destination + i, &v, 16);
    }
  }
  if (count - i >= 8) {
    uint64_t k8;
    std::memcpy(&k8, key, 8);
    for (; i + 8 <= count; i += 8) {
      uint64_t v;
      std::memcpy(&v, source + i, 8);
      v ^= k8;
      std::memcpy(destination + i, &v, 8);
    }
  }
  for (; i < count; i++) destination[i] = source[i] ^ key[i & 3];
}

void writeFrame(ByteBuffer& into, WSOpcode opcode, bool fin, const uint8_t* payload, int64_t length) {
  into.reserve(length + 10);
  uint8_t head[10];
  int n = 2;
  head[0] = uint8_t((fin ? finBit : 0) | uint8_t(opcode));
  if (length <= maxControlPayloadSize) {
    head[1] = uint8_t(length);
  } else if (length < 65536) {
    head[1] = length16;
    head[2] = uint8_t(length >> 8);
    head[3] = uint8_t(length);
    n = 4;
  } else {
    head[1] = length64;
    for (int i = 0; i < 8; i++) head[2 + i] = uint8_t(uint64_t(length) >> (56 - 8 * i));
    n = 10;
  }
  into.write(head, n);
  if (length > 0) into.write(payload, length);
}

void writeClose(ByteBuffer& into, uint16_t code, const uint8_t* reason, int64_t reasonLength) {
  int64_t n = reasonLength;
  if (n > maxCloseReasonSize) {
    n = maxCloseReasonSize;
    // Back off over the continuation bytes of a character the cut would split:
    // at most three in UTF-8, so text that is not UTF-8 is not walked further.
    for (int back = 0; back < 3 && n > 0 && (reason[n] & 0xC0) == 0x80; back++) n--;
  }
  uint8_t payload[2 + maxCloseReasonSize];
  payload[0] = uint8_t(code >> 8);
  payload[1] = uint8_t(code);
  if (n > 0) std::memcpy(payload + 2, reason, size_t(n));
  writeFrame(into, WSOpcode::close, true, payload, 2 + n);
}

bool isSendableCloseCode(int64_t code) {
  if (code == WSCloseCode::noStatus || code == WSCloseCode::abnormal || code == 1015) return false;
  return (code >= 1000 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace WebSocketCodec
}  // namespace at
