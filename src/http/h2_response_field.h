#pragma once
// One response field on its way into an HTTP/2 header block, under the rules
// every application layer shares: a pseudo-header or an empty name can never
// be sent, connection-specific fields (which HTTP/1.1 manages itself) are
// left out, names are lowered and must be tokens, values must be field
// values. Fields that repeat come from the memo.
#include "core/byte_buffer.h"
#include "core/byte_span.h"
#include "http/hpack_field_memo.h"

namespace at {

enum class H2FieldOutcome : uint8_t {
  encoded,       // appended to the block
  leftOut,       // connection-specific: not sent
  emptyName,     // refused: no name
  pseudoHeader,  // refused: the name starts with ":"
  badValue,      // refused: NUL, CR, LF or surrounding white space
  badName,       // refused: not a token once lowered
};

// Checks, lowers and HPACK-encodes (name, value) into `into`; `lowered` is
// scratch space, `memo` may be null. Nothing is written unless encoded.
H2FieldOutcome encodeResponseField(ByteSpan name, ByteSpan value, ByteBuffer& lowered, ByteBuffer& into,
                                   HPACKFieldMemo* memo);

}  // namespace at
