#pragma once
// Turns the entries of a staged WSGI response head into header-block fields
// for a multiplexed stream. The application's names are lowered and checked
// here, on the worker thread, where the connection's encoder lives.
#include "core/byte_buffer.h"
#include "http/hpack_field_memo.h"
#include "wsgi/wsgi_head_block.h"

namespace at {

// Appends every entry of `block` to `into` with the HPACK encoder. Entries
// with connection-specific names (which HTTP/1.1 manages itself and HTTP/2
// cannot carry) are left out silently. False when an entry is truncated, has
// an empty or pseudo-header name, a name that is not a token, or a value
// with NUL, CR, LF or surrounding white space. `lowered` is scratch space;
// `memo` (may be null) supplies and keeps encodings of repeated fields.
bool encodeStagedHeaders(const WSGIHeadBlock::View& block, ByteBuffer& lowered, ByteBuffer& into,
                         HPACKFieldMemo* memo = nullptr);

}  // namespace at
