#include "http/chunked_decoder.h"

#include <cstring>

#include "core/bytes.h"
#include "http/http_chars.h"

namespace at {

namespace {

// At most 15 hexadecimal digits, so the size always fits in 63 bits.
constexpr int64_t maxSizeDigits = 15;

inline const uint8_t* find(const uint8_t* from, const uint8_t* end, uint8_t b) {
  return static_cast<const uint8_t*>(std::memchr(from, b, size_t(end - from)));
}

}  // namespace

ChunkedDecoder::Outcome ChunkedDecoder::decode(const uint8_t* bytes, int64_t count, int64_t& consumed,
                                               Sink sink) {
  const Outcome bad = Outcome::failure(HTTPParseError::badChunk);
  const uint8_t* p = bytes;
  const uint8_t* const end = bytes + (count > 0 ? count : 0);
  while (p < end) {
    switch (state) {
      case State::size: {
        uint8_t b = *p;
        int digit = hexValue(b);
        if (digit >= 0) {
          if (digits == maxSizeDigits) return bad;
          remaining = remaining * 16 + digit;
          digits++;
          p++;
        } else if (b == cSemicolon) {
          if (digits == 0) return bad;
          extensionSeen = 0;
          state = State::ext;
          p++;
        } else if (b == cCR) {
          if (digits == 0) return bad;
          state = State::sizeLF;
          p++;
        } else {
          return bad;
        }
        break;
      }
      case State::ext: {
        // Skipped without interpretation, but bounded: an endless extension
        // must not hold the connection forever. The line still has to end in
        // CR LF: a bare LF here would end it for a lenient peer on the way
        // but not for us, and the two would disagree about the chunk data.
        const uint8_t* cr = find(p, end, cCR);
        const uint8_t* stop = cr ? cr : end;
        if (find(p, stop, cLF)) return bad;
        extensionSeen += stop - p;
        if (extensionSeen > maxExtensionBytes) return bad;
        p = stop;
        if (cr) {
          state = State::sizeLF;
          p++;
        }
        break;
      }
      case State::sizeLF:
        if (*p != cLF) return bad;
        p++;
        digits = 0;
        state = remaining == 0 ? State::trailerLine : State::data;
        break;
      case State::data: {
        int64_t run = end - p < remaining ? end - p : remaining;
        if (!sink.accept(sink.context, p, run)) return Outcome::refused();
        decoded += run;
        remaining -= run;
        p += run;
        if (remaining == 0) state = State::dataCR;
        break;
      }
      case State::dataCR:
        if (*p != cCR) return bad;
        p++;
        state = State::dataLF;
        break;
      case State::dataLF:
        if (*p != cLF) return bad;
        p++;
        state = State::size;
        break;
      case State::trailerLine:
        if (*p == cCR) {
          p++;
          state = State::trailerCR;
        } else if (isTokenChar(*p)) {
          state = State::trailerName;
        } else {
          // A bare LF, a folded continuation, or no field name.
          return bad;
        }
        break;
      case State::trailerName:
      case State::trailerValue: {
        // A field line: a token name, ":", field-value bytes, CR LF. The
        // byte that ends a run counts toward the limit before it is judged,
        // so the outcome does not depend on where the input was split.
        const bool inName = state == State::trailerName;
        const uint8_t* q = p;
        if (inName) {
          while (q < end && isTokenChar(*q)) q++;
        } else {
          while (q < end && isFieldValueChar(*q)) q++;
        }
        trailerSeen += (q < end ? q + 1 : q) - p;
        if (trailerSeen > maxTrailerBytes) return Outcome::failure(HTTPParseError::headTooLarge);
        p = q;
        if (p == end) break;
        if (*p != (inName ? cColon : cCR)) return bad;
        p++;
        state = inName ? State::trailerValue : State::trailerLF;
        break;
      }
      case State::trailerLF:
        if (*p != cLF) return bad;
        if (++trailerSeen > maxTrailerBytes) return Outcome::failure(HTTPParseError::headTooLarge);
        p++;
        state = State::trailerLine;
        break;
      case State::trailerCR:
        if (*p != cLF) return bad;
        p++;
        state = State::done;
        consumed = p - bytes;
        return Outcome::finished();
      case State::done:
        consumed = p - bytes;
        return Outcome::finished();
    }
  }
  consumed = p - bytes;
  return state == State::done ? Outcome::finished() : Outcome::needMore();
}

}  // namespace at
