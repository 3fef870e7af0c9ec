// Searching for the end of a head in pieces must find what one search over
// the whole input finds, wherever the input was split, and that end must be
// where the parser says the head ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/head_end.h"
#include "http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the split points of the piecewise search.
  uint8_t step = data[0] % 16 + 1;
  const uint8_t* bytes = data + 1;
  int64_t count = int64_t(size - 1);

  int64_t whole = at::findHeadEnd(bytes, count, 0);
  int64_t scanned = 0;
  int64_t found = -1;
  for (int64_t seen = step < count ? step : count;; seen = seen + step < count ? seen + step : count) {
    found = at::findHeadEnd(bytes, seen, scanned - at::headEndOverlap);
    if (found >= 0 || seen == count) break;
    scanned = seen;
  }
  if (found != whole) std::abort();

  // The parser's head never ends before the first blank line, and once it is
  // complete the blank line that ended it is the first one after the empty
  // lines it skips.
  at::HTTPHeaderRef headers[16];
  at::HTTPRequestHead head;
  at::HTTPParseResult r = at::HTTPParser::parse(bytes, count, 1 << 20, 16, headers, head);
  if (r.isComplete()) {
    int64_t start = 0;
    while (start < count && (bytes[start] == '\r' || bytes[start] == '\n')) start++;
    int64_t end = at::findHeadEnd(bytes, count, start > 0 ? start - 1 : 0);
    if (end != head.headEnd) std::abort();
  }
  return 0;
}
