#include "wsgi/wsgi_staged_headers.h"

#include "http/h2_frame.h"
#include "http/hpack_encoder.h"

namespace at {

bool encodeStagedHeaders(const WSGIHeadBlock::View& block, ByteBuffer& lowered, ByteBuffer& into,
                         HPACKFieldMemo* memo) {
  ByteSpan rest = block.entries;
  for (int64_t i = 0; i < block.entryCount; i++) {
    std::optional<WSGIHeadBlock::Entry> entry = WSGIHeadBlock::next(rest);
    if (!entry) return false;
    ByteSpan name = entry->name, value = entry->value;
    // Only fields that passed the checks below are ever remembered.
    if (memo && memo->append(name.base, name.count, value.base, value.count, into)) continue;
    if (name.count == 0 || name.base[0] == ':') return false;
    if (HTTP2::isConnectionSpecific(name.base, name.count)) continue;
    if (!HTTP2::validFieldValue(value.base, value.count)) return false;
    lowered.clear();
    lowered.reserve(name.count);
    uint8_t* out = lowered.writePointer();
    for (int64_t k = 0; k < name.count; k++) {
      uint8_t b = name.base[k];
      out[k] = b >= 'A' && b <= 'Z' ? uint8_t(b + 32) : b;
    }
    if (!HTTP2::validFieldName(out, name.count)) return false;
    int64_t before = into.readableBytes();
    HPACKEncoder::encode(out, name.count, value.base, value.count, into);
    if (memo)
      memo->remember(name.base, name.count, value.base, value.count, into.readPointer() + before,
                     into.readableBytes() - before);
  }
  return true;
}

}  // namespace at
