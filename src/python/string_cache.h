#pragma once
// A bounded open-addressing cache from header-name bytes to a Python object
// (an environ key or a lower-cased header name). Entries are never evicted:
// once half the slots are used, new names are made per lookup instead.
#include <cstdint>
#include <cstring>

#include "core/alloc.h"
#include "core/byte_span.h"
#include "platform/at_py.h"

namespace at {

class PyStringCache {
 public:
  struct Entry {
    uint32_t hash;      // name hash of the key
    uint16_t length;    // key length in bytes
    uint8_t* key;       // owned copy of the key bytes
    PyObject* object;   // owned reference; null marks an empty slot
  };
  struct Result {
    PyObject* object;  // the value, or null when make failed (exception pending)
    bool owned;        // true: a new reference the caller releases; false: borrowed from the cache
  };

  PyStringCache() = default;
  explicit PyStringCache(int capacityLog2);
  PyStringCache(PyStringCache&& other) noexcept;
  PyStringCache& operator=(PyStringCache&& other) noexcept;
  PyStringCache(const PyStringCache&) = delete;
  PyStringCache& operator=(const PyStringCache&) = delete;
  ~PyStringCache() { destroy(); }

  // Frees every key copy, releases every object and frees the array.
  void destroy();

  // 32-bit FNV-1a over the bytes with A-Z folded to lower case, lowest bit
  // forced to 1 (the empty key keeps the offset basis).
  static uint32_t hash(ByteSpan bytes);

  // The cached object for these exact bytes, or the one `make()` creates (a
  // new reference or null). A new object is kept when there is room and the
  // key is shorter than 65536 bytes; otherwise the caller owns it.
  template <class Make>
  Result lookup(ByteSpan bytes, uint32_t h, Make&& make) {
    uint32_t i = h & mask;
    for (; entries[i].object; i = (i + 1) & mask) {
      const Entry& e = entries[i];
      if (e.hash == h && e.length == bytes.count &&
          (bytes.count == 0 || std::memcmp(e.key, bytes.base, size_t(bytes.count)) == 0))
        return {e.object, false};
    }
    PyObject* made = make();
    if (!made) return {nullptr, false};
    if (count >= limit || bytes.count >= 65536) return {made, true};
    store(entries[i], bytes, h, made);
    return {made, false};
  }

  int64_t size() const { return count; }
  int64_t capacity() const { return int64_t(mask) + 1; }

 private:
  void store(Entry& e, ByteSpan bytes, uint32_t h, PyObject* object);

  Entry* entries = nullptr;  // the slots, a power of two of them
  uint32_t mask = 0;         // slot count - 1
  int64_t count = 0;         // slots in use
  int64_t limit = 0;         // most slots ever used: half the slot count
};

}  // namespace at
