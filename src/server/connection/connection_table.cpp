#include "server/connection/connection_table.h"

#include <cstdlib>
#include <new>

#include "core/alloc.h"

namespace at {

ConnectionTable::ConnectionTable(int64_t capacity) {
  capacity_ = clampCapacity(capacity);
  slots_ = static_cast<Connection*>(checkedMalloc(capacity_ * int64_t(sizeof(Connection)), "the connection table"));
  for (int64_t i = 0; i < capacity_; i++) {
    Connection* c = new (&slots_[i]) Connection();
    c->nextFree = i + 1 < capacity_ ? int32_t(i + 1) : -1;
  }
  firstFree_ = 0;
  liveCount_ = 0;
}

int32_t ConnectionTable::allocate() {
  int32_t slot = firstFree_;
  if (slot < 0) return -1;
  Connection& c = slots_[slot];
  firstFree_ = c.nextFree;
  c.nextFree = -1;
  c.generation += 1;  // wraps after 2^32 allocations
  // Live from now on, even before the caller picks the real first state, so a
  // slot given back early is released properly.
  c.state = ConnState::readingHead;
  liveCount_ += 1;
  return slot;
}

void ConnectionTable::release(int32_t slot) {
  // A second release would link the slot into the free list twice and hand
  // it to two connections.
  if (!contains(slot) || slots_[slot].state == ConnState::free) return;
  Connection& c = slots_[slot];
  c.state = ConnState::free;
  c.nextFree = firstFree_;
  firstFree_ = slot;
  liveCount_ -= 1;
}

void ConnectionTable::destroy() {
  if (!slots_) return;
  for (int64_t i = 0; i < capacity_; i++) slots_[i].~Connection();
  std::free(slots_);
  slots_ = nullptr;
  capacity_ = 0;
  firstFree_ = -1;
  liveCount_ = 0;
}

}  // namespace at
