/*
 * Scans for the blank line ending a request head, jumping between line feeds with memchr.
 */
#include "http/head_end.h"

#include <cstring>

namespace at {

int64_t findHeadEnd(const uint8_t* bytes, int64_t count, int64_t from) {
  if (from < 0) from = 0;
  int64_t i = from;
  while (i < count) {
    const void* hit = std::memchr(bytes + i, '\n', size_t(count - i));
    if (!hit) return -1;
    int64_t lf = static_cast<const uint8_t*>(hit) - bytes;
    // In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, bytes 16 and 17 are CR LF, and 18 is
    // returned.
    if (lf + 1 < count && bytes[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < count && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
    // When an LF is too close to the end to decide, the scan moves on and finally returns -1; a
    // resumed search from count minus headEndOverlap sees that LF again.
    i = lf + 1;
  }
  return -1;
}

}  // namespace at
