/*
 * Encodes and decodes the length-prefixed head block of a multiplexed stream. A Writer reserves a
 * zeroed header, appends entries with add, and must end with finish, which back-fills the length,
 * status and count. read then checks a block's framing, and next walks its entries one by one,
 * both pointing into the given bytes.
 */
#include "wsgi/wsgi_head_block.h"

namespace at::WSGIHeadBlock {
namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

Writer::Writer(ByteBuffer& b) : buffer(b), start(b.readableBytes()) {
  static constexpr uint8_t placeholder[headerSize] = {};
  buffer.write(placeholder, headerSize);
}

bool Writer::add(ByteSpan name, ByteSpan value) {
  // These caps keep every length within 16 bits: at most 65535 entries, since a 65536th sees
  // entries + 1 = 65536 and is refused.
  if (name.count >= maxFieldLength || value.count >= maxFieldLength || entries + 1 >= maxFieldLength) return false;
  if (buffer.readableBytes() - start + 4 + name.count + value.count > int64_t(UINT32_MAX)) return false;
  buffer.reserve(4 + name.count + value.count);
  uint8_t lengths[4];
  put16(lengths, uint32_t(name.count));
  put16(lengths + 2, uint32_t(value.count));
  buffer.write(lengths, 4);
  buffer.write(name);
  buffer.write(value);
  entries++;
  return true;
}

void Writer::finish(int status) {
  // Offsets are taken from the reader index: growing the buffer may have
  // moved the readable bytes.
  uint8_t* header = buffer.readPointer() + start;
  // The length field leaves itself out: a block with no entries is 8 bytes long and stores 4.
  int64_t following = buffer.readableBytes() - start - 4;
  put32(header, uint32_t(following));
  put16(header + 4, uint32_t(status));
  put16(header + 6, uint32_t(entries));
}

std::optional<View> read(ByteSpan bytes) {
  if (bytes.count < headerSize) return std::nullopt;
  int64_t following = get32(bytes.base);
  // At least the status and the count must follow; with following = 4 the block is 8 bytes long
  // and holds no entries.
  if (following < headerSize - 4 || 4 + following > bytes.count) return std::nullopt;
  View v;
  v.status = int(get16(bytes.base + 4));
  v.entryCount = get16(bytes.base + 6);
  v.entries = ByteSpan(bytes.base + headerSize, 4 + following - headerSize);
  v.size = 4 + following;
  return v;
}

std::optional<Entry> next(ByteSpan& rest) {
  if (rest.count < 4) return std::nullopt;
  int64_t n = get16(rest.base), m = get16(rest.base + 2);
  if (4 + n + m > rest.count) return std::nullopt;
  Entry e{ByteSpan(rest.base + 4, n), ByteSpan(rest.base + 4 + n, m)};
  rest = rest.dropFirst(4 + n + m);
  return e;
}

}  // namespace at::WSGIHeadBlock
