/*
 * Decodes HPACK header blocks, keeping the dynamic table as name and value bytes appended to one
 * arena plus Entry records ordered oldest to newest. Eviction only advances oldest_ and
 * liveStart_; dead bytes are moved by compactArena and dead records erased in insert, each only
 * past a threshold. Literal names and values are gathered in staging_, which the next literal
 * field overwrites, and every field is handed to emit as spans into staging_, the arena or the
 * static table. init comes first; setPermittedMaxSize caps the sizes that later size updates may
 * request.
 */
#include "http/hpack_decoder.h"

#include <cstring>

#include "http/hpack_huffman.h"
#include "http/hpack_integer.h"
#include "http/hpack_static.h"

namespace at {

namespace {

// Room reserved in staging for a typical literal field before it is read.
constexpr int64_t stagingReserve = 64;
// Dead arena bytes are moved away only once the arena reaches this many
// times the table's maximum (plus a fixed allowance), not on every eviction.
constexpr int64_t compactFactor = 4;
constexpr int64_t compactAllowance = 4096;

}  // namespace

void HPACKDecoder::init(int64_t maxTableSize) {
  destroy();
  // Both limits start equal; a block's size update may later lower maxTableSize_ or raise it back
  // up to permittedMaxSize_.
  maxTableSize_ = permittedMaxSize_ = maxTableSize;
}

void HPACKDecoder::destroy() {
  arena_.destroy();
  staging_.destroy();
  std::vector<Entry>().swap(entries_);
  liveStart_ = oldest_ = tableSize_ = maxTableSize_ = permittedMaxSize_ = 0;
}

void HPACKDecoder::setPermittedMaxSize(int64_t n) {
  // Lowering the permitted size shrinks the table at once, evicting as needed; raising it only
  // allows a later size update to ask for more.
  permittedMaxSize_ = n;
  if (n < maxTableSize_) {
    maxTableSize_ = n;
    evictToFit(0);
  }
}

HPACKSpan HPACKDecoder::dynamicEntry(int64_t fromNewest) const {
  // fromNewest 1 is the last record, the newest entry; the caller's bounds check keeps it within
  // the live entries.
  const Entry& e = entries_[entries_.size() - size_t(fromNewest)];
  return HPACKSpan{arena_.pointerAt(e.nameOffset), e.nameLength, arena_.pointerAt(e.valueOffset), e.valueLength};
}

std::optional<HPACKSpan> HPACKDecoder::lookup(int64_t index) const {
  if (index <= 0) return std::nullopt;
  if (index <= HPACKStatic::count) return HPACKStatic::entry(int(index));
  // An index past the static table counts dynamic entries from the newest, and one beyond the live
  // count is refused.
  if (index - HPACKStatic::count > dynamicEntryCount()) return std::nullopt;
  return dynamicEntry(index - HPACKStatic::count);
}

void HPACKDecoder::evictToFit(int64_t extra) {
  while (tableSize_ + extra > maxTableSize_ && oldest_ < int64_t(entries_.size())) {
    const Entry& e = entries_[size_t(oldest_++)];
    // Entries are laid out in the arena in insertion order, so every byte before the end of the
    // evicted value is dead.
    liveStart_ = e.valueOffset + e.valueLength;
    tableSize_ -= e.nameLength + e.valueLength + entryOverhead;
  }
  // Once every entry is evicted, the arena and records are simply emptied instead of compacted.
  if (oldest_ == int64_t(entries_.size())) {
    entries_.clear();
    oldest_ = tableSize_ = liveStart_ = 0;
    arena_.clear();
  }
}

void HPACKDecoder::compactArena() {
  // With a maximum of 4096, the arena is compacted only once it holds 4 * 4096 + 4096 = 20480
  // bytes and some of them are dead.
  if (liveStart_ == 0 || arena_.writerOffset() < maxTableSize_ * compactFactor + compactAllowance) return;
  const int64_t live = arena_.writerOffset() - liveStart_;
  // memmove, because the live bytes can overlap their new place.
  std::memmove(arena_.pointerAt(0), arena_.pointerAt(liveStart_), size_t(live));
  arena_.keepReadable(live);
  // Only live records are rebased; records before oldest_ keep stale offsets but are never read
  // again.
  for (size_t i = size_t(oldest_); i < entries_.size(); i++) {
    entries_[i].nameOffset -= liveStart_;
    entries_[i].valueOffset -= liveStart_;
  }
  liveStart_ = 0;
}

void HPACKDecoder::insert(const uint8_t* name, int64_t nameLength, const uint8_t* value, int64_t valueLength) {
  const int64_t size = nameLength + valueLength + entryOverhead;
  // Eviction comes first, so an entry larger than the whole table empties it and is then not
  // stored.
  evictToFit(size);
  if (size > maxTableSize_) return;
  compactArena();
  // Evicted entries' records are dropped only when the array would grow.
  if (oldest_ > 0 && entries_.size() == entries_.capacity()) {
    entries_.erase(entries_.begin(), entries_.begin() + oldest_);
    oldest_ = 0;
  }
  const int64_t nameOffset = arena_.writerOffset();
  arena_.write(name, nameLength);
  arena_.write(value, valueLength);
  // The value follows its name directly in the arena, which lets evictToFit find each entry's end
  // from its value alone.
  entries_.push_back(Entry{nameOffset, nameLength, nameOffset + nameLength, valueLength});
  tableSize_ += size;
}

std::optional<HPACKError> HPACKDecoder::readString(const uint8_t* bytes, int64_t count, int64_t& position,
                                                   int64_t& length) {
  if (position >= count) return HPACKError::truncated;
  // The Huffman flag is read before hpackReadInteger moves position past the length.
  const bool huffman = (bytes[position] & 0x80) != 0;
  int64_t encoded = 0;
  if (auto error = hpackReadInteger(bytes, count, position, 7, encoded)) return error;
  // The string's length is checked against the bytes left before any of them are read.
  if (encoded > count - position) return HPACKError::truncated;
  if (huffman) {
    // A negative result means the Huffman bytes could not be decoded.
    length = HPACKHuffman::decode(bytes + position, encoded, staging_);
    if (length < 0) return HPACKError::badHuffman;
  } else {
    staging_.write(bytes + position, encoded);
    length = encoded;
  }
  position += encoded;
  return std::nullopt;
}

std::optional<HPACKError> HPACKDecoder::decode(const uint8_t* bytes, int64_t count, int64_t sizeLimit, Emit emit) {
  int64_t position = 0;
  // Each field costs its name and value lengths plus entryOverhead, counted against sizeLimit
  // before it is emitted.
  int64_t total = 0;
  bool fieldSeen = false;
  while (position < count) {
    const uint8_t first = bytes[position];
    if (first & 0x80) {
      int64_t index = 0;
      if (auto error = hpackReadInteger(bytes, count, position, 7, index)) return error;
      std::optional<HPACKSpan> field = lookup(index);
      if (!field) return HPACKError::badIndex;
      total += field->nameLength + field->valueLength + entryOverhead;
      if (total > sizeLimit) return HPACKError::tooLarge;
      emit.field(emit.context, *field);
      fieldSeen = true;
      continue;
    }
    if ((first & 0xE0) == 0x20) {
      // A table size update is accepted only before the block's first field.
      if (fieldSeen) return HPACKError::badTableSize;
      int64_t size = 0;
      if (auto error = hpackReadInteger(bytes, count, position, 5, size)) return error;
      if (size > permittedMaxSize_) return HPACKError::badTableSize;
      maxTableSize_ = size;
      evictToFit(0);
      continue;
    }
    // The pattern 01 means incremental indexing with a 6-bit index; 0000 and 0001 both take a
    // 4-bit index and are never inserted.
    const bool indexing = (first & 0xC0) == 0x40;
    int64_t nameIndex = 0;
    if (auto error = hpackReadInteger(bytes, count, position, indexing ? 6 : 4, nameIndex)) return error;
    staging_.clear();
    staging_.reserve(stagingReserve);
    int64_t nameLength = 0;
    if (nameIndex != 0) {
      std::optional<HPACKSpan> named = lookup(nameIndex);
      if (!named) return HPACKError::badIndex;
      // An indexed name is copied into staging so the name and value lie side by side, as insert
      // and the emitted span expect.
      staging_.write(named->name, named->nameLength);
      nameLength = named->nameLength;
    } else if (auto error = readString(bytes, count, position, nameLength)) {
      return error;
    }
    int64_t valueLength = 0;
    if (auto error = readString(bytes, count, position, valueLength)) return error;
    total += nameLength + valueLength + entryOverhead;
    if (total > sizeLimit) return HPACKError::tooLarge;
    // The pointer is taken only after both strings are written, so it reflects the buffer's final
    // storage.
    const uint8_t* name = staging_.pointerAt(0);
    // insert copies the bytes into the arena before emit sees the staged span.
    if (indexing) insert(name, nameLength, name + nameLength, valueLength);
    emit.field(emit.context, HPACKSpan{name, nameLength, name + nameLength, valueLength});
    fieldSeen = true;
  }
  return std::nullopt;
}

}  // namespace at
