/*
 * Keeps the growable pointer array behind TextList. append grows the array by doubling, and
 * copyFrom copies only the pointers, so both lists share the same texts. take moves the array and
 * leaves the source empty. destroy frees the array and zeroes the fields, which is why assignment
 * can call it before copyFrom or take.
 */
#include "server/config/text_list.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"

namespace at {

void TextList::destroy() {
  std::free(items);
  items = nullptr;
  count = capacity = 0;
}

void TextList::append(const char* text) {
  if (count == capacity) {
    // Capacity goes 0 to 4, then 8, 16 and so on, so appends cost amortised constant time.
    int32_t grown = capacity == 0 ? 4 : capacity * 2;
    items = static_cast<const char**>(
        checkedRealloc(items, int64_t(sizeof(const char*)) * grown, "the python path list"));
    capacity = grown;
  }
  items[count++] = text;
}

void TextList::copyFrom(const TextList& other) {
  items = nullptr;
  count = capacity = 0;
  if (other.count == 0) return;
  items = static_cast<const char**>(
      checkedMalloc(int64_t(sizeof(const char*)) * other.count, "the python path list"));
  std::memcpy(items, other.items, sizeof(const char*) * size_t(other.count));
  // A copy is sized exactly, so its first append doubles it, for example from 3 to 6.
  count = capacity = other.count;
}

void TextList::take(TextList& other) {
  items = other.items;
  count = other.count;
  capacity = other.capacity;
  other.items = nullptr;
  other.count = other.capacity = 0;
}

}  // namespace at
