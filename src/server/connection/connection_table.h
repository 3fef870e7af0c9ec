#pragma once
// A worker's connection slots: one array allocated at start-up, a free list
// threaded through the slots, and a generation per slot so that an index can
// be handed to the poller or to another thread and checked later.
#include <cstdint>

#include "server/connection/connection.h"
#include "server/connection/poll_token.h"

namespace at {

class ConnectionTable {
 public:
  // Slot indices must fit the 24-bit slot field of a PollToken.
  static constexpr int64_t maxCapacity = int64_t(PollToken::slotMask);

  ConnectionTable() = default;
  // Allocates `capacity` fresh slots (clamped to 1..maxCapacity) linked into
  // the free list in index order.
  explicit ConnectionTable(int64_t capacity);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ConnectionTable(ConnectionTable&& o) noexcept { take(o); }
  ConnectionTable& operator=(ConnectionTable&& o) noexcept {
    if (this != &o) {
      destroy();
      take(o);
    }
    return *this;
  }
  ~ConnectionTable() { destroy(); }

  static int64_t clampCapacity(int64_t capacity) {
    return capacity < 1 ? 1 : (capacity > maxCapacity ? maxCapacity : capacity);
  }

  // A free slot with a new generation, or -1 when the table is full. The slot
  // comes back in state readingHead; the caller fills the record.
  int32_t allocate();
  // Puts a live slot back on the free list (reused first) and marks it free.
  // Only the list is touched: the slot's resources are the caller's to free.
  // Releasing a free or unknown slot does nothing.
  void release(int32_t slot);
  // Frees the slot array. Live slots should have been closed by then.
  void destroy();

  Connection& operator[](int32_t slot) { return slots_[slot]; }
  const Connection& operator[](int32_t slot) const { return slots_[slot]; }

  bool contains(int32_t slot) const { return slot >= 0 && slot < capacity_; }
  // The slot exists, is live and still has this generation.
  bool isCurrent(int32_t slot, uint32_t generation) const {
    return contains(slot) && slots_[slot].state != ConnState::free && slots_[slot].generation == generation;
  }
  // The slot a connection token names while that connection is still the
  // slot's current one, otherwise -1 (freed, reused, reserved or foreign token).
  int32_t resolve(uint64_t token) const {
    if (PollToken::isReserved(token)) return -1;
    int32_t slot = PollToken::slot(token);
    return isCurrent(slot, PollToken::generation(token)) ? slot : -1;
  }
  // The poll token of a slot's current connection.
  uint64_t tokenOf(int32_t slot) const { return PollToken::make(slot, slots_[slot].generation); }

  int64_t capacity() const { return capacity_; }
  int64_t liveCount() const { return liveCount_; }
  int32_t firstFree() const { return firstFree_; }
  bool isFull() const { return firstFree_ < 0; }

 private:
  void take(ConnectionTable& o) {
    slots_ = o.slots_;
    capacity_ = o.capacity_;
    firstFree_ = o.firstFree_;
    liveCount_ = o.liveCount_;
    o.slots_ = nullptr;
    o.capacity_ = 0;
    o.firstFree_ = -1;
    o.liveCount_ = 0;
  }

  Connection* slots_ = nullptr;  // capacity_ records allocated once
  int64_t capacity_ = 0;         // number of slots
  int32_t firstFree_ = -1;       // head of the free list, -1 when full
  int64_t liveCount_ = 0;        // slots not free
};

}  // namespace at
