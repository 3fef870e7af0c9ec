#pragma once
// Per-worker free list of fixed-size read buffers, so connections recycle
// their read blocks instead of going to the allocator.
#include <cstdint>

namespace at {

class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(int64_t blockSize, int64_t maxRetained);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  BufferPool(BufferPool&& o) noexcept { take(o); }
  BufferPool& operator=(BufferPool&& o) noexcept {
    if (this != &o) { destroy(); take(o); }
    return *this;
  }
  ~BufferPool() { destroy(); }

  struct Block { uint8_t* pointer; int64_t size; };
  // A block of blockSize bytes: the most recently returned one, or a new one.
  Block take();
  // Returns a block; it is kept only when it has the pool's size and there is room.
  void give(uint8_t* pointer, int64_t capacity);
  // Frees every retained block.
  void drain();
  void destroy();

  int64_t outstanding() const { return live_; }
  int64_t retained() const { return count_; }
  int64_t blockSize() const { return blockSize_; }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  void take(BufferPool& o);

  uint8_t** slots_ = nullptr;  // retained free blocks, used as a stack
  int64_t count_ = 0;          // blocks currently retained in slots_
  int64_t maxRetained_ = 0;    // capacity of slots_
  int64_t blockSize_ = 0;      // size of every block handed out
  int64_t live_ = 0;           // blocks handed out and not given back
  uint64_t hits_ = 0;          // takes served from the free list
  uint64_t misses_ = 0;        // takes that had to allocate
};

}  // namespace at
