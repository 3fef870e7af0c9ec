// Parses arbitrary bytes as a client frame header and checks what a header
// promises (fields that match the bytes, limits kept, and one verdict for
// every longer prefix once the header is decided); writes the frame back
// unmasked and parses it again; writes a close frame with the payload as its
// reason; and unmasks the rest of the input whole, in place and in pieces
// against a byte-by-byte reference.
#include <cstdint>
#include <cstring>
#include <vector>

#include "http/utf8_validator.h"
#include "http/websocket_frame.h"

using namespace at;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const WSDecodeResult& a, const WSDecodeResult& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == WSDecodeResult::Kind::failure) return a.error == b.error;
  if (a.kind == WSDecodeResult::Kind::needMore) return true;
  const WSFrameHeader &x = a.header, &y = b.header;
  return x.fin == y.fin && x.opcode == y.opcode && x.masked == y.masked && x.payloadLength == y.payloadLength &&
         x.headerLength == y.headerLength && std::memcmp(x.mask, y.mask, 4) == 0;
}

void checkHeader(const WSFrameHeader& h, const uint8_t* bytes, int64_t count, int64_t maxPayload) {
  check(h.headerLength <= count && h.headerLength <= WebSocketCodec::maxHeaderSize);
  check(h.fin == ((bytes[0] & 0x80) != 0) && uint8_t(h.opcode) == (bytes[0] & 0x0F) && (bytes[0] & 0x70) == 0);
  check(h.masked == ((bytes[1] & 0x80) != 0));
  check(h.payloadLength >= 0);
  if (isControl(h.opcode)) check(h.fin && h.payloadLength <= WebSocketCodec::maxControlPayloadSize);
  else check(h.payloadLength <= maxPayload);
  const uint8_t zero[4] = {};
  check(std::memcmp(h.mask, h.masked ? bytes + h.headerLength - 4 : zero, 4) == 0);
}

// Writes the frame back with the payload bytes the input holds, and reads it.
void roundTrip(const WSFrameHeader& h, const uint8_t* payload, int64_t length) {
  ByteBuffer out;
  WebSocketCodec::writeFrame(out, h.opcode, h.fin, payload, length);
  WSDecodeResult r = WebSocketCodec::parseHeader(out.readPointer(), out.readableBytes(), INT64_MAX);
  check(r.kind == WSDecodeResult::Kind::header);
  check(r.header.opcode == h.opcode && r.header.fin == h.fin && !r.header.masked);
  check(r.header.payloadLength == length && r.header.totalLength() == out.readableBytes());
  check(length == 0 || std::memcmp(out.readPointer() + r.header.headerLength, payload, size_t(length)) == 0);
}

// The reason sent is a prefix of the one given, within the control limit, and
// still UTF-8 when the given one was.
void closeRoundTrip(uint16_t code, const uint8_t* reason, int64_t length) {
  ByteBuffer out;
  WebSocketCodec::writeClose(out, code, reason, length);
  WSDecodeResult r = WebSocketCodec::parseHeader(out.readPointer(), out.readableBytes(), 0);
  check(r.kind == WSDecodeResult::Kind::header && r.header.opcode == WSOpcode::close);
  check(r.header.totalLength() == out.readableBytes() && r.header.payloadLength >= 2);
  const uint8_t* p = out.readPointer() + r.header.headerLength;
  check((uint16_t(p[0]) << 8 | p[1]) == code);
  const int64_t sent = r.header.payloadLength - 2;
  check(sent <= WebSocketCodec::maxCloseReasonSize && sent <= length);
  check(sent == 0 || std::memcmp(p + 2, reason, size_t(sent)) == 0);
  if (length <= WebSocketCodec::maxCloseReasonSize) check(sent == length);
  else check(sent >= WebSocketCodec::maxCloseReasonSize - 3);
  UTF8Validator given;
  if (given.feed(reason, length) && given.isComplete()) {
    UTF8Validator v;
    check(v.feed(p + 2, sent) && v.isComplete());
  }
}

void checkUnmask(const uint8_t* source, int64_t count, const uint8_t mask[4], int64_t phase, uint32_t seed) {
  const size_t length = static_cast<size_t>(count);
  std::vector<uint8_t> expected(length), whole(length), inPlace(source, source + count);
  for (int64_t i = 0; i < count; i++) expected[size_t(i)] = source[i] ^ mask[(phase + i) % 4];
  WebSocketCodec::unmask(whole.data(), source, count, mask, phase);
  check(whole == expected);
  for (int64_t at = 0; at < count;) {
    seed = seed * 1103515245u + 12345u;
    int64_t n = int64_t((seed >> 16) % 80);
    if (n > count - at) n = count - at;
    WebSocketCodec::unmask(inPlace.data() + at, inPlace.data() + at, n, mask, phase + at);
    at += n;
  }
  check(inPlace == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Small limits reach messageTooBig; 0xFFFF stands for no limit.
  const int64_t selector = int64_t(data[0]) << 8 | data[1];
  const int64_t maxPayload = selector == 0xFFFF ? INT64_MAX : selector;
  const int64_t phase = data[2];
  const uint8_t* bytes = data + 3;
  const int64_t count = int64_t(size) - 3;

  const WSDecodeResult r = WebSocketCodec::parseHeader(bytes, count, maxPayload);
  if (r.kind == WSDecodeResult::Kind::needMore) check(count < WebSocketCodec::maxHeaderSize);
  // Short prefixes need more; once decided, the verdict holds for every longer one.
  bool decided = false;
  WSDecodeResult first;
  for (int64_t n = 0; n <= count && n <= WebSocketCodec::maxHeaderSize + 1; n++) {
    WSDecodeResult p = WebSocketCodec::parseHeader(bytes, n, maxPayload);
    if (!decided) {
      if (p.kind == WSDecodeResult::Kind::needMore) continue;
      decided = true;
      first = p;
    }
    check(same(p, first));
  }
  if (decided) check(same(first, r));

  const uint8_t fallbackMask[4] = {0xA5, 0x00, 0xFF, 0x3C};
  const uint8_t* mask = fallbackMask;
  int64_t rest = 0;
  if (r.kind == WSDecodeResult::Kind::header) {
    checkHeader(r.header, bytes, count, maxPayload);
    rest = r.header.headerLength;
    const int64_t available = count - rest < r.header.payloadLength ? count - rest : r.header.payloadLength;
    roundTrip(r.header, bytes + rest, available);
    closeRoundTrip(uint16_t(phase * 257), bytes + rest, available);
    if (r.header.masked) mask = r.header.mask;
  }
  checkUnmask(bytes + rest, count - rest, mask, phase, uint32_t(size));
  return 0;
}
