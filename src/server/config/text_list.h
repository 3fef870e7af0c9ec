#pragma once
// An ordered list of borrowed NUL-terminated texts (they point into the
// argument vector). Copies are independent; the texts themselves are shared.
#include <cstdint>

namespace at {

struct TextList {
  const char** items = nullptr;  // the texts, in the order they were appended
  int32_t count = 0;             // entries in use
  int32_t capacity = 0;          // entries `items` has room for

  TextList() = default;
  TextList(const TextList& other) { copyFrom(other); }
  TextList& operator=(const TextList& other) {
    if (this != &other) {
      destroy();
      copyFrom(other);
    }
    return *this;
  }
  TextList(TextList&& other) noexcept { take(other); }
  TextList& operator=(TextList&& other) noexcept {
    if (this != &other) {
      destroy();
      take(other);
    }
    return *this;
  }
  ~TextList() { destroy(); }
  void destroy();

  void append(const char* text);
  bool isEmpty() const { return count == 0; }
  const char* operator[](int32_t i) const { return items[i]; }

 private:
  void copyFrom(const TextList& other);
  void take(TextList& other);
};

}  // namespace at
