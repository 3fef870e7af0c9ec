#pragma once
// The staged response head of a multiplexed stream (HTTP/2, HTTP/3): the
// stream's framing layer turns it into its own header block. All integers
// are big-endian:
//   4 bytes  number of bytes that follow this field
//   2 bytes  status code
//   2 bytes  number of entries
//   entries  2-byte name length, 2-byte value length, name, value
// Names and values are kept as the application gave them.
#include <cstdint>
#include <optional>

#include "core/byte_buffer.h"
#include "core/byte_span.h"

namespace at::WSGIHeadBlock {

inline constexpr int64_t headerSize = 8;
// Names and values must be shorter than this, and so must the entry count.
inline constexpr int64_t maxFieldLength = 65536;

// Composes a block at the end of a buffer.
class Writer {
 public:
  // Reserves the 8-byte block header at the buffer's end.
  explicit Writer(ByteBuffer& buffer);
  // Appends one entry; false (nothing written) when a part or the entry count
  // would not fit its 16-bit length.
  bool add(ByteSpan name, ByteSpan value);
  // Fills in the block header.
  void finish(int status);

  int64_t entryCount() const { return entries; }

 private:
  ByteBuffer& buffer;  // where the block is written
  int64_t start;       // readable bytes before the block (its offset from the reader index)
  int64_t entries = 0; // entries added
};

// A decoded block, pointing into the bytes it was read from.
struct View {
  int status = 0;          // the response status
  int64_t entryCount = 0;  // number of entries
  ByteSpan entries;        // the encoded entries
  int64_t size = 0;        // bytes of the whole block, header included
};

struct Entry {
  ByteSpan name;   // as the application gave it
  ByteSpan value;  // as the application gave it
};

// The block at the start of `bytes`, or nothing when it is incomplete or
// malformed.
std::optional<View> read(ByteSpan bytes);
// The next entry of `rest` (which advances), or nothing at the end or on
// malformed input.
std::optional<Entry> next(ByteSpan& rest);

}  // namespace at::WSGIHeadBlock
