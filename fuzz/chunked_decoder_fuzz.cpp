// Feeds arbitrary bytes to the chunked decoder whole, one byte at a time and
// in random pieces, and checks that every way of splitting the input gives
// the same outcome and data, that nothing is consumed beyond the input, that
// refused runs are never counted, and that a finished body ends in CR LF CR LF
// (no bare LF ends its framing).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/chunked_decoder.h"

using namespace at;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Result {
  ChunkedDecoder::Outcome outcome;
  std::string data;      // every byte the sink accepted
  int64_t consumed = 0;  // total reported consumed
  int64_t decoded = 0;   // the decoder's own count
};

struct Params {
  int64_t maxTrailerBytes;
  int64_t maxExtensionBytes;
  int64_t maxBody;  // the sink refuses a run that would pass this many bytes
};

// Feeds bytes[0, count) in pieces whose sizes come from `next` (0 means the rest).
template <class NextPiece>
Result feed(const uint8_t* bytes, int64_t count, const Params& params, NextPiece&& next) {
  ChunkedDecoder decoder(params.maxTrailerBytes, params.maxExtensionBytes);
  Result r;
  int64_t at = 0;
  do {
    int64_t piece = next();
    if (piece <= 0 || piece > count - at) piece = count - at;
    const uint8_t* start = bytes + at;
    auto sink = [&](const uint8_t* p, int64_t n) {
      check(n > 0 && p >= start && p + n <= start + piece);
      if (int64_t(r.data.size()) + n > params.maxBody) return false;
      r.data.append(reinterpret_cast<const char*>(p), size_t(n));
      return true;
    };
    int64_t consumed = -1;
    r.outcome = decoder.decode(start, piece, consumed, sink);
    using K = ChunkedDecoder::Outcome::Kind;
    if (r.outcome.kind == K::needMore) check(consumed == piece);
    if (r.outcome.kind == K::finished) check(consumed >= 0 && consumed <= piece);
    if (r.outcome.kind == K::failure || r.outcome.kind == K::refused) check(consumed == -1);
    if (consumed > 0) r.consumed += consumed;
    at += piece;
    if (r.outcome.kind != K::needMore) break;
  } while (at < count);
  r.decoded = decoder.decodedBytes();
  check(r.decoded == int64_t(r.data.size()));
  check(decoder.isFinished() == (r.outcome.kind == ChunkedDecoder::Outcome::Kind::finished));
  return r;
}

void checkSame(const Result& a, const Result& b, const Params& params) {
  check(a.outcome == b.outcome);
  if (a.outcome.kind == ChunkedDecoder::Outcome::Kind::refused) {
    // Runs differ with the split, so only the bound and the order are common.
    check(int64_t(a.data.size()) <= params.maxBody && int64_t(b.data.size()) <= params.maxBody);
    const std::string& shorter = a.data.size() < b.data.size() ? a.data : b.data;
    const std::string& longer = a.data.size() < b.data.size() ? b.data : a.data;
    check(longer.compare(0, shorter.size(), shorter) == 0);
    return;
  }
  check(a.data == b.data);
  if (a.outcome.kind != ChunkedDecoder::Outcome::Kind::failure) check(a.consumed == b.consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Params params{int64_t(data[0]) * 2, int64_t(data[1]) * 2, data[2] == 255 ? INT64_MAX : int64_t(data[2]) * 4};
  uint32_t seed = data[3] | 1u;
  const int64_t count = int64_t(size) - 4;
  std::vector<uint8_t> buffer(data + 4, data + size);
  const uint8_t* bytes = buffer.data();

  Result whole = feed(bytes, count, params, [] { return int64_t(0); });
  check(whole.consumed <= count);
  Result single = feed(bytes, count, params, [] { return int64_t(1); });
  checkSame(whole, single, params);
  Result random = feed(bytes, count, params, [&] {
    seed = seed * 1103515245u + 12345u;
    return int64_t((seed >> 16) % 9);
  });
  checkSame(whole, random, params);
  if (whole.outcome.kind == ChunkedDecoder::Outcome::Kind::finished) {
    check(whole.consumed >= 5 && std::memcmp(bytes + whole.consumed - 4, "\r\n\r\n", 4) == 0);
    // The body's own bytes are enough to finish it.
    Result exact = feed(bytes, whole.consumed, params, [] { return int64_t(0); });
    check(exact.outcome == whole.outcome && exact.consumed == whole.consumed && exact.data == whole.data);
  }
  return 0;
}
