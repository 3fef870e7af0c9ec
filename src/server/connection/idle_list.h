#pragma once
// The kept-alive connections that wait for their next request, oldest first.
// The links live in the slots themselves, so joining, leaving and finding the
// longest-idle connection cost no allocation and no search.
#include <cstdint>

#include "server/connection/connection_table.h"

namespace at {

class IdleList {
 public:
  // Puts a slot at the young end; a slot already listed stays where it is.
  void append(ConnectionTable& table, int32_t slot);
  // Takes a slot off the list; nothing for a slot that is not listed.
  void remove(ConnectionTable& table, int32_t slot);
  // The slot idle the longest, or -1.
  int32_t oldest() const { return head_; }
  // The slot after `slot` towards the young end, or -1.
  static int32_t next(const ConnectionTable& table, int32_t slot) { return table[slot].idleNext; }
  int64_t count() const { return count_; }

 private:
  int32_t head_ = -1;   // longest idle
  int32_t tail_ = -1;   // most recently idle
  int64_t count_ = 0;   // slots listed
};

}  // namespace at
