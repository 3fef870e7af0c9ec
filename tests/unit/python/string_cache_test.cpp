// The bounded header-name cache.
#include "python_test_support.h"

#include <gtest/gtest.h>

#include "python/string_cache.h"

namespace at {
namespace {

// Straightforward reference: FNV-1a over lower-cased bytes, low bit set.
uint32_t referenceHash(const std::string& s) {
  // The accumulator starts at the FNV-1a offset basis; an empty key leaves it untouched, which is
  // why the Hash test expects exactly this constant for an empty span.
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : s) {
    // Only ASCII A to Z are folded; bytes such as 0xFF and 0x80 in the "\xff\x80Z" key pass
    // through unchanged while its 'Z' becomes 'z'.
    if (c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
    h ^= c;
    h *= 16777619u;
  }
  // The low bit is forced on only for non-empty input, so every non-empty key hashes to an odd
  // value and the empty key keeps the bare basis.
  return s.empty() ? h : (h | 1u);
}

TEST(PyStringCache, Hash) {
  EXPECT_EQ(PyStringCache::hash(ByteSpan()), 0x811C9DC5u);
  const char* const keys[] = {"a", "ab", "abc", "Content-Type", "x-forwarded-for", "\xff\x80Z", "ACCEPT-ENCODING"};
  for (const char* k : keys) {
    uint32_t h = PyStringCache::hash(std::string_view(k));
    EXPECT_EQ(h, referenceHash(k)) << k;
    EXPECT_EQ(h & 1u, 1u) << k;
  }
  EXPECT_EQ(PyStringCache::hash(std::string_view("Content-Type")), PyStringCache::hash(std::string_view("content-type")));
  // '[' and '{' differ by 32, the same gap as upper and lower case, but lie outside A to Z, so
  // folding must not merge them.
  EXPECT_NE(PyStringCache::hash(std::string_view("[")), PyStringCache::hash(std::string_view("{")));
}

// Makes a distinct text object per call and counts the calls.
struct Maker {
  int calls = 0;
  std::string text;
  // Every call allocates a new object, so equal texts still give distinct pointers; pointer
  // equality in the tests therefore proves a cache hit rather than a second make.
  PyObject* operator()() {
    calls++;
    return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
  }
};

// The key's text is stored first so the factory builds an object from the key being looked up; the
// hash comes from the cache's own function.
PyStringCache::Result lookup(PyStringCache& cache, const std::string& key, Maker& maker) {
  maker.text = key;
  ByteSpan bytes(key);
  return cache.lookup(bytes, PyStringCache::hash(bytes), [&] { return maker(); });
}

TEST(PyStringCache, NamesDifferingInCaseAreSeparateEntries) {
  // Passing 9 gives a capacity of 512, as the next test checks.
  PyStringCache cache(9);
  Maker maker;
  PyStringCache::Result upper = lookup(cache, "Content-Type", maker);
  PyStringCache::Result lower = lookup(cache, "content-type", maker);
  EXPECT_EQ(maker.calls, 2);
  // Both keys share one hash, yet the cache compares the bytes and keeps two entries; owned false
  // means the cache keeps the reference and the caller only borrows it.
  EXPECT_NE(upper.object, lower.object);
  EXPECT_FALSE(upper.owned);
  EXPECT_EQ(cache.size(), 2);
  PyStringCache::Result again = lookup(cache, "Content-Type", maker);
  EXPECT_EQ(maker.calls, 2);
  EXPECT_EQ(again.object, upper.object);
  EXPECT_FALSE(again.owned);
}

TEST(PyStringCache, HoldsAtMostHalfItsCapacity) {
  PyStringCache cache(9);
  EXPECT_EQ(cache.capacity(), 512);
  Maker maker;
  std::vector<PyObject*> first;
  // 256 names is half of the 512 slots, the most the cache will store.
  for (int i = 0; i < 256; i++) {
    PyStringCache::Result r = lookup(cache, "x-name-" + std::to_string(i), maker);
    ASSERT_FALSE(r.owned);
    first.push_back(r.object);
  }
  EXPECT_EQ(cache.size(), 256);
  // The 257th name is made per lookup, owned by the caller, not remembered.
  for (int round = 0; round < 2; round++) {
    PyStringCache::Result extra = lookup(cache, "x-name-256", maker);
    ASSERT_NE(extra.object, nullptr);
    EXPECT_TRUE(extra.owned);
    Py_DECREF(extra.object);
  }
  // 256 fills plus two uncached makes of the same extra name give 258 factory calls.
  EXPECT_EQ(maker.calls, 258);
  EXPECT_EQ(cache.size(), 256);
  for (int i = 0; i < 256; i++) {
    PyStringCache::Result r = lookup(cache, "x-name-" + std::to_string(i), maker);
    EXPECT_EQ(r.object, first[size_t(i)]);
  }
  EXPECT_EQ(maker.calls, 258);
}

TEST(PyStringCache, LongKeysAreNeverCached) {
  PyStringCache cache(9);
  Maker maker;
  // 65535 bytes is the longest key that is still stored; one byte more is made, handed to the
  // caller as owned, and not stored.
  std::string longest(65535, 'a');
  std::string tooLong(65536, 'a');
  EXPECT_FALSE(lookup(cache, longest, maker).owned);
  PyStringCache::Result r = lookup(cache, tooLong, maker);
  EXPECT_TRUE(r.owned);
  Py_DECREF(r.object);
  EXPECT_EQ(cache.size(), 1);
}

TEST(PyStringCache, FailedMakeReturnsNothing) {
  PyStringCache cache(4);
  ByteSpan key(std::string_view("k"));
  PyStringCache::Result r = cache.lookup(key, PyStringCache::hash(key), [] {
    PyErr_SetString(PyExc_ValueError, "cannot make");
    return static_cast<PyObject*>(nullptr);
  });
  // A failed make returns a null object, leaves the factory's exception pending for the caller and
  // stores nothing.
  EXPECT_EQ(r.object, nullptr);
  EXPECT_TRUE(PyErr_Occurred());
  PyErr_Clear();
  EXPECT_EQ(cache.size(), 0);
}

TEST(PyStringCache, DestroyReleasesEveryObject) {
  PyObject* shared = PyUnicode_FromString("shared value");
  Py_ssize_t base = Py_REFCNT(shared);
  {
    PyStringCache cache(4);
    for (const char* k : {"a", "b", "c"}) {
      ByteSpan key{std::string_view(k)};
      cache.lookup(key, PyStringCache::hash(key), [&] {
        Py_INCREF(shared);
        return shared;
      });
    }
    // Each of the three entries holds one reference to the shared object.
    EXPECT_EQ(Py_REFCNT(shared), base + 3);
    // After the move only the moved-to cache releases the entries, so leaving the scope drops the
    // count by exactly three, not six.
    PyStringCache moved = std::move(cache);
    EXPECT_EQ(moved.size(), 3);
  }
  EXPECT_EQ(Py_REFCNT(shared), base);
  Py_DECREF(shared);
}

}  // namespace
}  // namespace at
