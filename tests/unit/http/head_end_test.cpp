/*
 * Tests at::findHeadEnd, which returns the offset just past the first blank line or -1, over CR
 * LF, bare LF and mixed line endings. It also checks that a search resumed headEndOverlap bytes
 * before where a shorter read stopped still finds an end that was split across reads.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/head_end.h"

namespace {

int64_t find(const std::string& s, int64_t from = 0) {
  return at::findHeadEnd(reinterpret_cast<const uint8_t*>(s.data()), int64_t(s.size()), from);
}

TEST(HeadEnd, FindsTheFirstBlankLineInEveryLineEnding) {
  struct Case {
    std::string bytes;
    int64_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.1\nHost: a\r\n\r\nbody", 26},
      {"GET / HTTP/1.1\r\nHost: a\n\nGET /next", 25},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", -1},
      {"GET / HTTP/1.1\r\nHost: a\r\n", -1},
      {"a\rb\r\r\n", -1},  // a CR without LF is no line end
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(find(c.bytes), c.end) << c.bytes;
}

TEST(HeadEnd, ResumedSearchFindsAnEndSplitAcrossReads) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (size_t split = 1; split < head.size(); split++) {
    int64_t first = find(head.substr(0, split));
    // Starting headEndOverlap bytes back lets the resumed search see line-end bytes that the
    // first, shorter read already held.
    int64_t resumed = first >= 0 ? first : find(head, int64_t(split) - at::headEndOverlap);
    EXPECT_EQ(resumed, 27) << "split at " << split;
  }
}

}  // namespace
