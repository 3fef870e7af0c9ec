/*
 * Keeps a doubly linked list whose links live in the slots' idlePrev and idleNext fields. The
 * idleListed flag makes append and remove safe to repeat.
 */
#include "server/connection/idle_list.h"

namespace at {

void IdleList::append(ConnectionTable& table, int32_t slot) {
  Connection& c = table[slot];
  if (c.idleListed) return;
  c.idleListed = true;
  c.idlePrev = tail_;
  c.idleNext = -1;
  if (tail_ >= 0) {
    table[tail_].idleNext = slot;
  } else {
    head_ = slot;
  }
  tail_ = slot;
  count_++;
}

void IdleList::remove(ConnectionTable& table, int32_t slot) {
  Connection& c = table[slot];
  if (!c.idleListed) return;
  // A slot with no predecessor is the head and one with no successor is the tail; removing the
  // only slot leaves both at -1.
  if (c.idlePrev >= 0) {
    table[c.idlePrev].idleNext = c.idleNext;
  } else {
    head_ = c.idleNext;
  }
  if (c.idleNext >= 0) {
    table[c.idleNext].idlePrev = c.idlePrev;
  } else {
    tail_ = c.idlePrev;
  }
  c.idleListed = false;
  c.idlePrev = c.idleNext = -1;
  count_--;
}

}  // namespace at
