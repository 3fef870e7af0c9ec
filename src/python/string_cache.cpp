/*
 * Allocates, moves, fills and frees a PyStringCache's slot array. lookup in the header probes
 * linearly from hash & mask and hands store the empty slot where probing stopped.
 */
#include "python/string_cache.h"

#include <cstdlib>
#include <utility>

namespace at {

PyStringCache::PyStringCache(int capacityLog2) {
  // For example, capacityLog2 10 gives 1024 slots, mask 1023 and limit 512. Capping use at half
  // the slots means a probe always reaches an empty slot.
  int64_t slots = int64_t(1) << capacityLog2;
  entries = static_cast<Entry*>(checkedMalloc(slots * int64_t(sizeof(Entry)), "the header-name cache"));
  // Zeroing sets every object to null, which marks every slot empty.
  std::memset(entries, 0, size_t(slots) * sizeof(Entry));
  mask = uint32_t(slots - 1);
  limit = slots / 2;
}

PyStringCache::PyStringCache(PyStringCache&& other) noexcept
    : entries(std::exchange(other.entries, nullptr)),
      mask(std::exchange(other.mask, 0)),
      count(std::exchange(other.count, 0)),
      limit(std::exchange(other.limit, 0)) {}

PyStringCache& PyStringCache::operator=(PyStringCache&& other) noexcept {
  if (this != &other) {
    // This object's own slots are released before it takes over other's. The moved-from cache is
    // left empty, so its destructor frees nothing.
    destroy();
    entries = std::exchange(other.entries, nullptr);
    mask = std::exchange(other.mask, 0);
    count = std::exchange(other.count, 0);
    limit = std::exchange(other.limit, 0);
  }
  return *this;
}

void PyStringCache::destroy() {
  if (!entries) return;
  for (uint32_t i = 0; i <= mask; i++) {
    Entry& e = entries[i];
    if (!e.object) continue;
    std::free(e.key);
    at_decref(e.object);
  }
  std::free(entries);
  entries = nullptr;
  mask = 0;
  count = 0;
  limit = 0;
}

// The unsigned subtraction is below 26 only for 'A' to 'Z'. For example, 'C' (0x43) becomes 'c'
// (0x63), and every other byte passes through unchanged.
static inline uint32_t fold(uint8_t c) { return uint32_t(c - 'A') < 26u ? uint32_t(c | 0x20) : uint32_t(c); }

uint32_t PyStringCache::hash(ByteSpan bytes) {
  constexpr uint32_t prime = 16777619u;
  uint32_t h = 0x811C9DC5u;
  if (bytes.count == 0) return h;
  const uint8_t* p = bytes.base;
  int64_t n = bytes.count;
  int64_t i = 0;
  // Two bytes per iteration, with the odd last byte handled after the loop. The result equals a
  // byte-at-a-time loop.
  for (; i + 1 < n; i += 2) {
    h = (h ^ fold(p[i])) * prime;
    h = (h ^ fold(p[i + 1])) * prime;
  }
  if (i < n) h = (h ^ fold(p[i])) * prime;
  return h | 1u;
}

void PyStringCache::store(Entry& e, ByteSpan bytes, uint32_t h, PyObject* object) {
  // lookup stores only keys shorter than 65536 bytes, so the length fits in uint16_t. count++
  // moves the cache toward its limit.
  e.key = static_cast<uint8_t*>(checkedMalloc(bytes.count, "a cached header name"));
  if (bytes.count > 0) std::memcpy(e.key, bytes.base, size_t(bytes.count));
  e.hash = h;
  e.length = uint16_t(bytes.count);
  e.object = object;
  count++;
}

}  // namespace at
