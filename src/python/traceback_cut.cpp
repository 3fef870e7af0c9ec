#include "python/traceback_cut.h"

#include <cstring>

#include "core/log.h"

namespace at::TracebackCut {
namespace {

// Room kept for the marker "  ... (N lines left out)" and its line feed,
// with the 24 bytes that LogLine::integer asks for.
constexpr int64_t markerRoom = 48;

// The start of the line holding the byte at `pos`, not before `floor`.
int64_t lineStart(ByteSpan text, int64_t pos, int64_t floor) {
  while (pos > floor && text[pos - 1] != '\n') pos--;
  return pos;
}

int64_t countLines(ByteSpan text, int64_t from, int64_t to) {
  int64_t n = 0;
  for (int64_t i = from; i < to; i++) n += text[i] == '\n';
  return n;
}

}  // namespace

int64_t fit(ByteSpan text, uint8_t* out, int64_t cap) {
  LogLine line(out, cap);
  if (text.count <= cap) {
    line.span(text);
    return line.len;
  }
  const void* firstFeed = std::memchr(text.base, '\n', size_t(text.count));
  int64_t headCount = firstFeed ? static_cast<const uint8_t*>(firstFeed) - text.base + 1 : 0;
  // A first line this long is no "Traceback (most recent call last):".
  if (headCount + markerRoom > cap / 2) headCount = 0;
  const int64_t budget = cap - headCount - markerRoom;
  if (budget <= 0) {
    // Room for no more than a marker: the start of the text is all there is.
    line.span(text);
    return line.len;
  }

  int64_t tailStart = lineStart(text, text.count - 1, headCount);
  int64_t tailCount = text.count - tailStart;
  if (tailCount > budget) {
    // Not even the last line fits: its start, on a character boundary.
    tailCount = budget;
    while (tailCount > 0 && (text[tailStart + tailCount] & 0xC0) == 0x80) tailCount--;
  } else {
    while (tailStart > headCount) {
      int64_t start = lineStart(text, tailStart - 1, headCount);
      if (text.count - start > budget) break;
      tailStart = start;
    }
    tailCount = text.count - tailStart;
  }

  line.span(text.prefix(headCount));
  if (int64_t left = countLines(text, headCount, tailStart); left > 0) {
    line.str("  ... (");
    line.integer(left);
    line.str(left == 1 ? " line left out)\n" : " lines left out)\n");
  }
  line.span(ByteSpan(text.base + tailStart, tailCount));
  return line.len;
}

}  // namespace at::TracebackCut
