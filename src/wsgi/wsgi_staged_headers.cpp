/*
 * Walks a staged head block one entry at a time and hands each name and value to the
 * response-field encoder, stopping at the first entry it cannot read or the encoder refuses.
 */
#include "wsgi/wsgi_staged_headers.h"

#include "http/h2_response_field.h"

namespace at {

bool encodeStagedHeaders(const WSGIHeadBlock::View& block, ByteBuffer& lowered, ByteBuffer& into,
                         HPACKFieldMemo* memo) {
  ByteSpan rest = block.entries;
  for (int64_t i = 0; i < block.entryCount; i++) {
    std::optional<WSGIHeadBlock::Entry> entry = WSGIHeadBlock::next(rest);
    if (!entry) return false;
    H2FieldOutcome outcome = encodeResponseField(entry->name, entry->value, lowered, into, memo);
    // A leftOut outcome still counts as success, so a connection-specific name is dropped without
    // failing the whole head.
    if (outcome != H2FieldOutcome::encoded && outcome != H2FieldOutcome::leftOut) return false;
  }
  return true;
}

}  // namespace at
