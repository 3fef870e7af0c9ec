/*
 * Recycles fixed-size blocks through a stack of retained pointers whose array is sized once at
 * construction, so give never grows it. take pops the most recent block or allocates a new one,
 * counting hits and misses, and give pushes a block back only when it can be kept.
 */
#include "core/buffer_pool.h"

#include <cstdlib>

#include "core/alloc.h"
#include "core/metrics.h"

namespace at {

BufferPool::BufferPool(int64_t blockSize, int64_t maxRetained)
    : maxRetained_(maxRetained > 0 ? maxRetained : 0), blockSize_(blockSize) {
  slots_ = static_cast<uint8_t**>(
      checkedMalloc(maxRetained_ * int64_t(sizeof(uint8_t*)), "the buffer pool's free list"));
}

void BufferPool::take(BufferPool& o) {
  slots_ = o.slots_;
  count_ = o.count_;
  maxRetained_ = o.maxRetained_;
  blockSize_ = o.blockSize_;
  live_ = o.live_;
  hits_ = o.hits_;
  misses_ = o.misses_;
  o.slots_ = nullptr;
  o.count_ = o.maxRetained_ = o.live_ = 0;
}

BufferPool::Block BufferPool::take() {
  // Counted even when there is no block, so the caller's give(null) balances it.
  live_++;
  // A pool with no block size hands out null blocks, which give(null) accepts.
  if (blockSize_ < 1) return {nullptr, 0};
  if (count_ > 0) {
    hits_++;
    Metrics::add(Metrics::bufferHits, 1);  // nothing without a metrics page
    return {slots_[--count_], blockSize_};
  }
  misses_++;
  Metrics::add(Metrics::bufferMisses, 1);
  return {static_cast<uint8_t*>(checkedMalloc(blockSize_, "a new buffer")), blockSize_};
}

void BufferPool::give(uint8_t* pointer, int64_t capacity) {
  live_--;
  if (!pointer) return;
  // A block of another capacity, or one arriving when the stack is full, is freed.
  if (capacity == blockSize_ && count_ < maxRetained_) {
    slots_[count_++] = pointer;
    return;
  }
  std::free(pointer);
}

void BufferPool::drain() {
  while (count_ > 0) std::free(slots_[--count_]);
}

void BufferPool::destroy() {
  drain();
  std::free(slots_);
  slots_ = nullptr;
  maxRetained_ = 0;
}

}  // namespace at
