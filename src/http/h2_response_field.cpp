/*
 * Takes one response field through the memo, then the checks in a fixed order, then lowering and
 * HPACK encoding, leaving `into` untouched for every refused or left-out field.
 */
#include "http/h2_response_field.h"

#include "core/bytes.h"
#include "http/h2_frame.h"
#include "http/hpack_encoder.h"

namespace at {

H2FieldOutcome encodeResponseField(ByteSpan name, ByteSpan value, ByteBuffer& lowered, ByteBuffer& into,
                                   HPACKFieldMemo* memo) {
  // Only fields that passed the checks below are ever remembered.
  if (memo && memo->append(name.base, name.count, value.base, value.count, into)) return H2FieldOutcome::encoded;
  if (name.count == 0) return H2FieldOutcome::emptyName;
  if (name.base[0] == ':') return H2FieldOutcome::pseudoHeader;
  // Connection-specific names are dropped before the value is checked, so a bad value on such a
  // field reports leftOut, not badValue.
  if (HTTP2::isConnectionSpecific(name.base, name.count)) return H2FieldOutcome::leftOut;
  if (!HTTP2::validFieldValue(value.base, value.count)) return H2FieldOutcome::badValue;
  lowered.clear();
  lowered.reserve(name.count);
  uint8_t* out = lowered.writePointer();
  for (int64_t i = 0; i < name.count; i++) out[i] = asciiLower(name.base[i]);
  // The check runs on the lowered copy, so "Content-Type" passes as "content-type", while a byte
  // that stays outside the token set, such as a space, gives badName.
  if (!HTTP2::validFieldName(out, name.count)) return H2FieldOutcome::badName;
  // The offset before encoding lets the memo record exactly the bytes this one field appended.
  int64_t before = into.readableBytes();
  HPACKEncoder::encode(out, name.count, value.base, value.count, into);
  if (memo)
    memo->remember(name.base, name.count, value.base, value.count, into.readPointer() + before,
                   into.readableBytes() - before);
  return H2FieldOutcome::encoded;
}

}  // namespace at
