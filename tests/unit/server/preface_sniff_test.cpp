/*
 * Checks how sniffPreface sorts a connection's first bytes into HTTP/1, HTTP/2, too few bytes to
 * decide yet, or refused, with and without the http2Only flag, and that the canned GOAWAY frame
 * has the expected size and fields.
 */
#include "server/worker/preface_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace at {
namespace {

TEST(PrefaceSniff, ClassifiesFirstBytes) {
  struct Case {
    std::string bytes;
    bool http2Only;
    PrefaceVerdict expected;
  };
  // Built from HTTP2::preface so that cases can prepend or append bytes to the real preface.
  const std::string preface(HTTP2::preface);
  // The table shows the rule: a proper prefix of the preface awaits more bytes, and the whole
  // preface is http2 even with frame bytes after it. Any mismatch is http1 when http2Only is false
  // and reject when it is true, and a leading "\r\n" is not skipped before the preface.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", false, PrefaceVerdict::http1},
      {"get / HTTP/1.1\r\n", false, PrefaceVerdict::http1},
      {"P", false, PrefaceVerdict::awaitMore},
      {"PRI * HTTP/2.0\r\n", false, PrefaceVerdict::awaitMore},
      {preface, false, PrefaceVerdict::http2},
      {preface + "\x00\x00\x00\x04", false, PrefaceVerdict::http2},
      {"POST / HTTP/1.1\r\n", false, PrefaceVerdict::http1},
      // Only the preface's own bytes select HTTP/2; everything else is for
      // the HTTP/1 parser to serve or refuse.
      {"PRI * HTTP/1.1\r\n\r\n", false, PrefaceVerdict::http1},
      {"PRI ", false, PrefaceVerdict::awaitMore},
      {"PRI *x", false, PrefaceVerdict::http1},
      {"PRIX", false, PrefaceVerdict::http1},
      {"\r\nGET / HTTP/1.1\r\n", false, PrefaceVerdict::http1},
      {"\r\n" + preface, false, PrefaceVerdict::http1},
      {std::string(1, '\0'), false, PrefaceVerdict::http1},
      {" GET", false, PrefaceVerdict::http1},
      {"\x16\x03\x01", false, PrefaceVerdict::http1},  // a TLS ClientHello on the clear-text port
      {"~x", false, PrefaceVerdict::http1},
      {"GET / HTTP/1.1\r\n", true, PrefaceVerdict::reject},
      {"PRI", true, PrefaceVerdict::awaitMore},
      {"\r\n" + preface, true, PrefaceVerdict::reject},
      {"PRI * HTTP/1.1\r\n\r\n", true, PrefaceVerdict::reject},
      {preface, true, PrefaceVerdict::http2},
  };
  for (const Case& c : cases) {
    // The message prints the bytes and the flag, so a failing row can be told apart from the
    // others.
    EXPECT_EQ(sniffPreface(ByteSpan(c.bytes), c.http2Only), c.expected) << c.bytes << " only=" << c.http2Only;
  }
}

TEST(PrefaceSniff, GoawayIsSeventeenBytesWithProtocolError) {
  // 17 bytes is the 9-byte HTTP/2 frame header plus an 8-byte payload.
  static_assert(sizeof http2ProtocolGoaway == 17);
  EXPECT_EQ(http2ProtocolGoaway[2], 8);   // payload length
  EXPECT_EQ(http2ProtocolGoaway[3], 7);   // GOAWAY
  // Index 16 is the last byte of the 4-byte error code, which follows the 4-byte last-stream-id in
  // the payload.
  EXPECT_EQ(http2ProtocolGoaway[16], 1);  // PROTOCOL_ERROR
}

}  // namespace
}  // namespace at
