/*
 * Growth tries compaction first and reallocates only when that is not enough, doubling from 512
 * bytes up to maxBufferCapacity. A request past that cap aborts the process instead of returning.
 */
#include "core/byte_buffer.h"

#include <cstdlib>

#include "core/alloc.h"

namespace at {

ByteBuffer::ByteBuffer(int64_t capacity) {
  if (capacity <= 0) return;
  storage_ = static_cast<uint8_t*>(checkedMalloc(capacity, "a new buffer"));
  capacity_ = capacity;
}

void ByteBuffer::destroy() {
  std::free(storage_);
  storage_ = nullptr;
  capacity_ = readerIndex_ = writerIndex_ = 0;
}

void ByteBuffer::compact() {
  if (readerIndex_ == 0) return;
  int64_t readable = writerIndex_ - readerIndex_;
  if (readable > 0) std::memmove(storage_, storage_ + readerIndex_, size_t(readable));
  readerIndex_ = 0;
  writerIndex_ = readable;
}

void ByteBuffer::growSlow(int64_t n) {
  // Compaction alone is enough: no allocation.
  if (readerIndex_ >= 1 && capacity_ - (writerIndex_ - readerIndex_) >= n) {
    compact();
    return;
  }
  // Guard the sum itself against overflow before comparing with the cap.
  if (n > maxBufferCapacity - writerIndex_) {
    int64_t needed = n > maxBufferCapacity ? n : writerIndex_ + n;
    allocationFailed(needed, "a buffer past the largest this server grows");
  }
  int64_t needed = writerIndex_ + n;
  int64_t newCapacity = capacity_ > 0 ? capacity_ : 512;
  while (newCapacity < needed) newCapacity = newCapacity > maxBufferCapacity / 2 ? maxBufferCapacity : newCapacity * 2;
  storage_ = static_cast<uint8_t*>(checkedRealloc(storage_, newCapacity, "a growing buffer"));
  capacity_ = newCapacity;
}

void ByteBuffer::writeHex(uint64_t v) {
  reserve(16);
  uint8_t scratch[16];
  int n = 0;
  // This is a do-while so that 0 still writes one digit. Digits come out least significant first
  // and are reversed below.
  do {
    scratch[n++] = uint8_t("0123456789abcdef"[v & 15]);
    v >>= 4;
  } while (v != 0);
  for (int i = 0; i < n; i++) storage_[writerIndex_ + i] = scratch[n - 1 - i];
  writerIndex_ += n;
}

}  // namespace at
