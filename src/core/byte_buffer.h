#pragma once
// A growable byte buffer with a reader and a writer index. One owner at a time:
// the type is move-only and frees its storage when destroyed.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/byte_span.h"
#include "core/bytes.h"

namespace at {

// No buffer is ever grown past this many bytes (2^62 - 1).
inline constexpr int64_t maxBufferCapacity = 4611686018427387903LL;

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Allocates exactly `capacity` bytes; 0 or less gives a buffer without storage.
  explicit ByteBuffer(int64_t capacity);
  // Wraps storage obtained elsewhere (a BufferPool block); both indices start at 0.
  static ByteBuffer adopting(uint8_t* storage, int64_t capacity) {
    ByteBuffer b;
    b.storage_ = storage;
    b.capacity_ = storage ? capacity : 0;
    return b;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept { take(o); }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    if (this != &o) { destroy(); take(o); }
    return *this;
  }
  ~ByteBuffer() { destroy(); }

  // Storage handed to the caller together with its capacity.
  struct Released { uint8_t* storage; int64_t capacity; };
  // Gives up the storage (the caller now owns it) and leaves the buffer empty.
  Released release() {
    Released r{storage_, capacity_};
    storage_ = nullptr;
    capacity_ = readerIndex_ = writerIndex_ = 0;
    return r;
  }
  void destroy();

  int64_t readableBytes() const { return writerIndex_ - readerIndex_; }
  int64_t readerOffset() const { return readerIndex_; }
  int64_t writerOffset() const { return writerIndex_; }
  int64_t writableBytes() const { return capacity_ - writerIndex_; }
  bool isEmpty() const { return readerIndex_ == writerIndex_; }
  bool allocated() const { return storage_ != nullptr; }
  int64_t allocatedCapacity() const { return capacity_; }
  uint8_t* readPointer() const { return storage_ + readerIndex_; }
  uint8_t* writePointer() const { return storage_ + writerIndex_; }
  ByteSpan readableSpan() const { return ByteSpan(storage_ ? storage_ + readerIndex_ : nullptr, readableBytes()); }
  // Absolute offsets from the start of storage, not from the reader index.
  uint8_t byteAt(int64_t offset) const { return storage_[offset]; }
  uint8_t* pointerAt(int64_t offset) const { return storage_ + offset; }

  // Ensures at least n writable bytes (compacting first when that is enough).
  void reserve(int64_t n) {
    if (capacity_ - writerIndex_ >= n) return;
    growSlow(n);
  }
  void growSlow(int64_t n);
  // Moves the readable bytes to offset 0.
  void compact();

  void write(const void* p, int64_t n) {
    if (n <= 0) return;
    reserve(n);
    std::memcpy(storage_ + writerIndex_, p, size_t(n));
    writerIndex_ += n;
  }
  void write(std::string_view s) { write(s.data(), int64_t(s.size())); }
  void write(ByteSpan s) { write(s.base, s.count); }
  void writeByte(uint8_t b) {
    reserve(1);
    storage_[writerIndex_++] = b;
  }
  void writeCRLF() {
    reserve(2);
    storage_[writerIndex_] = cCR;
    storage_[writerIndex_ + 1] = cLF;
    writerIndex_ += 2;
  }
  void writeDecimal(int64_t v) {
    reserve(20);
    writerIndex_ += at::writeDecimal(v, storage_ + writerIndex_);
  }
  // Lower-case hexadecimal without leading zeros; "0" for 0.
  void writeHex(uint64_t v);
  void advanceWriter(int64_t n) { writerIndex_ += n; }
  // Reserves n bytes, lets `body(pointer, room)` write, advances by what it returns.
  template <class Body>
  void withWritableBytes(int64_t n, Body&& body) {
    reserve(n);
    int64_t wrote = body(storage_ + writerIndex_, capacity_ - writerIndex_);
    if (wrote > 0) writerIndex_ += wrote;
  }
  // Marks n readable bytes as read; an emptied buffer restarts at offset 0.
  void consume(int64_t n) {
    readerIndex_ += n;
    if (readerIndex_ >= writerIndex_) readerIndex_ = writerIndex_ = 0;
  }
  void clear() { readerIndex_ = writerIndex_ = 0; }
  // Drops what was written after the first n readable bytes (n no more than
  // readableBytes()): undoes a partly written message. Measured from the
  // reader index, so a compaction meanwhile does not matter.
  void keepReadable(int64_t n) { writerIndex_ = readerIndex_ + n; }

 private:
  void take(ByteBuffer& o) {
    storage_ = o.storage_;
    capacity_ = o.capacity_;
    readerIndex_ = o.readerIndex_;
    writerIndex_ = o.writerIndex_;
    o.storage_ = nullptr;
    o.capacity_ = o.readerIndex_ = o.writerIndex_ = 0;
  }

  uint8_t* storage_ = nullptr;  // the allocation, or null for an empty buffer
  int64_t capacity_ = 0;        // size of the allocation in bytes
  int64_t readerIndex_ = 0;     // offset of the first unread byte
  int64_t writerIndex_ = 0;     // offset one past the last written byte
};

}  // namespace at
