/*
 * Checks ChunkedDecoder, which decodes a chunked HTTP/1.1 body and hands each run of data to a
 * sink callback that may refuse it. feed drives a fresh decoder with the input cut into pieces and
 * checks the contract on each call. needMore consumes all input given, finished consumes at most
 * that much, and failure or refusal leaves consumed untouched. rows lists bodies with the outcome,
 * data and consumed count they must produce. Each row runs whole and in pieces of 1, 2, 3 and 7
 * bytes, so results must not depend on where the input splits. Further tests cover run grouping,
 * trailer and extension limits, refusal and reset.
 */
#include "http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace at {
namespace {

using O = ChunkedDecoder::Outcome;
using E = HTTPParseError;

struct Fed {
  O outcome;
  std::string data;      // everything the sink accepted
  int64_t consumed = 0;  // total consumed over all calls (up to the last needMore or finished)
  int64_t calls = 0;     // decode calls made
};

// Turns an outcome into text so a mismatch prints readably; a failure also carries the raw code of
// its error, so two different errors do not compare equal.
std::string show(const O& o) {
  switch (o.kind) {
    case O::Kind::needMore: return "needMore";
    case O::Kind::finished: return "finished";
    case O::Kind::refused: return "refused";
    case O::Kind::failure: return "failure " + std::to_string(rawValue(o.error));
  }
  return "?";
}

// Feeds `body` in pieces of `step` bytes (0: all at once) to a fresh decoder,
// stopping at the first outcome other than needMore. The sink refuses a run
// that would take the data past `maxBody` bytes.
Fed feed(const std::string& body, size_t step, int64_t limit = 32768, int64_t maxBody = INT64_MAX) {
  ChunkedDecoder decoder(limit);
  Fed r;
  auto sink = [&](const uint8_t* p, int64_t n) {
    // A run that would take the total past maxBody is refused and not appended, so data holds only
    // runs the sink accepted.
    if (int64_t(r.data.size()) + n > maxBody) return false;
    r.data.append(reinterpret_cast<const char*>(p), size_t(n));
    return true;
  };
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body.data());
  size_t at = 0;
  // Step 0 means the whole body in one call. An empty body still gets one call with zero bytes,
  // because step becomes 1 and min gives 0.
  if (step == 0) step = body.size() ? body.size() : 1;
  do {
    size_t n = std::min(step, body.size() - at);
    // Starting at -1 shows whether decode wrote consumed; on failure and refusal it must stay -1.
    int64_t consumed = -1;
    r.outcome = decoder.decode(bytes + at, int64_t(n), consumed, sink);
    r.calls++;
    if (r.outcome.kind == O::Kind::needMore) {
      EXPECT_EQ(consumed, int64_t(n)) << "needMore consumes everything";
    } else if (r.outcome.kind == O::Kind::finished) {
      EXPECT_LE(consumed, int64_t(n));
    } else {
      EXPECT_EQ(consumed, -1) << "consumed is left alone on failure and refusal";
    }
    // Only positive counts are added, so the -1 left by a failure or refusal does not reduce the
    // total.
    if (consumed > 0) r.consumed += consumed;
    at += n;
    // Pieces after the first final outcome are never fed, which is why finished rows with leftover
    // bytes can expect less than the body's size.
    if (r.outcome.kind != O::Kind::needMore) break;
  } while (at < body.size());
  // The decoder's count must match what the sink accepted, so a refused run is not counted.
  EXPECT_EQ(int64_t(r.data.size()), decoder.decodedBytes());
  EXPECT_EQ(decoder.isFinished(), r.outcome.kind == O::Kind::finished);
  return r;
}

struct Row {
  const char* what;
  std::string body;
  O expected;
  std::string data;      // decoded data (for failures: what is delivered before the error)
  int64_t consumed;      // total consumed when finished or needMore; -1 for everything
};

// Sizes take at most 15 hex digits, so 16 digits fail even when they are all zero. The rows with
// bytes left over expect consumed to stop right after the final CR LF: 11 bytes for "0\r\nA:
// b\r\n\r\n" and 5 for "0\r\n\r\n". A failure row's data is what reached the sink first; it is
// "hello" when the bad byte comes right after the chunk data.
std::vector<Row> rows() {
  return {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", O::finished(), "hello", -1},
      {"several chunks, either case of hex", "3\r\nabc\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n",
       O::finished(), "abc0123456789ABCDEFGHIJK", -1},
      {"extension ignored", "0;name=value\r\n\r\n", O::finished(), "", -1},
      {"extensions on data chunks", "2;a=b;c\r\nhi\r\n0;x\r\n\r\n", O::finished(), "hi", -1},
      {"15 hex digits", "000000000000005\r\nhello\r\n0\r\n\r\n", O::finished(), "hello", -1},
      {"16 hex digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"16 zero digits", "0000000000000000\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"trailers skipped", "1\r\nx\r\n0\r\nA: b\r\nC-2:d \t e\r\n\r\n", O::finished(), "x", -1},
      {"trailer with an empty value", "0\r\nA:\r\n\r\n", O::finished(), "", -1},
      {"trailer with a tab and high bytes", "0\r\nA:\tb\xff\x80\r\n\r\n", O::finished(), "", -1},
      {"bytes after trailers are left", "0\r\nA: b\r\n\r\nGET", O::finished(), "", 11},
      {"bytes after the body are left", "0\r\n\r\nGET / HTTP/1.1", O::finished(), "", 5},
      {"size line ending in bare LF", "5\nhello\r\n0\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"data not followed by CR LF", "5\r\nhelloX\r\n0\r\n\r\n", O::failure(E::badChunk), "hello", 0},
      {"data followed by bare LF", "5\r\nhello\n0\r\n\r\n", O::failure(E::badChunk), "hello", 0},
      {"CR without LF after data", "5\r\nhello\rX", O::failure(E::badChunk), "hello", 0},
      {"no digits", "\r\n", O::failure(E::badChunk), "", 0},
      {"extension without digits", ";x\r\n", O::failure(E::badChunk), "", 0},
      {"space after size", "5 \r\nhello\r\n0\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"sign before size", "+5\r\nhello\r\n0\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"not hex", "g\r\n", O::failure(E::badChunk), "", 0},
      {"final line CR without LF", "0\r\n\rX", O::failure(E::badChunk), "", 0},
      // Every framing line ends in CR LF and every trailer line is a field
      // line: where a peer on the way could end the body elsewhere, the body
      // is refused.
      {"bare LF as the final line", "5\r\nhello\r\n0\r\n\n", O::failure(E::badChunk), "hello", 0},
      {"bare LF then a smuggled request", "0\r\n\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
       O::failure(E::badChunk), "", 0},
      {"trailer ending in bare LF", "1\r\nx\r\n0\r\nA: b\r\nC: d\n\r\n", O::failure(E::badChunk), "x", 0},
      {"trailer and final line in bare LF", "0\r\nA: b\n\n", O::failure(E::badChunk), "", 0},
      {"final line bare LF after a trailer", "0\r\nA: b\r\n\n", O::failure(E::badChunk), "", 0},
      {"trailer CR without LF", "0\r\nA: b\rC: d\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"trailer without colon", "0\r\nA\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"trailer request line", "0\r\nGET / HTTP/1.1\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"trailer space before colon", "0\r\nA : b\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"trailer with empty name", "0\r\n: b\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"trailer name with separator", "0\r\nA(b): c\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"folded trailer", "0\r\nA: b\r\n c\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"trailer with a control byte", "0\r\nA: b\x01\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"trailer with NUL", std::string("0\r\nA: \0\r\n\r\n", 11), O::failure(E::badChunk), "", 0},
      {"trailer with DEL", "0\r\nA: \x7f\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"size line CR without LF", "5\rX", O::failure(E::badChunk), "", 0},
      // A bare LF inside an extension ends no line: the size line is malformed,
      // not an extension that swallows the chunk data up to the next CR.
      {"bare LF inside an extension", "5;a\nhello\r\n0\r\n\r\n", O::failure(E::badChunk), "", 0},
      {"extension ending in bare LF", "0;a\n\r\n", O::failure(E::badChunk), "", 0},
      {"partial data", "5\r\nhel", O::needMore(), "hel", -1},
      {"partial size", "1f", O::needMore(), "", -1},
      {"partial trailer", "0\r\nX: y", O::needMore(), "", -1},
      {"partial trailer name", "0\r\nX-Lo", O::needMore(), "", -1},
      {"trailer line waiting for LF", "0\r\nX: y\r", O::needMore(), "", -1},
      {"empty input", "", O::needMore(), "", 0},
  };
}

TEST(ChunkedDecoder, EachRowGivesItsResultWholeAndInPieces) {
  for (const Row& row : rows()) {
    for (size_t step : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)}) {
      Fed r = feed(row.body, step);
      EXPECT_EQ(show(r.outcome), show(row.expected)) << row.what << " step " << step;
      EXPECT_EQ(r.data, row.data) << row.what << " step " << step;
      // consumed is compared only for finished and needMore, because the other outcomes leave it
      // untouched.
      if (row.expected.kind == O::Kind::finished || row.expected.kind == O::Kind::needMore) {
        // A row's consumed of -1 stands for the whole body.
        int64_t expectedConsumed = row.consumed < 0 ? int64_t(row.body.size()) : row.consumed;
        EXPECT_EQ(r.consumed, expectedConsumed) << row.what << " step " << step;
      }
    }
  }
}

// 0x10 is 16 bytes of data given in one buffer, and it must reach the sink in a single call rather
// than byte by byte.
TEST(ChunkedDecoder, DataComesInAsFewRunsAsTheInputAllows) {
  ChunkedDecoder decoder;
  std::string body = "10\r\n0123456789abcdef\r\n0\r\n\r\n";
  int runs = 0;
  int64_t consumed = 0;
  auto outcome = decoder.decode(reinterpret_cast<const uint8_t*>(body.data()), int64_t(body.size()), consumed,
                                [&](const uint8_t*, int64_t n) {
                                  runs++;
                                  EXPECT_EQ(n, 16);
                                  return true;
                                });
  EXPECT_EQ(outcome, O::finished());
  EXPECT_EQ(runs, 1);
}

// The limit counts trailer lines with their CR LF and covers all of them together. "A:
// 1234567\r\n" (12 bytes) plus "B: 123\r\n" (8 bytes) is exactly 20, and one more byte fails with
// headTooLarge. A line that never ends also fails, without waiting for its end.
TEST(ChunkedDecoder, TrailersUpToTheLimitPassAndBeyondGive431) {
  const int64_t limit = 20;
  const std::string line20 = "X: " + std::string(15, 'v') + "\r\n";  // 20 bytes with its CR LF
  ASSERT_EQ(line20.size(), 20u);
  const std::string line21 = "X: " + std::string(16, 'v') + "\r\n";
  struct Case {
    const char* what;
    std::string body;
    O expected;
  } cases[] = {
      {"one line at the limit", "0\r\n" + line20 + "\r\n", O::finished()},
      {"one line over the limit", "0\r\n" + line21 + "\r\n", O::failure(E::headTooLarge)},
      {"two lines at the limit", "0\r\nA: 1234567\r\nB: 123\r\n\r\n", O::finished()},
      {"two lines over the limit", "0\r\nA: 1234567\r\nB: 1234\r\n\r\n", O::failure(E::headTooLarge)},
      {"endless line", "0\r\nX: " + std::string(1000, 'v'), O::failure(E::headTooLarge)},
  };
  for (const Case& c : cases)
    for (size_t step : {size_t(0), size_t(1), size_t(5)})
      EXPECT_EQ(show(feed(c.body, step, limit).outcome), show(c.expected)) << c.what << " step " << step;
}

// The limit passed to the decoder also bounds the extension text after the ';'. Sixteen bytes pass
// and seventeen fail with badChunk, and each size line gets its own allowance.
TEST(ChunkedDecoder, ExtensionsAreBounded) {
  const int64_t limit = 16;
  struct Case {
    const char* what;
    std::string body;
    O expected;
  } cases[] = {
      {"at the limit", "1;" + std::string(16, 'e') + "\r\nx\r\n0\r\n\r\n", O::finished()},
      {"over the limit", "1;" + std::string(17, 'e') + "\r\nx\r\n0\r\n\r\n", O::failure(E::badChunk)},
      {"limit applies per line", "1;" + std::string(16, 'e') + "\r\nx\r\n0;" + std::string(16, 'e') + "\r\n\r\n",
       O::finished()},
      {"endless extension", "1;" + std::string(1000, 'e'), O::failure(E::badChunk)},
  };
  for (const Case& c : cases)
    for (size_t step : {size_t(0), size_t(1), size_t(5)})
      EXPECT_EQ(show(feed(c.body, step, limit).outcome), show(c.expected)) << c.what << " step " << step;
}

// The chunks hold 4 + 6 = 10 bytes, so a cap of 10 fits and a cap of 8 refuses. Whole, the 6-byte
// run is refused and data is "abcd"; fed one byte at a time, the runs are single bytes and data
// reaches "abcdefgh". Either way, data is a prefix of "abcdefgh".
TEST(ChunkedDecoder, RefusedRunsStopDecodingWithoutBeingStored) {
  const std::string body = "4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n";
  for (size_t step : {size_t(0), size_t(1), size_t(3)}) {
    Fed fits = feed(body, step, 32768, 10);
    EXPECT_EQ(fits.outcome, O::finished()) << step;
    EXPECT_EQ(fits.data, "abcdefghij");

    Fed over = feed(body, step, 32768, 8);
    EXPECT_EQ(over.outcome, O::refused()) << step;
    EXPECT_LE(over.data.size(), 8u) << step;
    EXPECT_EQ(over.data, std::string("abcdefgh").substr(0, over.data.size())) << step;
  }
}

TEST(ChunkedDecoder, ResetStartsANewBody) {
  ChunkedDecoder decoder(100);
  std::string out;
  auto sink = [&](const uint8_t* p, int64_t n) {
    out.append(reinterpret_cast<const char*>(p), size_t(n));
    return true;
  };
  std::string first = "3\r\nabc\r\n0\r\n\r\n";
  int64_t consumed = 0;
  EXPECT_EQ(decoder.decode(reinterpret_cast<const uint8_t*>(first.data()), int64_t(first.size()), consumed, sink),
            O::finished());
  // Finished stays finished and consumes nothing more.
  EXPECT_EQ(decoder.decode(reinterpret_cast<const uint8_t*>(first.data()), int64_t(first.size()), consumed, sink),
            O::finished());
  // A finished decoder returns finished again and reports zero bytes consumed, so bytes after the
  // body stay with the caller.
  EXPECT_EQ(consumed, 0);
  // reset sets both the trailer limit and the extension limit, returns to the size state and
  // clears the decoded count.
  decoder.reset(50);
  EXPECT_EQ(decoder.state, ChunkedDecoder::State::size);
  EXPECT_EQ(decoder.decoded, 0);
  EXPECT_EQ(decoder.maxTrailerBytes, 50);
  EXPECT_EQ(decoder.maxExtensionBytes, 50);
  std::string second = "2\r\nde\r\n0\r\n\r\n";
  EXPECT_EQ(decoder.decode(reinterpret_cast<const uint8_t*>(second.data()), int64_t(second.size()), consumed, sink),
            O::finished());
  // out gathers output across both bodies, but decodedBytes counts only what was decoded since the
  // reset: the 2 bytes of "de".
  EXPECT_EQ(out, "abcde");
  EXPECT_EQ(decoder.decodedBytes(), 2);
}

}  // namespace
}  // namespace at
