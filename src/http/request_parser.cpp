#include "http/request_parser.h"

#include <cstring>

#include "core/bytes.h"
#include "http/host_syntax.h"
#include "http/http_chars.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace at {

namespace {

// First byte at or after p that cannot be part of a request target (a control
// byte, the space, DEL), or end.
inline const uint8_t* scanTarget(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, space), x);  // x <= 0x20, unsigned
    int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(x, del)));
    if (mask != 0) return p + __builtin_ctz(unsigned(mask));
    p += 16;
  }
#endif
  while (p < end && isTargetChar(*p)) p++;
  return p;
}

// First byte at or after p that is not a field-value character (normally the
// CR or LF ending the line), or end.
inline const uint8_t* scanFieldValue(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  const __m128i unitSeparator = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8(0x09);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, unitSeparator), x);  // x < 0x20
    control = _mm_andnot_si128(_mm_cmpeq_epi8(x, tab), control);
    int mask = _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(x, del)));
    if (mask != 0) return p + __builtin_ctz(unsigned(mask));
    p += 16;
  }
#endif
  while (p < end && isFieldValueChar(*p)) p++;
  return p;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr uint32_t text32(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint64_t text64(const char (&s)[9]) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | uint8_t(s[i]);
  return v;
}

// Compares bytes of a header name or value with a lower-case literal. Under
// the 0x20 fold a letter aliases only its capital, and "-" only CR, which
// neither names nor values can hold.
inline bool nameIs(const uint8_t* name, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); i++)
    if (uint8_t(name[i] | 0x20) != uint8_t(lower[i])) return false;
  return true;
}

inline bool isSpaceOrTab(uint8_t b) { return b == cSP || b == cHT; }
inline bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }
inline bool isAlpha(uint8_t b) { return uint8_t((b | 0x20) - 'a') < 26; }

// Finds the authority of an absolute-form target ("scheme://authority" and
// then the path and query) and leaves `authority` empty, with a null base,
// for the other forms. False when the authority is no host. Kept out of line:
// nearly every target is origin-form.
[[gnu::noinline]] bool findAuthority(const uint8_t* target, const uint8_t* end, ByteSpan& authority) {
  if (!isAlpha(*target)) return true;
  const uint8_t* p = target + 1;
  while (p < end && (isAlpha(*p) || isDigit(*p) || *p == '+' || *p == '-' || *p == '.')) p++;
  if (end - p < 3 || p[0] != cColon || p[1] != cSlash || p[2] != cSlash) return true;
  const uint8_t* start = p + 3;
  const uint8_t* stop = start;
  while (stop < end && *stop != cSlash && *stop != cQuestion) stop++;
  authority = ByteSpan(start, stop - start);
  // An http URI with an empty host is invalid, and so is user information.
  return !authority.isEmpty() && *start != cColon && isValidHostValue(authority);
}

constexpr uint32_t hostHash = headerNameHash("host");
constexpr uint32_t expectHash = headerNameHash("expect");
constexpr uint32_t upgradeHash = headerNameHash("upgrade");
constexpr uint32_t connectionHash = headerNameHash("connection");
constexpr uint32_t contentLengthHash = headerNameHash("content-length");
constexpr uint32_t transferEncodingHash = headerNameHash("transfer-encoding");

inline HTTPSlice slice(const uint8_t* base, const uint8_t* from, const uint8_t* to) {
  return HTTPSlice{uint32_t(from - base), uint32_t(to - from)};
}

// Largest head the 32-bit slices can describe.
constexpr int64_t maxAddressableHead = int64_t(UINT32_MAX);

}  // namespace

HTTPMethod HTTPParser::classifyMethod(const uint8_t* bytes, int64_t count) {
  auto is = [&](std::string_view s) { return std::memcmp(bytes, s.data(), s.size()) == 0; };
  switch (count) {
    case 3:
      if (is("GET")) return HTTPMethod::get;
      if (is("PUT")) return HTTPMethod::put;
      break;
    case 4:
      if (is("POST")) return HTTPMethod::post;
      if (is("HEAD")) return HTTPMethod::head;
      break;
    case 5:
      if (is("PATCH")) return HTTPMethod::patch;
      if (is("TRACE")) return HTTPMethod::trace;
      break;
    case 6:
      if (is("DELETE")) return HTTPMethod::delete_;
      break;
    case 7:
      if (is("OPTIONS")) return HTTPMethod::options;
      if (is("CONNECT")) return HTTPMethod::connect;
      break;
    default: break;
  }
  return HTTPMethod::other;
}

std::optional<HTTPParseError> HTTPParser::checkTransferEncoding(const uint8_t* bytes, int64_t count) {
  int64_t elements = 0;
  const uint8_t* last = nullptr;
  int64_t lastLength = 0;
  int64_t i = 0;
  while (i <= count) {
    int64_t start = i;
    while (i < count && bytes[i] != cComma) i++;
    int64_t from = start, to = i;
    while (from < to && isSpaceOrTab(bytes[from])) from++;
    while (to > from && isSpaceOrTab(bytes[to - 1])) to--;
    if (to > from) {
      elements++;
      last = bytes + from;
      lastLength = to - from;
    }
    i++;  // past the comma (or past the end, which ends the loop)
  }
  if (elements == 0 || !equalsLowercased(ByteSpan(last, lastLength), "chunked"))
    return HTTPParseError::conflictingFraming;
  if (elements > 1) return HTTPParseError::unsupportedTransferEncoding;
  return std::nullopt;
}

HTTPParseError HTTPParser::oversizeError(const uint8_t* bytes, int64_t count, int64_t maxHeadSize) {
  int64_t window = count < maxHeadSize ? count : maxHeadSize;
  int64_t i = 0;
  while (i < window && (bytes[i] == cCR || bytes[i] == cLF)) i++;
  if (i == window) return HTTPParseError::headTooLarge;  // no request line at all
  bool lineEnded = std::memchr(bytes + i, cLF, size_t(window - i)) != nullptr;
  return lineEnded ? HTTPParseError::headTooLarge : HTTPParseError::uriTooLong;
}

HTTPParseResult HTTPParser::parse(const uint8_t* bytes, int64_t count, int64_t maxHeadSize,
                                  int64_t maxHeaders, HTTPHeaderRef* headers, HTTPRequestHead& head) {
  head.reset();
  int64_t limit = maxHeadSize < 0 ? 0 : (maxHeadSize > maxAddressableHead ? maxAddressableHead : maxHeadSize);
  if (count < 0) count = 0;
  // Nothing past the limit is looked at, so the outcome depends only on the
  // first `limit` bytes and never on how the reads were sized.
  const bool atLimit = count >= limit;
  const uint8_t* const base = bytes;
  const uint8_t* const end = bytes + (atLimit ? limit : count);
  const uint8_t* p = bytes;

  // Out of bytes: wait for more, unless the head can no longer fit.
  auto ranOut = [atLimit](HTTPParseError tooLarge) {
    return atLimit ? HTTPParseResult::failure(tooLarge) : HTTPParseResult::incomplete();
  };
  auto fail = [](HTTPParseError e) { return HTTPParseResult::failure(e); };

  // Empty lines before a request are ignored.
  while (p < end && (*p == cCR || *p == cLF)) p++;
  if (p == end) return ranOut(HTTPParseError::headTooLarge);

  // Method.
  const uint8_t* methodStart = p;
  if (end - p >= 4 && load32(p) == text32("GET ")) {
    p += 3;
    head.method = HTTPMethod::get;
  } else {
    while (p < end && isTokenChar(*p)) p++;
    if (p == end) return ranOut(HTTPParseError::uriTooLong);
    if (p == methodStart || *p != cSP) return fail(HTTPParseError::badRequestLine);
    head.method = classifyMethod(methodStart, p - methodStart);
  }
  head.methodSlice = slice(base, methodStart, p);
  p++;

  // Target.
  const uint8_t* targetStart = p;
  p = scanTarget(p, end);
  if (p == end) return ranOut(HTTPParseError::uriTooLong);
  if (p == targetStart || *p != cSP) return fail(HTTPParseError::badRequestLine);
  head.target = slice(base, targetStart, p);
  // Origin-form ("/path?query") is the rule; an absolute-form target
  // ("http://host/path?query") names its host, and its path part is split
  // the same way.
  const uint8_t* pathStart = targetStart;
  if (*targetStart != cSlash) [[unlikely]] {
    ByteSpan authority;
    if (!findAuthority(targetStart, p, authority)) return fail(HTTPParseError::badRequestLine);
    if (authority.base) {
      head.authority = slice(base, authority.base, authority.base + authority.count);
      pathStart = authority.base + authority.count;
    }
  }
  const uint8_t* question = static_cast<const uint8_t*>(std::memchr(pathStart, cQuestion, size_t(p - pathStart)));
  const uint8_t* pathEnd = question ? question : p;
  // An absolute-form target without a path asks for "/", and the "://"
  // before its authority ends in one.
  head.path = pathStart == pathEnd && !head.authority.isEmpty() ? HTTPSlice{head.authority.offset - 1, 1}
                                                                 : slice(base, pathStart, pathEnd);
  head.query = question ? slice(base, question + 1, p) : slice(base, p, p);
  if (std::memchr(pathStart, cPercent, size_t(pathEnd - pathStart)) != nullptr)
    head.flags.insert(HTTPRequestFlag::escapedPath);
  p++;

  // Version and the end of the request line: "HTTP/<digit>.<digit>" then CR
  // LF or LF. A later 1.x is answered as 1.1, the highest this server speaks.
  if (end - p < 10) {
    if (!atLimit) return HTTPParseResult::incomplete();
    bool lineEnded = std::memchr(p, cLF, size_t(end - p)) != nullptr;
    return fail(lineEnded ? HTTPParseError::headTooLarge : HTTPParseError::uriTooLong);
  }
  uint64_t version = load64(p);
  if (version == text64("HTTP/1.1")) {
    head.httpMinor = 1;
  } else if (version == text64("HTTP/1.0")) {
    head.httpMinor = 0;
  } else {
    if (load32(p) != text32("HTTP") || p[4] != cSlash || !isDigit(p[5]) || p[6] != '.' || !isDigit(p[7]))
      return fail(HTTPParseError::badRequestLine);
    if (p[5] != '1') return fail(HTTPParseError::badVersion);
    head.httpMinor = 1;
  }
  p += 8;
  if (*p == cCR) {
    if (p[1] != cLF) return fail(HTTPParseError::badRequestLine);
    p += 2;
  } else if (*p == cLF) {
    p++;
  } else {
    return fail(HTTPParseError::badRequestLine);
  }

  // Header lines.
  int64_t headerCount = 0;
  int64_t contentLength = -1;
  bool hasHost = false, hasTransferEncoding = false;
  bool sawClose = false, sawKeepAlive = false;
  for (;;) {
    if (p >= end) return ranOut(HTTPParseError::headTooLarge);
    uint8_t first = *p;
    if (first == cCR) {
      if (p + 1 == end) return ranOut(HTTPParseError::headTooLarge);
      if (p[1] != cLF) return fail(HTTPParseError::badHeader);
      p += 2;
      break;
    }
    if (first == cLF) {
      p++;
      break;
    }

    // Name, hashed as it is scanned. A leading space or tab (a folded
    // continuation line) fails here as an empty name.
    const uint8_t* nameStart = p;
    uint32_t hash = fnvOffsetBasis;
    for (;;) {
      if (end - p >= 4) {
        // Four bytes per end check: names are short but many.
        uint8_t l0 = tokenLowerTable[p[0]];
        if (l0 == 0) break;
        hash = (hash ^ l0) * fnvPrime;
        uint8_t l1 = tokenLowerTable[p[1]];
        if (l1 == 0) {
          p += 1;
          break;
        }
        hash = (hash ^ l1) * fnvPrime;
        uint8_t l2 = tokenLowerTable[p[2]];
        if (l2 == 0) {
          p += 2;
          break;
        }
        hash = (hash ^ l2) * fnvPrime;
        uint8_t l3 = tokenLowerTable[p[3]];
        if (l3 == 0) {
          p += 3;
          break;
        }
        hash = (hash ^ l3) * fnvPrime;
        p += 4;
        continue;
      }
      if (p == end) return ranOut(HTTPParseError::headTooLarge);
      uint8_t lower = tokenLowerTable[*p];
      if (lower == 0) break;
      hash = (hash ^ lower) * fnvPrime;
      p++;
    }
    if (p == nameStart || *p != cColon) return fail(HTTPParseError::badHeader);
    const uint8_t* nameEnd = p;
    p++;

    // Value, without surrounding spaces and tabs.
    while (p < end && isSpaceOrTab(*p)) p++;
    const uint8_t* valueStart = p;
    p = scanFieldValue(p, end);
    if (p == end) return ranOut(HTTPParseError::headTooLarge);
    const uint8_t* valueEnd = p;
    while (valueEnd > valueStart && isSpaceOrTab(valueEnd[-1])) valueEnd--;
    if (*p == cCR) {
      if (p + 1 == end) return ranOut(HTTPParseError::headTooLarge);
      if (p[1] != cLF) return fail(HTTPParseError::badHeader);
      p += 2;
    } else if (*p == cLF) {
      p++;
    } else {
      return fail(HTTPParseError::badHeader);
    }

    if (headerCount >= maxHeaders) return fail(HTTPParseError::tooManyHeaders);
    HTTPHeaderRef& entry = headers[headerCount++];
    entry.name = slice(base, nameStart, nameEnd);
    entry.value = slice(base, valueStart, valueEnd);
    entry.nameHash = hash;

    // The names that decide framing and connection handling.
    ByteSpan value(valueStart, valueEnd - valueStart);
    switch (nameEnd - nameStart) {
      case 4:
        if (hash == hostHash && nameIs(nameStart, "host")) {
          if (hasHost) return fail(HTTPParseError::duplicateHost);
          if (!isValidHostValue(value)) return fail(HTTPParseError::badHeader);
          hasHost = true;
        }
        break;
      case 6:
        if (hash == expectHash && nameIs(nameStart, "expect") && value.count >= 12 &&
            containsTokenLowercased(value, "100-continue"))
          head.flags.insert(HTTPRequestFlag::expectContinue);
        break;
      case 7:
        if (hash == upgradeHash && nameIs(nameStart, "upgrade")) head.flags.insert(HTTPRequestFlag::upgrade);
        break;
      case 10:
        if (hash == connectionHash && nameIs(nameStart, "connection")) {
          // The common single-token values first; the list search otherwise.
          if (value.count == 10 && nameIs(value.base, "keep-alive"))
            sawKeepAlive = true;
          else if (value.count == 5 && nameIs(value.base, "close"))
            sawClose = true;
          else if (containsTokenLowercased(value, "close"))
            sawClose = true;
          else if (containsTokenLowercased(value, "keep-alive"))
            sawKeepAlive = true;
        }
        break;
      case 14:
        if (hash == contentLengthHash && nameIs(nameStart, "content-length")) {
          int64_t length = parseDecimal(value);
          if (length < 0) return fail(HTTPParseError::badHeader);
          if (contentLength >= 0 && contentLength != length) return fail(HTTPParseError::conflictingFraming);
          contentLength = length;
        }
        break;
      case 17:
        if (hash == transferEncodingHash && nameIs(nameStart, "transfer-encoding")) {
          if (hasTransferEncoding) return fail(HTTPParseError::conflictingFraming);
          hasTransferEncoding = true;
          if (auto error = checkTransferEncoding(value.base, value.count)) return fail(*error);
        }
        break;
      default: break;
    }
  }

  if (hasTransferEncoding && contentLength >= 0) return fail(HTTPParseError::conflictingFraming);
  if (head.httpMinor == 1 && !hasHost) return fail(HTTPParseError::badRequestLine);

  if (hasHost) head.flags.insert(HTTPRequestFlag::hasHost);
  if (hasTransferEncoding) {
    head.flags.insert(HTTPRequestFlag::chunked);
    head.contentLength = -1;
  } else if (contentLength >= 0) {
    head.flags.insert(HTTPRequestFlag::hasContentLength);
    head.contentLength = contentLength;
  } else {
    head.contentLength = 0;
  }
  bool keepAlive = head.httpMinor == 1;
  if (sawClose)
    keepAlive = false;
  else if (sawKeepAlive)
    keepAlive = true;
  if (head.httpMinor == 0) {
    // A 1.0 message with Transfer-Encoding may have been framed differently by
    // something on the way, so the connection is not reused after it. 1.0
    // clients never wait for 100 Continue.
    if (hasTransferEncoding) keepAlive = false;
    head.flags.remove(HTTPRequestFlag::expectContinue);
  }
  if (keepAlive) head.flags.insert(HTTPRequestFlag::keepAlive);
  head.headerCount = headerCount;
  head.headEnd = p - base;
  return HTTPParseResult::complete();
}

const HTTPHeaderRef* findHeader(const HTTPHeaderRef* headers, int64_t count, const uint8_t* base,
                                std::string_view lowerName) {
  uint32_t hash = headerNameHash(lowerName);
  for (int64_t i = 0; i < count; i++) {
    const HTTPHeaderRef& h = headers[i];
    if (h.nameHash == hash && equalsLowercased(h.name.span(base), lowerName)) return &h;
  }
  return nullptr;
}

}  // namespace at
