/*
 * Checks the byte helpers for parsing and writing numbers, percent decoding, token search in
 * comma-separated lists, and ASCII case folding. Parsers return -1 on any rejected input, and
 * writers return the count of bytes written.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include <string>

using namespace at;

TEST(Bytes, ParseDecimal) {
  // Only bare digits pass; no sign or space is accepted. The 20-character "…0001" fails although
  // its value is 1, so length is limited as well as value.
  struct Case { const char* in; int64_t want; } cases[] = {
      {"0", 0}, {"0012", 12}, {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", -1}, {"9999999999999999999", -1}, {"00000000000000000001", -1},
      {"", -1}, {"+5", -1}, {" 5", -1}, {"5 ", -1}, {"-1", -1}, {"1a", -1},
  };
  for (auto& c : cases) EXPECT_EQ(parseDecimal(ByteSpan(std::string_view(c.in))), c.want) << c.in;
}

TEST(Bytes, ParseHex) {
  // Either letter case is accepted; fifteen digits parse while sixteen zeros fail, so hex input is
  // limited by length.
  struct Case { const char* in; int64_t want; } cases[] = {
      {"1A", 26}, {"1a", 26}, {"0", 0}, {"fffffffffffffff", 0xfffffffffffffffLL},
      {"0000000000000000", -1}, {"", -1}, {"g", -1}, {"+1", -1}, {"1 ", -1},
  };
  for (auto& c : cases) EXPECT_EQ(parseHex(ByteSpan(std::string_view(c.in))), c.want) << c.in;
}

TEST(Bytes, WriteDecimal) {
  // Twenty bytes hold the longest output, the 19 digits of INT64_MAX.
  uint8_t out[20];
  EXPECT_EQ(writeDecimal(0, out), 1);
  EXPECT_EQ(out[0], '0');
  // A negative value writes nothing and returns 0.
  EXPECT_EQ(writeDecimal(-3, out), 0);
  EXPECT_EQ(writeDecimal(9223372036854775807LL, out), 19);
  EXPECT_EQ(std::string((char*)out, 19), "9223372036854775807");
}

TEST(Bytes, PercentDecode) {
  // Broken escapes stay literal: "%zz1", "%4" and a trailing "%". '+' is kept, and in "%%41" the
  // first '%' is kept before "%41" decodes to 'A'.
  struct Case { const char* in; const char* want; } cases[] = {
      {"a%2Fb", "a/b"}, {"100%", "100%"}, {"%zz1", "%zz1"}, {"%4", "%4"},
      {"%41%42", "AB"}, {"a+b", "a+b"}, {"%e9", "\xe9"}, {"%%41", "%A"},
  };
  for (auto& c : cases) {
    std::string in = c.in;
    // An output as long as the input always suffices, because decoding never lengthens text; n is
    // the decoded length.
    std::string out(in.size(), '\0');
    int64_t n = percentDecode(ByteSpan(in), (uint8_t*)out.data());
    EXPECT_EQ(out.substr(0, size_t(n)), c.want) << c.in;
  }
  EXPECT_TRUE(hasPercent(ByteSpan("a%b")));
  EXPECT_FALSE(hasPercent(ByteSpan("ab")));
}

TEST(Bytes, ContainsToken) {
  // The list is compared case-insensitively against an already-lowercased token. A match must be a
  // whole element bounded by commas, spaces, tabs or a ';' parameter; an empty token never
  // matches.
  struct Case { const char* list; const char* token; bool want; } cases[] = {
      {"Keep-Alive, Upgrade", "keep-alive", true},
      {"Keep-Alive, Upgrade", "upgrade", true},
      {"close", "close", true},
      {"closed", "close", false},
      {"xclose", "close", false},
      {"foo,close", "close", true},
      {"foo\tclose ;x", "close", true},
      {"close;q=1", "close", true},
      {"xclose;q=1", "close", false},
      {"clos", "close", false},
      {"closed, close", "close", true},
      {"anything", "", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(containsTokenLowercased(ByteSpan(std::string_view(c.list)), c.token), c.want)
        << c.list << " / " << c.token;
}

TEST(Bytes, FoldingAndComparison) {
  EXPECT_EQ(asciiLower('A'), 'a');
  EXPECT_EQ(asciiLower('['), '[');
  EXPECT_EQ(asciiUpper('z'), 'Z');
  // Bytes outside ASCII, such as 0xE9, pass through folding unchanged.
  EXPECT_EQ(asciiUpper(0xE9), 0xE9);
  EXPECT_TRUE(equalsLowercased(ByteSpan("Content-Length"), "content-length"));
  EXPECT_FALSE(equalsLowercased(ByteSpan("Content-Lengthx"), "content-length"));
  EXPECT_TRUE(equalsExact(ByteSpan("abc"), "abc"));
  EXPECT_FALSE(equalsExact(ByteSpan("abC"), "abc"));
  // findByte gives the index of the first match, or -1.
  EXPECT_EQ(findByte(ByteSpan("abc"), 'c'), 2);
  EXPECT_EQ(findByte(ByteSpan("abc"), 'd'), -1);
  EXPECT_EQ(hexValue('F'), 15);
  EXPECT_EQ(hexValue('g'), -1);
}
