/*
 * Exercises WebSocketCodec in several ways. parseHeader must sort raw bytes into needMore, a
 * failure with an error kind, or a decoded WSFrameHeader. unmask is checked against a byte-by-byte
 * XOR reference, writeFrame for its length encodings, writeClose for its code, reason cap and
 * UTF-8 boundary cut, and isSendableCloseCode for its accepted codes. Written frames are parsed
 * back with parseHeader, and closeReasonOf combines both to pull the reason out of a close frame.
 * Two tests drive wsproto through runPython in a Python subprocess, one reading frames written
 * here and one supplying masked client frames to parse and unmask.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "http/utf8_validator.h"
#include "http/websocket_frame.h"

namespace at {
namespace {

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Copies the readable bytes without consuming them.
std::string text(const ByteBuffer& b) { return std::string(b.readableSpan().view()); }
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

// Lower-case, two digits per byte; used to label cases in traces.
std::string toHex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads two hex digits at a time. The i + 1 < size bound skips a trailing odd character, such as
// the newline Python's print adds.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The default limit is 1 << 20 = 1,048,576 payload bytes.
WSDecodeResult parse(const std::string& wire, int64_t maxPayload = 1 << 20) {
  return WebSocketCodec::parseHeader(u8(wire), int64_t(wire.size()), maxPayload);
}

TEST(WSOpcodeTest, OnlyTheSixDefinedValuesAreOpcodes) {
  for (int raw = 0; raw < 16; raw++) {
    SCOPED_TRACE(raw);
    std::optional<WSOpcode> op = wsOpcode(uint8_t(raw));
    // The defined values are 0 to 2 (continuation, text, binary) and 8 to 10 (close, ping, pong).
    // Values 3 to 7 and 11 to 15 must give no opcode.
    bool defined = raw <= 2 || (raw >= 8 && raw <= 10);
    ASSERT_EQ(op.has_value(), defined);
    if (op) {
      // Among the defined opcodes, exactly 8 and above are control frames.
      EXPECT_EQ(isControl(*op), raw >= 8);
    }
  }
}

// Headers that stop short, fail, or succeed, in the order the checks run.
TEST(WSParseHeaderTest, TableOfHeaders) {
  using K = WSDecodeResult::Kind;
  using E = WSDecodeError;
  const std::string key = bytes({0x37, 0xfa, 0x21, 0x3d});
  struct Case {
    const char* name;
    std::string wire;
    int64_t maxPayload;
    K kind;
    // error is compared only when kind is failure. The other rows leave it at protocolError, and
    // it is not read.
    E error;  // for failures
  };
  // The second byte holds the mask bit 0x80 and a 7-bit length, where 126 and 127 announce a
  // 16-bit or 64-bit length. So 0x82 0xfe 0x01 0x01 is a masked binary frame of 257 bytes, one
  // over 256, refused before its key. Likewise 0x89 0xfe 0x00 0x7e is a ping of 126 bytes, one
  // past the 125 a control frame may carry.
  const Case cases[] = {
      {"nothing", "", 100, K::needMore, E::protocolError},
      {"split after the first byte", bytes({0x81}), 100, K::needMore, E::protocolError},
      {"masked, key partly there", bytes({0x81, 0x85, 0x37, 0xfa, 0x21}), 100, K::needMore, E::protocolError},
      {"16-bit length partly there", bytes({0x82, 0xfe, 0x01}), 1000, K::needMore, E::protocolError},
      {"64-bit length partly there", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 0, 1}), 1 << 20, K::needMore, E::protocolError},
      // Reserved bits are refused from the first two bytes on.
      {"RSV1 (compression never negotiated)", bytes({0xc1, 0x85}), 100, K::failure, E::protocolError},
      {"RSV2", bytes({0xa1, 0x85}), 100, K::failure, E::protocolError},
      {"RSV3", bytes({0x91, 0x85}), 100, K::failure, E::protocolError},
      {"reserved data opcode 3", bytes({0x83, 0x80}), 100, K::failure, E::protocolError},
      {"reserved control opcode 0xB", bytes({0x8b, 0x80}), 100, K::failure, E::protocolError},
      {"64-bit length with the top bit", bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1}), INT64_MAX, K::failure,
       E::protocolError},
      // Too big is known from the length alone: no payload, not even the key.
      {"binary one over the limit", bytes({0x82, 0xfe, 0x01, 0x01}), 256, K::failure, E::messageTooBig},
      {"binary one over, key missing", bytes({0x82, 0xfe, 0x01, 0x01}) + "\x37", 256, K::failure, E::messageTooBig},
      {"continuation over the limit", bytes({0x00, 0x8b}), 10, K::failure, E::messageTooBig},
      {"huge 64-bit length", bytes({0x82, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 1 << 24, K::failure,
       E::messageTooBig},
      // Even without a limit: header and payload together would not fit 63 bits.
      {"length past the largest frame", bytes({0x82, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), INT64_MAX,
       K::failure, E::messageTooBig},
      // The data limit does not apply to control frames; the 125 bytes do.
      {"ping with 126 bytes", bytes({0x89, 0xfe, 0x00, 0x7e}), INT64_MAX, K::failure, E::protocolError},
      {"ping without FIN", bytes({0x09, 0x80}), 100, K::failure, E::protocolError},
      {"close without FIN", bytes({0x08, 0x82}), 100, K::failure, E::protocolError},
      {"pong of 126 given as 64-bit", bytes({0x8a, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x7e}), 100, K::failure,
       E::protocolError},
      {"ping with 125 bytes", bytes({0x89, 0xfd}) + key, 10, K::header, E::protocolError},
      {"binary exactly at the limit", bytes({0x82, 0xfe, 0x01, 0x00}) + key, 256, K::header, E::protocolError},
      {"non-minimal 16-bit length", bytes({0x81, 0xfe, 0x00, 0x05}) + key, 100, K::header, E::protocolError},
      {"unmasked (the session decides)", bytes({0x81, 0x05}), 100, K::header, E::protocolError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WSDecodeResult r = parse(c.wire, c.maxPayload);
    // The ASSERT stops a case with the wrong kind before its error is read.
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == K::failure) {
      EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST(WSParseHeaderTest, ReadsEveryFieldAndEveryPrefixNeedsMore) {
  const std::string key = bytes({0x37, 0xfa, 0x21, 0x3d});
  struct Case {
    std::string wire;
    bool fin;
    WSOpcode opcode;
    bool masked;
    int64_t payloadLength;
    int64_t headerLength;
  };
  // headerLength is 2, plus 2 or 8 for an extended length, plus 4 for a mask key. Eight length
  // bytes with a key give 2 + 8 + 4 = 14, and the 16-bit form with a key gives 8. The INT64_MAX -
  // 14 row is unmasked, so its total is 10 + INT64_MAX - 14 = INT64_MAX - 4.
  const Case cases[] = {
      {bytes({0x81, 0x85}) + key, true, WSOpcode::text, true, 5, 6},
      {bytes({0x01, 0x03}), false, WSOpcode::text, false, 3, 2},
      {bytes({0x80, 0xfe, 0xff, 0xff}) + key, true, WSOpcode::continuation, true, 65535, 8},
      {bytes({0x02, 0xff, 0, 0, 0, 0, 0, 1, 0, 0}) + key, false, WSOpcode::binary, true, 65536, 14},
      // The largest length whose frame size still fits 63 bits.
      {bytes({0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf1}), true, WSOpcode::binary, false,
       INT64_MAX - 14, 10},
      {bytes({0x88, 0x80}) + key, true, WSOpcode::close, true, 0, 6},
      {bytes({0x8a, 0x7d}), true, WSOpcode::pong, false, 125, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toHex(c.wire));
    // Payload bytes after the header do not change it.
    WSDecodeResult r = parse(c.wire + "payload", INT64_MAX);
    ASSERT_EQ(r.kind, WSDecodeResult::Kind::header);
    const WSFrameHeader& h = r.header;
    EXPECT_EQ(h.fin, c.fin);
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.masked, c.masked);
    EXPECT_EQ(h.payloadLength, c.payloadLength);
    EXPECT_EQ(h.headerLength, c.headerLength);
    EXPECT_EQ(h.totalLength(), c.headerLength + c.payloadLength);
    // An unmasked header must leave all four mask bytes zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.mask), 4), c.masked ? key : std::string(4, '\0'));
    // Every strict prefix, the empty one included, must ask for more. The wire holds only the
    // header, so this covers every cut inside the length fields and key.
    for (size_t n = 0; n < c.wire.size(); n++) {
      EXPECT_EQ(parse(c.wire.substr(0, n), INT64_MAX).kind, WSDecodeResult::Kind::needMore) << n;
    }
  }
}

// The frame of the protocol's own example: a masked "Hello".
TEST(WSParseHeaderTest, UnmasksTheHelloExample) {
  // The payload follows a six-byte header: two bytes plus a four-byte key.
  const std::string wire = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  WSDecodeResult r = parse(wire);
  ASSERT_EQ(r.kind, WSDecodeResult::Kind::header);
  ASSERT_EQ(r.header.totalLength(), int64_t(wire.size()));
  std::string payload = wire.substr(size_t(r.header.headerLength));
  uint8_t* p = reinterpret_cast<uint8_t*>(payload.data());
  // The payload is unmasked in place, with one buffer as both source and destination. The phase is
  // 0 because the span starts at the payload's first byte.
  WebSocketCodec::unmask(p, p, int64_t(payload.size()), r.header.mask, 0);
  EXPECT_EQ(payload, "Hello");
}

// phase is the position of s[0] within the payload. With phase 5, byte 0 uses mask[1], since 5 % 4
// = 1.
void referenceUnmask(uint8_t* d, const uint8_t* s, int64_t n, const uint8_t* mask, int64_t phase) {
  for (int64_t i = 0; i < n; i++) d[i] = s[i] ^ mask[(phase + i) % 4];
}

// Every phase, lengths around the 8- and 16-byte strides and their 32-byte
// threshold, unaligned starts, in place and into another buffer; nothing
// outside the range is written.
TEST(WSUnmaskTest, AgreesWithTheByteByByteReference) {
  const uint8_t mask[4] = {0x01, 0x80, 0x5a, 0xff};
  std::mt19937 rng(7);
  std::vector<int64_t> lengths;
  for (int64_t n = 0; n <= 72; n++) lengths.push_back(n);
  for (int64_t n : {95, 96, 97, 127, 128, 129, 65536, 65539}) lengths.push_back(n);
  for (int64_t n : lengths) {
    // Eight spare bytes make room for offsets up to 3 and keep bytes past the range for overwrite
    // checks.
    std::vector<uint8_t> source(size_t(n) + 8);
    for (auto& b : source) b = uint8_t(rng());
    // Phases 5 and 1002 are passed without reduction, so unmask must give the reference's (phase +
    // i) % 4 for any phase. For example, 1002 % 4 = 2.
    for (int64_t phase : {0, 1, 2, 3, 5, 1002}) {
      for (int64_t offset : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " phase=" << phase << " offset=" << offset);
        // Both outputs start filled with 0xEE, so any write outside [offset, offset + n) shows as
        // a mismatch in the whole-vector comparison.
        std::vector<uint8_t> expected(source.size(), 0xEE), got(source.size(), 0xEE);
        referenceUnmask(expected.data() + offset, source.data() + offset, n, mask, phase);
        WebSocketCodec::unmask(got.data() + offset, source.data() + offset, n, mask, phase);
        ASSERT_EQ(got, expected);
        std::vector<uint8_t> inPlace = source;
        WebSocketCodec::unmask(inPlace.data() + offset, inPlace.data() + offset, n, mask, phase);
        // In place, bytes inside the range must match the reference and bytes outside it must keep
        // their source values.
        for (int64_t i = 0; i < int64_t(source.size()); i++) {
          bool inside = i >= offset && i < offset + n;
          ASSERT_EQ(inPlace[size_t(i)], inside ? expected[size_t(i)] : source[size_t(i)]) << i;
        }
      }
    }
  }
}

TEST(WSUnmaskTest, PiecesWithTheirOffsetAsPhaseEqualTheWhole) {
  const uint8_t mask[4] = {0xde, 0xad, 0xbe, 0xef};
  std::mt19937 rng(11);
  for (int round = 0; round < 50; round++) {
    // Payloads run from 0 to 2999 bytes.
    std::vector<uint8_t> payload(size_t(rng() % 3000));
    for (auto& b : payload) b = uint8_t(rng());
    std::vector<uint8_t> whole(payload.size()), pieces = payload;
    WebSocketCodec::unmask(whole.data(), payload.data(), int64_t(payload.size()), mask, 0);
    // Each piece passes its payload offset as phase, so the mask carries on where the previous
    // piece stopped. Pieces of 0 to 69 bytes, empty ones included, must then equal one call over
    // the whole payload.
    for (int64_t at = 0; at < int64_t(pieces.size());) {
      int64_t n = std::min<int64_t>(int64_t(rng() % 70), int64_t(pieces.size()) - at);
      WebSocketCodec::unmask(pieces.data() + at, pieces.data() + at, n, mask, at);
      at += n;
    }
    ASSERT_EQ(pieces, whole) << round;
  }
}

TEST(WSWriteFrameTest, PicksTheShortestLengthFormAndAppends) {
  struct Case {
    int64_t length;
    std::string head;  // expected header bytes for a final binary frame
  };
  // 0x82 is FIN plus binary with no mask bit. 125 is the largest length held in the second byte.
  // Lengths 126 to 65535 use 126 plus two big-endian bytes, and 65536 needs 127 plus eight.
  const Case cases[] = {
      {0, bytes({0x82, 0})},
      {125, bytes({0x82, 125})},
      {126, bytes({0x82, 126, 0, 126})},
      {65535, bytes({0x82, 126, 0xff, 0xff})},
      {65536, bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(size_t(c.length), 'x');
    ByteBuffer out;
    // The prefix shows that writeFrame appends after existing data. Consuming its 6 bytes leaves
    // only the frame to parse back.
    out.write("before");
    // A zero length passes nullptr, so no payload bytes are read.
    WebSocketCodec::writeFrame(out, WSOpcode::binary, true, c.length ? u8(payload) : nullptr, c.length);
    EXPECT_EQ(text(out), "before" + c.head + payload);
    out.consume(6);
    WSDecodeResult r = WebSocketCodec::parseHeader(out.readPointer(), out.readableBytes(), INT64_MAX);
    ASSERT_EQ(r.kind, WSDecodeResult::Kind::header);
    EXPECT_EQ(r.header.payloadLength, c.length);
    EXPECT_EQ(r.header.totalLength(), out.readableBytes());
  }
  ByteBuffer fragment;
  WebSocketCodec::writeFrame(fragment, WSOpcode::text, false, u8("ab"), 2);
  WebSocketCodec::writeFrame(fragment, WSOpcode::continuation, true, u8("c"), 1);
  WebSocketCodec::writeFrame(fragment, WSOpcode::pong, true, nullptr, 0);
  // 0x01 is text without FIN, 0x80 a continuation with FIN, and 0x8a a pong with FIN. The empty
  // pong is just its two header bytes.
  EXPECT_EQ(text(fragment), bytes({0x01, 2, 'a', 'b', 0x80, 1, 'c', 0x8a, 0}));
}

std::string closeReasonOf(const ByteBuffer& frame) {
  // A limit of 0 still parses, because the data limit does not apply to close, a control frame.
  // The first two payload bytes are the code and are skipped to return the reason.
  WSDecodeResult r = WebSocketCodec::parseHeader(frame.readPointer(), frame.readableBytes(), 0);
  EXPECT_EQ(r.kind, WSDecodeResult::Kind::header);
  EXPECT_EQ(r.header.opcode, WSOpcode::close);
  EXPECT_TRUE(r.header.fin);
  EXPECT_EQ(r.header.totalLength(), frame.readableBytes());
  EXPECT_GE(r.header.payloadLength, 2);
  return text(frame).substr(size_t(r.header.headerLength) + 2);
}

TEST(WSWriteCloseTest, CodeAndReasonWithinTheControlLimit) {
  ByteBuffer empty;
  WebSocketCodec::writeClose(empty, WSCloseCode::goingAway, nullptr, 0);
  // A close with no reason carries only the two-byte code, here 0x03e9 = 1001 big-endian.
  EXPECT_EQ(text(empty), bytes({0x88, 2, 0x03, 0xe9}));

  // A reason may take 123 bytes: a control payload's 125 less 2 for the code. Lengths 1, 122 and
  // 123 are kept whole, while 124 and 200 are cut to 123.
  for (int64_t length : {1, 122, 123, 124, 200}) {
    SCOPED_TRACE(length);
    std::string reason(size_t(length), 'r');
    ByteBuffer out;
    WebSocketCodec::writeClose(out, 4321, u8(reason), length);
    // Bytes 2 and 3 hold 4321 as big-endian 0x10e1, since 16 × 256 + 225 = 4321.
    EXPECT_EQ(text(out).substr(2, 2), bytes({0x10, 0xe1}));
    EXPECT_EQ(closeReasonOf(out), reason.substr(0, std::min<size_t>(size_t(length), 123)));
  }
}

// Characters of every width placed so that each of their bytes in turn falls
// on the 123rd byte: the reason is cut before the character, never inside.
TEST(WSWriteCloseTest, LongReasonIsCutOnACharacterBoundary) {
  const std::string characters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (const std::string& ch : characters) {
    for (size_t lead = 119; lead <= 123; lead++) {
      SCOPED_TRACE(testing::Message() << toHex(ch) << " at " << lead);
      const std::string reason = std::string(lead, 'a') + ch + std::string(40, 'b');
      ByteBuffer out;
      WebSocketCodec::writeClose(out, WSCloseCode::normal, u8(reason), int64_t(reason.size()));
      const std::string sent = closeReasonOf(out);
      // If the character ends within 123 bytes, all 123 are sent. Otherwise the cut falls just
      // before it. A euro sign after 120 letters ends at 123 and is kept. After 121 letters it
      // would end at 124, so 121 bytes go.
      const size_t kept = lead + ch.size() <= 123 ? 123 : lead;
      EXPECT_EQ(sent, reason.substr(0, kept));
      UTF8Validator v;
      // The sent reason must itself be complete, valid UTF-8.
      EXPECT_TRUE(v.feed(u8(sent), int64_t(sent.size())) && v.isComplete());
    }
  }
  // A reason of multi-byte characters only still sends as much as fits.
  std::string euros;
  // 60 euro signs make 180 bytes. Since 123 = 41 × 3, the cut lands on a boundary and all 123
  // bytes are sent.
  for (int i = 0; i < 60; i++) euros += "\xe2\x82\xac";
  ByteBuffer out;
  WebSocketCodec::writeClose(out, WSCloseCode::normal, u8(euros), int64_t(euros.size()));
  EXPECT_EQ(closeReasonOf(out), euros.substr(0, 123));
}

TEST(WSCloseCodeTest, SendableCodes) {
  // Each pair is a code and whether it may be sent. The rows sit on both sides of each edge
  // listed, such as 1004/1005 and 2999/3000, plus a negative code and values past 16 bits.
  const std::pair<int64_t, bool> cases[] = {
      {-1, false},    {0, false},     {999, false},   {1000, true},  {1004, true},  {1005, false},
      {1006, false},  {1007, true},   {1011, true},   {1014, true},  {1015, false}, {1016, false},
      {2999, false},  {3000, true},   {4999, true},   {5000, false}, {65535, false},
      {65536 + 1000, false},  // not cut to 16 bits on the way
  };
  for (auto [code, sendable] : cases) EXPECT_EQ(WebSocketCodec::isSendableCloseCode(code), sendable) << code;
}

// Runs a Python script with Debian's interpreter; `input`, written to a file,
// is the script's sys.argv[1]. Gives back its output, or the failure.
std::string runPython(const std::string& script, const std::string& input) {
  char path[] = "/tmp/ws_frame_test_XXXXXX";
  int fd = mkstemp(path);
  // Failures come back as text in place of the output, so the caller's comparison shows them.
  if (fd < 0) return "mkstemp failed";
  FILE* f = fdopen(fd, "w");
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  // The script is wrapped in single quotes, so it must contain none itself. 2>&1 folds its error
  // output into the result.
  const std::string command = "/usr/bin/python3.11 -c '" + script + "' " + path + " 2>&1";
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  // If popen fails, the output stays empty. A non-zero status, the raw value from pclose, is
  // placed before the output.
  if (p) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) output.append(chunk, n);
    int status = pclose(p);
    if (status != 0) output = "exit " + std::to_string(status) + ": " + output;
  }
  unlink(path);
  return output;
}

// wsproto as the client: it reads the frames we write (including a close
// whose reason was cut, which it decodes as UTF-8) ...
TEST(WSPeerTest, WsprotoClientReadsOurFrames) {
  // 124 bytes: the cut at 123 falls inside the last euro sign.
  std::string reason = "a";
  for (int i = 0; i < 41; i++) reason += "\xe2\x82\xac";
  std::string big(70000, 'z');
  ByteBuffer out;
  WebSocketCodec::writeFrame(out, WSOpcode::text, false, u8("hel"), 3);
  // The ping sits between the two fragments of the text message. The 70,000-byte binary frame
  // needs the 64-bit length form.
  WebSocketCodec::writeFrame(out, WSOpcode::ping, true, u8("p"), 1);
  WebSocketCodec::writeFrame(out, WSOpcode::continuation, true, u8("lo"), 2);
  WebSocketCodec::writeFrame(out, WSOpcode::binary, true, u8(big), int64_t(big.size()));
  WebSocketCodec::writeClose(out, 4000, u8(reason), int64_t(reason.size()));
  // The script prints binary payloads as their length, decodes ping payloads to text, and prints
  // close as its (code, reason) pair.
  const std::string script =
      "import sys\n"
      "from wsproto.frame_protocol import FrameProtocol\n"
      "p = FrameProtocol(client=True, extensions=[])\n"
      "p.receive_bytes(open(sys.argv[1], \"rb\").read())\n"
      "for f in p.received_frames():\n"
      "    d = f.payload\n"
      "    d = len(d) if f.opcode.name == \"BINARY\" else d.decode() if f.opcode.name == \"PING\" else d\n"
      "    print(f.opcode.name, f.message_finished, d)\n";
  // The last euro sign spans indices 121 to 123, so the reason is cut before it. That leaves 121
  // bytes: the 'a' and 40 signs.
  const std::string sent = reason.substr(0, 121);
  EXPECT_EQ(runPython(script, text(out)),
            "TEXT False hel\nPING True p\nTEXT True lo\nBINARY True 70000\nCLOSE True (4000, '" + sent + "')\n");
}

// ... and we read the masked frames it writes.
TEST(WSPeerTest, WeReadWsprotoClientFrames) {
  const std::string script =
      "from wsproto.frame_protocol import FrameProtocol\n"
      "p = FrameProtocol(client=True, extensions=[])\n"
      "out = p.send_data(\"h\\u00e9llo\", fin=False) + p.send_data(\" w\", fin=True)\n"
      "out += p.send_data(bytes(range(256)) * 300, fin=True) + p.ping(b\"x\" * 125)\n"
      "out += p.close(1001, \"bye\")\n"
      "print(out.hex())\n";
  // The script needs no input file content. It prints one hex line, whose trailing newline fromHex
  // drops.
  const std::string wire = fromHex(runPython(script, ""));
  // The binary message alone is 256 × 300 = 76,800 bytes, so shorter output means the script
  // failed.
  ASSERT_GT(wire.size(), 76800u);
  std::string binary;
  for (int i = 0; i < 300; i++)
    for (int b = 0; b < 256; b++) binary.push_back(char(b));
  struct Expected {
    WSOpcode opcode;
    bool fin;
    std::string payload;
  };
  const Expected expected[] = {
      {WSOpcode::text, false, "h\xc3\xa9llo"},
      {WSOpcode::continuation, true, " w"},
      {WSOpcode::binary, true, binary},
      {WSOpcode::ping, true, std::string(125, 'x')},
      {WSOpcode::close, true, bytes({0x03, 0xe9}) + "bye"},
  };
  size_t at = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(int(e.opcode));
    // Each frame is parsed at offset at. A limit of 1 << 20 is above every payload sent here.
    WSDecodeResult r = WebSocketCodec::parseHeader(u8(wire) + at, int64_t(wire.size() - at), 1 << 20);
    ASSERT_EQ(r.kind, WSDecodeResult::Kind::header);
    EXPECT_EQ(r.header.opcode, e.opcode);
    EXPECT_EQ(r.header.fin, e.fin);
    // Client frames must all be masked.
    EXPECT_TRUE(r.header.masked);
    // The length is checked before substr, so a header claiming more bytes than remain stops the
    // test.
    ASSERT_LE(at + size_t(r.header.totalLength()), wire.size());
    std::string payload = wire.substr(at + size_t(r.header.headerLength), size_t(r.header.payloadLength));
    uint8_t* p = reinterpret_cast<uint8_t*>(payload.data());
    // Each payload is unmasked whole, so the phase is 0.
    WebSocketCodec::unmask(p, p, int64_t(payload.size()), r.header.mask, 0);
    EXPECT_EQ(payload, e.payload);
    at += size_t(r.header.totalLength());
  }
  // Every byte must belong to the five frames, with nothing left over.
  EXPECT_EQ(at, wire.size());
}

}  // namespace
}  // namespace at
