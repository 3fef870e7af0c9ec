#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using namespace at;

namespace {

// Captures what is written to descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  std::string finish() {
    dup2(saved_, 2);
    close(saved_);
    std::string out;
    std::rewind(file_);
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    return out;
  }

 private:
  FILE* file_;
  int saved_;
};

struct LevelGuard {
  LogLevel level = Log::level;
  int64_t pid = Log::pid;
  ~LevelGuard() { Log::level = level; Log::pid = pid; }
};

std::string json(std::string_view in, bool asciiOnly, int64_t cap = 4095, bool* truncated = nullptr) {
  uint8_t buf[4096];
  LogLine l(buf, cap);
  l.jsonString(ByteSpan(in), asciiOnly);
  if (truncated) *truncated = l.truncated;
  return std::string((char*)buf, size_t(l.len));
}

}  // namespace

TEST(Log, TagsPidAndLevels) {
  LevelGuard guard;
  StderrCapture cap;
  Log::level = LogLevel::debug;
  Log::debug("d");
  Log::info("i");
  Log::pid = 4711;
  Log::warn([](LogLine& l) { l.str("w "); l.integer(-42); });
  Log::error("e");
  Log::emitBare(LogLevel::info, [](LogLine& l) { l.str("bare"); });
  Log::level = LogLevel::warning;
  Log::info("hidden");
  Log::level = LogLevel::silent;
  Log::error("hidden too");
  EXPECT_EQ(cap.finish(),
            "[debug] d\n[info]  i\n[warn]  pid=4711 w -42\n[error] pid=4711 e\nbare\n");
}

TEST(Log, LongLineIsCutAt4095BytesPlusLineFeed) {
  LevelGuard guard;
  Log::level = LogLevel::info;
  Log::pid = 0;
  StderrCapture cap;
  std::string big(5000, 'x');
  Log::info([&](LogLine& l) { l.str(big); });
  std::string out = cap.finish();
  ASSERT_EQ(out.size(), 4096u);
  EXPECT_EQ(out.substr(0, 8), "[info]  ");
  EXPECT_EQ(out.back(), '\n');
}

TEST(LogLine, IntegerNeedsRoomForAWholeNumber) {
  uint8_t buf[64];
  LogLine l(buf, 40);
  l.str("0123456789");
  l.integer(INT64_MIN);
  EXPECT_EQ(std::string((char*)buf, size_t(l.len)), "0123456789-9223372036854775808");
  l.integer(1);  // no 24 bytes left
  EXPECT_TRUE(l.truncated);
  EXPECT_EQ(l.len, 30);
}

TEST(LogLine, JsonEscapes) {
  EXPECT_EQ(json("a\"b\\c\td\x01", false), "\"a\\\"b\\\\c\\td\\u0001\"");
  EXPECT_EQ(json("\b\f\n\r\x7f", false), "\"\\b\\f\\n\\r\x7f\"");
  EXPECT_EQ(json("caf\xc3\xa9", false), "\"caf\xc3\xa9\"");
  EXPECT_EQ(json("\xe9", true), "\"\\u00e9\"");
  EXPECT_EQ(json("caf\xc3\xa9", true), "\"caf\\u00c3\\u00a9\"");
}

TEST(LogLine, JsonInvalidContinuationIsEscapedNotCopied) {
  // A lead byte claiming a 3-byte sequence followed by a quote and a line feed
  // must not smuggle those through unescaped.
  EXPECT_EQ(json("\xe2\"\n", false), "\"\\u00e2\\\"\\n\"");
  EXPECT_EQ(json("\xc3(", false), "\"\\u00c3(\"");
  EXPECT_EQ(json("\x80x", false), "\"\\u0080x\"");  // stray continuation byte
  // Input that ends inside a sequence is malformed, not cut.
  bool truncated = true;
  EXPECT_EQ(json("ab\xc3", false, 4095, &truncated), "\"ab\\u00c3\"");
  EXPECT_FALSE(truncated);
  EXPECT_EQ(json("ab\xe2\x82", false, 4095, &truncated), "\"ab\\u00e2\\u0082\"");
  EXPECT_FALSE(truncated);
}

TEST(LogLine, JsonStringAfterACutIsStillWritten) {
  uint8_t buf[64];
  LogLine l(buf, 63);
  l.reserveTail(50);
  l.jsonString(ByteSpan(std::string_view("0123456789abcdef")), false);
  ASSERT_TRUE(l.truncated);
  l.releaseTail();
  l.jsonString(ByteSpan(std::string_view("next")), false);
  EXPECT_EQ(std::string((char*)buf, size_t(l.len)), "\"0123456789a\"\"next\"");
  EXPECT_TRUE(l.truncated);
}

TEST(LogLine, JsonCopiesOnlyWellFormedUtf8) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Well-formed sequences of every length, at the edges of their ranges.
      {"\xc2\x80", "\"\xc2\x80\""},
      {"\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      // Overlong forms, surrogates, past U+10FFFF and bytes that never lead.
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"\xc1\xbf", "\"\\u00c1\\u00bf\""},
      {"\xe0\x9f\xbf", "\"\\u00e0\\u009f\\u00bf\""},
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"\xf0\x8f\xbf\xbf", "\"\\u00f0\\u008f\\u00bf\\u00bf\""},
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"\xf5\x80\x80\x80", "\"\\u00f5\\u0080\\u0080\\u0080\""},
      {"\xff\"", "\"\\u00ff\\\"\""},
      // A broken sequence cut by the end is escaped, not dropped with what follows.
      {"\xe2\"", "\"\\u00e2\\\"\""},
      {"\xf0\x9f\x98(", "\"\\u00f0\\u009f\\u0098(\""},
  };
  for (const auto& c : cases) {
    bool truncated = true;
    EXPECT_EQ(json(c.in, false, 4095, &truncated), c.out) << c.in;
    EXPECT_FALSE(truncated) << c.in;
  }
}

TEST(LogLine, JsonTruncation) {
  bool truncated = false;
  // Tiny line: the closing quote still fits because it was reserved.
  EXPECT_EQ(json("abcdef", false, 5, &truncated), "\"abc\"");
  EXPECT_TRUE(truncated);
  // Room for the opening quote only: no half string.
  EXPECT_EQ(json("abc", false, 1, &truncated), "");
  EXPECT_TRUE(truncated);
}

TEST(LogLine, JsonStringKeepsTheCallersReserve) {
  // A line that keeps 128 bytes for its closing fields while it appends a
  // long value: the string stays below that limit and the limit survives.
  uint8_t buf[4096];
  LogLine l(buf, 4095);
  l.str("{\"target\":");
  l.softCap = 4095 - 128;
  l.jsonString(ByteSpan(std::string(5000, 'x')), false);
  EXPECT_TRUE(l.truncated);
  EXPECT_EQ(l.len, 4095 - 128);
  EXPECT_EQ(buf[l.len - 1], '"');
  EXPECT_EQ(l.softCap, 4095 - 128);
  l.releaseTail();
  l.str(",\"truncated\":true}");
  EXPECT_EQ(std::string((char*)buf + l.len - 18, 18), ",\"truncated\":true}");
}
