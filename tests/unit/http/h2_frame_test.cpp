/*
 * Checks the HTTP/2 wire helpers: the nine-byte frame header, mapping raw numbers to frame types,
 * error codes and settings, the connection-preface check, field name and value checks, and the
 * writers that append control frames to a ByteBuffer. u8 views a string as bytes, and text copies
 * a buffer's readable bytes back into a string.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "http/h2_frame.h"

namespace at {
namespace {

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string text(const ByteBuffer& b) { return std::string(b.readableSpan().view()); }

TEST(H2FrameHeader, ParsesAndWritesTheNineBytesDroppingTheReservedBit) {
  // length 0x123456, type 0xfa (unknown, kept raw), flags 0x25, stream 0x81020304
  // with the reserved bit set.
  const std::string wire("\x12\x34\x56\xfa\x25\x81\x02\x03\x04", 9);
  // The flags 0x25 set endStream, endHeaders and priority but not padded. The unknown type 0xfa is
  // kept as a raw number, and the stream's top bit is masked off.
  H2FrameHeader h = H2FrameHeader::parse(u8(wire));
  EXPECT_EQ(h.length, 0x123456u);
  EXPECT_EQ(h.type, 0xfa);
  EXPECT_EQ(h.flags.rawValue, 0x25);
  EXPECT_TRUE(h.flags.contains(H2Flags::endStream));
  EXPECT_TRUE(h.flags.contains(H2Flags::endHeaders));
  EXPECT_TRUE(h.flags.contains(H2Flags::priority));
  EXPECT_FALSE(h.flags.contains(H2Flags::padded));
  EXPECT_EQ(h.streamID, 0x01020304u);

  ByteBuffer out;
  h.write(out);
  EXPECT_EQ(text(out), std::string("\x12\x34\x56\xfa\x25\x01\x02\x03\x04", 9));

  // A caller's stream identifier with the top bit set is still written without it.
  ByteBuffer high;
  // write masks the stream identifier too: 0xffffffff goes out as 0x7fffffff.
  H2FrameHeader(0, H2FrameType::data, 0, 0xffffffffu).write(high);
  EXPECT_EQ(text(high), std::string("\x00\x00\x00\x00\x00\x7f\xff\xff\xff", 9));
}

// Frame types run up to continuation (0x9) and errors up to http11Required (0xd). Settings 0, 7, 9
// and 0xffff map to none, while 8 maps.
TEST(H2Enums, RawValuesOutsideTheKnownRangesYieldNone) {
  EXPECT_EQ(h2FrameType(0x9), H2FrameType::continuation);
  EXPECT_FALSE(h2FrameType(0xa).has_value());
  EXPECT_EQ(h2Error(0xd), H2Error::http11Required);
  EXPECT_FALSE(h2Error(0xe).has_value());
  for (uint16_t raw : {0, 7, 9, 0xffff}) EXPECT_FALSE(h2Setting(raw).has_value()) << raw;
  EXPECT_EQ(h2Setting(8), H2Setting::enableConnectProtocol);
}

// Only the first min(n, 24) bytes are compared with the preface, so zero bytes match and bytes
// after the preface are ignored.
TEST(H2Preface, MatchesAnyPrefixOfThePrefaceOnly) {
  const std::string_view p = HTTP2::preface;
  ASSERT_EQ(p.size(), 24u);
  EXPECT_TRUE(HTTP2::prefaceMatches(u8(p), 0));
  EXPECT_TRUE(HTTP2::prefaceMatches(u8(p), 5));
  EXPECT_TRUE(HTTP2::prefaceMatches(u8(p), 24));
  // Bytes past the preface are the first frame and do not count.
  const std::string longer = std::string(p) + "\x00\x00\x00\x04";
  EXPECT_TRUE(HTTP2::prefaceMatches(u8(longer), int64_t(longer.size())));
  const std::string_view http1 = "PRI * HTTP/1.1";
  EXPECT_FALSE(HTTP2::prefaceMatches(u8(http1), int64_t(http1.size())));
  const std::string_view lastByteWrong = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r";
  // This text differs from the preface only in its last byte, so the whole 24 bytes must be
  // checked.
  EXPECT_FALSE(HTTP2::prefaceMatches(u8(lastByteWrong), 24));
  EXPECT_FALSE(HTTP2::prefaceMatches(u8("GET"), 3));
}

struct FieldCase {
  std::string bytes;
  bool expected;
};

void expectCases(bool (*check)(const uint8_t*, int64_t), std::initializer_list<FieldCase> cases) {
  for (const FieldCase& c : cases) EXPECT_EQ(check(u8(c.bytes), int64_t(c.bytes.size())), c.expected) << c.bytes;
}

// Names must be non-empty lowercase token characters. Upper case, a leading colon, spaces,
// separators, NUL, DEL and bytes above 127 are all rejected.
TEST(H2Fields, ValidFieldName) {
  expectCases(HTTP2::validFieldName, {
      {"content-type", true},
      {"x-a.b_c", true},
      {"!#$%&'*+-.^_`|~09az", true},
      {"", false},
      {"Content-Type", false},
      {":path", false},
      {"a b", false},
      {"a\tb", false},
      {"a\"b", false},
      {"a/b", false},
      {"a@b", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"caf\xc3\xa9", false},
  });
}

// An empty value is valid, and other control bytes and high bytes are allowed. A leading or
// trailing space or tab is rejected, as are NUL, CR and LF, so a lone space or tab fails.
TEST(H2Fields, ValidFieldValue) {
  expectCases(HTTP2::validFieldValue, {
      {"", true},
      {"a", true},
      {"inner space\tand tab", true},
      {"\x01\x7f\xff", true},
      {" ", false},
      {"\t", false},
      {" leading", false},
      {"trailing\t", false},
      {"trailing ", false},
      {std::string("a\0b", 3), false},
      {"a\rb", false},
      {"a\nb", false},
      {"\n", false},
  });
}

// The match ignores case but must cover the whole name. "trailer" is not in the set, and prefixes,
// longer names and an underscore variant do not match.
TEST(H2Fields, IsConnectionSpecific) {
  expectCases(HTTP2::isConnectionSpecific, {
      {"connection", true},        {"Keep-Alive", true},  {"PROXY-CONNECTION", true},
      {"transfer-encoding", true}, {"upgrade", true},     {"TE", true},
      {"trailer", false},          {"t", false},          {"tea", false},
      {"connections", false},      {"keep_alive", false}, {"upgrade-insecure-requests", false},
      {"", false},
  });
}

TEST(H2Writers, FramesAreTheExpectedBytes) {
  struct Case {
    const char* name;
    void (*write)(ByteBuffer&);
    std::string expected;
  };
  // GOAWAY masks the top bit of the last stream ID, so 0x80000007 is written as 7. The window
  // increment 0xffffffff is written as 0x7fffffff, but a settings value such as 0x80000000 is
  // written whole.
  const Case cases[] = {
      {"goaway", [](ByteBuffer& b) { HTTP2::writeGoaway(0x80000007u, H2Error::enhanceYourCalm, b); },
       std::string("\x00\x00\x08\x07\x00\x00\x00\x00\x00"
                   "\x00\x00\x00\x07\x00\x00\x00\x0b",
                   17)},
      {"rst_stream", [](ByteBuffer& b) { HTTP2::writeRstStream(0x7fffffffu, H2Error::refusedStream, b); },
       std::string("\x00\x00\x04\x03\x00\x7f\xff\xff\xff"
                   "\x00\x00\x00\x07",
                   13)},
      {"window_update", [](ByteBuffer& b) { HTTP2::writeWindowUpdate(3, 0xffffffffu, b); },
       std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x03"
                   "\x7f\xff\xff\xff",
                   13)},
      {"ping_ack", [](ByteBuffer& b) { HTTP2::writePing(u8("\x01\x02\x03\x04\x05\x06\x07\x08"), true, b); },
       std::string("\x00\x00\x08\x06\x01\x00\x00\x00\x00"
                   "\x01\x02\x03\x04\x05\x06\x07\x08",
                   17)},
      {"ping", [](ByteBuffer& b) { HTTP2::writePing(u8("\xff\x00\xff\x00\xff\x00\xff\x00"), false, b); },
       std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00"
                   "\xff\x00\xff\x00\xff\x00\xff\x00",
                   17)},
      {"settings_ack", [](ByteBuffer& b) { HTTP2::writeSettingsAck(b); },
       std::string("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9)},
      {"settings_entry", [](ByteBuffer& b) { HTTP2::writeSettingsEntry(H2Setting::initialWindowSize, 0x80000000u, b); },
       std::string("\x00\x04\x80\x00\x00\x00", 6)},
  };
  for (const Case& c : cases) {
    ByteBuffer out;
    out.write("x");  // frames are appended after what the buffer holds
    c.write(out);
    EXPECT_EQ(text(out), "x" + c.expected) << c.name;
  }
}

}  // namespace
}  // namespace at
