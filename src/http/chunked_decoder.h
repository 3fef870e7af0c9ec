#pragma once
// Resumable decoder of chunked request bodies. It keeps no buffer: it stops at
// any byte and continues from its counters when the next bytes arrive. Chunk
// extensions and trailer fields are skipped, only their size is limited and
// trailer lines checked. Every framing line ends in CR LF: a peer on the way
// that ended lines at a bare LF would see a different message end.
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "http/request_head.h"

namespace at {

struct ChunkedDecoder {
  enum class State : uint8_t {
    size = 0,         // reading the hexadecimal chunk size
    ext = 1,          // skipping a chunk extension up to its CR
    sizeLF = 2,       // the LF ending a chunk-size line
    data = 3,         // delivering chunk data
    dataCR = 4,       // the CR after chunk data
    dataLF = 5,       // the LF after chunk data
    trailerLine = 6,   // at the start of a trailer line (or the final empty line)
    trailerName = 7,   // in a trailer field's name, up to its ":"
    trailerCR = 8,     // the LF of the final empty line
    done = 9,          // the body has ended
    trailerValue = 10, // in a trailer field's value, up to its CR
    trailerLF = 11,    // the LF ending a trailer line
  };

  struct Outcome {
    enum class Kind : uint8_t {
      needMore,  // all input consumed, the body goes on
      finished,  // the body ended; `consumed` tells where
      failure,   // malformed or oversized; see error
      refused,   // the sink refused a run of data
    };
    Kind kind = Kind::needMore;                       // which outcome
    HTTPParseError error = HTTPParseError::badChunk;  // meaningful for failure only

    static constexpr Outcome needMore() { return {Kind::needMore, HTTPParseError::badChunk}; }
    static constexpr Outcome finished() { return {Kind::finished, HTTPParseError::badChunk}; }
    static constexpr Outcome failure(HTTPParseError e) { return {Kind::failure, e}; }
    static constexpr Outcome refused() { return {Kind::refused, HTTPParseError::badChunk}; }
    bool operator==(const Outcome& o) const { return kind == o.kind && (kind != Kind::failure || error == o.error); }
  };

  // Receives each run of decoded data bytes; returns false to refuse the run,
  // which is then not counted and stops decoding.
  struct Sink {
    void* context;                                              // passed back to accept
    bool (*accept)(void* context, const uint8_t* bytes, int64_t count);  // takes one run
  };

  static constexpr int64_t defaultLimit = 32768;

  State state = State::size;             // where the decoder stands
  int64_t remaining = 0;                 // size read so far, or data bytes still due in this chunk
  int64_t digits = 0;                    // hexadecimal digits read for the current size
  int64_t decoded = 0;                   // data bytes delivered in total
  int64_t trailerSeen = 0;               // trailer field-line bytes skipped so far
  int64_t maxTrailerBytes = defaultLimit;    // limit of the trailer section
  int64_t extensionSeen = 0;             // extension bytes skipped on the current size line
  int64_t maxExtensionBytes = defaultLimit;  // limit of the extension on one size line

  ChunkedDecoder() = default;
  explicit ChunkedDecoder(int64_t trailerLimit) { reset(trailerLimit); }
  ChunkedDecoder(int64_t trailerLimit, int64_t extensionLimit) { reset(trailerLimit, extensionLimit); }

  // Back to the start of a body. The server uses its head-size limit for both.
  void reset(int64_t trailerLimit) { reset(trailerLimit, trailerLimit); }
  void reset(int64_t trailerLimit, int64_t extensionLimit) {
    *this = ChunkedDecoder();
    maxTrailerBytes = trailerLimit;
    maxExtensionBytes = extensionLimit;
  }

  bool isFinished() const { return state == State::done; }
  int64_t decodedBytes() const { return decoded; }

  // Consumes input from the start of bytes[0, count) and hands data runs to
  // `sink`. On needMore and finished, `consumed` receives how many bytes were
  // used (all of them on needMore); on failure or refusal it is left alone and
  // the decoder must not be used again.
  Outcome decode(const uint8_t* bytes, int64_t count, int64_t& consumed, Sink sink);

  // The same with any callable `bool(const uint8_t*, int64_t)`.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Sink>)
  Outcome decode(const uint8_t* bytes, int64_t count, int64_t& consumed, F&& f) {
    using Fn = std::remove_reference_t<F>;
    Sink sink{const_cast<void*>(static_cast<const void*>(&f)), [](void* c, const uint8_t* p, int64_t n) -> bool {
                return (*static_cast<Fn*>(c))(p, n);
              }};
    return decode(bytes, count, consumed, sink);
  }
};

}  // namespace at
