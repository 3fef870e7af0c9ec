#pragma once
// Decodes complete header blocks of one connection, keeping the dynamic table
// that all of the connection's blocks share. Fields are handed to a callback
// by pointer and length into long-lived buffers, so no field allocates.
#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/byte_buffer.h"
#include "http/hpack_error.h"
#include "http/hpack_span.h"

namespace at {

class HPACKDecoder {
 public:
  // One dynamic table entry; the offsets are into `arena`.
  struct Entry {
    int64_t nameOffset;   // where the name starts
    int64_t nameLength;   // bytes in the name
    int64_t valueOffset;  // where the value starts (right after the name)
    int64_t valueLength;  // bytes in the value
  };

  // Receives each decoded field in block order.
  struct Emit {
    void* context;                                          // passed back to `field`
    void (*field)(void* context, const HPACKSpan& field);   // takes one field
  };

  // Per-entry overhead counted in table and header list sizes.
  static constexpr int64_t entryOverhead = 32;

  HPACKDecoder() = default;
  HPACKDecoder(const HPACKDecoder&) = delete;
  HPACKDecoder& operator=(const HPACKDecoder&) = delete;
  HPACKDecoder(HPACKDecoder&& o) noexcept { *this = std::move(o); }
  HPACKDecoder& operator=(HPACKDecoder&& o) noexcept {
    if (this != &o) {
      destroy();
      arena_ = std::move(o.arena_);
      liveStart_ = o.liveStart_;
      entries_ = std::move(o.entries_);
      oldest_ = o.oldest_;
      tableSize_ = o.tableSize_;
      maxTableSize_ = o.maxTableSize_;
      permittedMaxSize_ = o.permittedMaxSize_;
      staging_ = std::move(o.staging_);
      o.destroy();
    }
    return *this;
  }
  ~HPACKDecoder() { destroy(); }

  // An empty table whose current and permitted maximum are both `maxTableSize`.
  void init(int64_t maxTableSize);
  // Frees the table and staging storage.
  void destroy();
  // Lowers or raises the ceiling the peer's size updates may reach; lowering
  // it below the current maximum shrinks the table at once.
  void setPermittedMaxSize(int64_t n);

  int64_t dynamicEntryCount() const { return int64_t(entries_.size()) - oldest_; }
  int64_t dynamicTableSize() const { return tableSize_; }
  int64_t maxTableSize() const { return maxTableSize_; }
  int64_t permittedMaxSize() const { return permittedMaxSize_; }
  // The dynamic entry at a 1-based position counted from the newest.
  HPACKSpan dynamicEntry(int64_t fromNewest) const;

  // Decodes one complete block, calling `emit` for every field. A failure
  // leaves the table as the fields before it made it; the decoder must not be
  // used again.
  std::optional<HPACKError> decode(const uint8_t* bytes, int64_t count, int64_t sizeLimit, Emit emit);

  // The same with any callable `void(const HPACKSpan&)`.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Emit>)
  std::optional<HPACKError> decode(const uint8_t* bytes, int64_t count, int64_t sizeLimit, F&& f) {
    using Fn = std::remove_reference_t<F>;
    Emit emit{const_cast<void*>(static_cast<const void*>(&f)),
              [](void* c, const HPACKSpan& field) { (*static_cast<Fn*>(c))(field); }};
    return decode(bytes, count, sizeLimit, emit);
  }

 private:
  // Reads one string at `position` and appends its decoded bytes to staging_;
  // `length` receives how many.
  std::optional<HPACKError> readString(const uint8_t* bytes, int64_t count, int64_t& position, int64_t& length);
  // The field at a 1-based index into the static then the dynamic table.
  std::optional<HPACKSpan> lookup(int64_t index) const;
  void insert(const uint8_t* name, int64_t nameLength, const uint8_t* value, int64_t valueLength);
  void evictToFit(int64_t extra);
  void compactArena();

  ByteBuffer arena_;             // dynamic entries' names and values in insertion order; reader index stays 0
  int64_t liveStart_ = 0;        // arena offset of the first byte a live entry still uses
  std::vector<Entry> entries_;   // dynamic entries oldest first, from position oldest_ on
  int64_t oldest_ = 0;           // position in entries_ of the oldest live entry; evicted ones lie before it
  int64_t tableSize_ = 0;        // sum of the live entries' sizes (name + value + 32)
  int64_t maxTableSize_ = 0;     // the current maximum, set by the peer's size updates
  int64_t permittedMaxSize_ = 0; // the ceiling this side advertised
  ByteBuffer staging_;           // name then value of the literal field being decoded
};

}  // namespace at
