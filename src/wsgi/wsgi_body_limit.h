#pragma once
// How many more body bytes a response may carry: the rest of the declared
// Content-Length, or no bound at all.
#include <cstdint>

namespace at {

struct WSGIBodyLimit {
  int64_t remaining = -1;   // bytes still allowed; -1 when unlimited
  bool overflowed = false;  // the application offered more than was declared

  static WSGIBodyLimit unlimited() { return WSGIBodyLimit{}; }
  // The limit for a declared length (-1 for none).
  static WSGIBodyLimit declared(int64_t length) { return WSGIBodyLimit{length < 0 ? -1 : length, false}; }

  bool isUnlimited() const { return remaining < 0; }
  // Declared bytes the body still owes (0 when unlimited or complete).
  int64_t shortfall() const { return remaining > 0 ? remaining : 0; }

  // How many of `n` offered bytes may be written. Past the declared length the
  // excess is refused and the overflow remembered.
  int64_t take(int64_t n) {
    if (remaining < 0) return n;
    if (n > remaining) {
      int64_t allowed = remaining;
      remaining = 0;
      overflowed = true;
      return allowed;
    }
    remaining -= n;
    return n;
  }
};

}  // namespace at
