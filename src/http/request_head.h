#pragma once
// The parsed form of an HTTP/1.x request head: offsets into the caller's
// buffer, never copies.
#include <cstdint>
#include <string_view>

#include "core/byte_span.h"

namespace at {

// A run of bytes in the head buffer, relative to the buffer's start.
struct HTTPSlice {
  uint32_t offset = 0;  // first byte, counted from the buffer's start
  uint32_t length = 0;  // number of bytes

  bool isEmpty() const { return length == 0; }
  int64_t count() const { return int64_t(length); }
  ByteSpan span(const uint8_t* base) const { return ByteSpan(base + offset, int64_t(length)); }
  std::string_view view(const uint8_t* base) const {
    return std::string_view(reinterpret_cast<const char*>(base) + offset, length);
  }
};

inline constexpr uint32_t fnvOffsetBasis = 2166136261u;
inline constexpr uint32_t fnvPrime = 16777619u;

// 32-bit FNV-1a over the bytes folded to ASCII lower case: the `nameHash` of a
// header with this name. Usable at compile time for the names code looks up.
constexpr uint32_t headerNameHash(std::string_view name) {
  uint32_t h = fnvOffsetBasis;
  for (char c : name) {
    uint8_t b = uint8_t(c);
    if (b >= 'A' && b <= 'Z') b |= 0x20;
    h = (h ^ b) * fnvPrime;
  }
  return h;
}
inline uint32_t headerNameHash(ByteSpan name) { return headerNameHash(name.view()); }

// One header line of a parsed head.
struct HTTPHeaderRef {
  HTTPSlice name;         // the field name exactly as received
  HTTPSlice value;        // the value without leading and trailing spaces and tabs
  uint32_t nameHash = 0;  // headerNameHash of the name
};

enum class HTTPMethod : uint8_t {
  get = 0,
  head = 1,
  post = 2,
  put = 3,
  delete_ = 4,  // DELETE; the underscore only avoids the keyword
  patch = 5,
  options = 6,
  connect = 7,
  trace = 8,
  other = 9,
};

inline bool hasNoResponseBody(HTTPMethod m) { return m == HTTPMethod::head; }

enum class HTTPRequestFlag : uint16_t {
  keepAlive = 0x01,         // the connection may stay open after this request
  chunked = 0x02,           // the body is sent with Transfer-Encoding: chunked
  expectContinue = 0x04,    // an HTTP/1.1 client waits for 100 Continue
  hasHost = 0x08,           // a Host header was present
  upgrade = 0x10,           // an Upgrade header was present (any value)
  hasContentLength = 0x20,  // a valid Content-Length was present
  escapedPath = 0x40,       // the path part of the target contains a "%"
};

struct HTTPRequestFlags {
  uint16_t rawValue = 0;  // the HTTPRequestFlag bits that are set

  bool contains(HTTPRequestFlag f) const { return (rawValue & uint16_t(f)) != 0; }
  void insert(HTTPRequestFlag f) { rawValue = uint16_t(rawValue | uint16_t(f)); }
  void remove(HTTPRequestFlag f) { rawValue = uint16_t(rawValue & ~uint16_t(f)); }
};

// Why a head (or a chunked body) was refused. The raw value names the case in
// logs and metrics; httpStatus gives the status to answer with.
enum class HTTPParseError : uint16_t {
  badRequestLine = 400,
  badHeader = 4001,
  badVersion = 505,
  uriTooLong = 414,
  headTooLarge = 431,
  tooManyHeaders = 4310,
  conflictingFraming = 4002,
  unsupportedTransferEncoding = 501,
  badChunk = 4003,
  duplicateHost = 4004,
};

inline uint16_t rawValue(HTTPParseError e) { return uint16_t(e); }

inline int httpStatus(HTTPParseError e) {
  switch (e) {
    case HTTPParseError::badVersion: return 505;
    case HTTPParseError::uriTooLong: return 414;
    case HTTPParseError::headTooLarge:
    case HTTPParseError::tooManyHeaders: return 431;
    case HTTPParseError::unsupportedTransferEncoding: return 501;
    case HTTPParseError::badRequestLine:
    case HTTPParseError::badHeader:
    case HTTPParseError::conflictingFraming:
    case HTTPParseError::badChunk:
    case HTTPParseError::duplicateHost: return 400;
  }
  return 400;
}

struct HTTPParseResult {
  enum class Kind : uint8_t { complete, incomplete, failure };
  Kind kind = Kind::incomplete;                          // which outcome
  HTTPParseError error = HTTPParseError::badRequestLine;  // meaningful for failure only

  static constexpr HTTPParseResult complete() { return {Kind::complete, HTTPParseError::badRequestLine}; }
  static constexpr HTTPParseResult incomplete() { return {Kind::incomplete, HTTPParseError::badRequestLine}; }
  static constexpr HTTPParseResult failure(HTTPParseError e) { return {Kind::failure, e}; }
  bool isComplete() const { return kind == Kind::complete; }
  bool isIncomplete() const { return kind == Kind::incomplete; }
  bool isFailure() const { return kind == Kind::failure; }
  bool operator==(const HTTPParseResult& o) const {
    return kind == o.kind && (kind != Kind::failure || error == o.error);
  }
};

struct HTTPRequestHead {
  HTTPMethod method = HTTPMethod::other;  // classified method
  HTTPSlice methodSlice;                  // the method token as received
  HTTPSlice target;                       // the whole request target
  HTTPSlice authority;                    // host[:port] of an absolute-form target; empty for other forms
  HTTPSlice path;                         // the target's path part, up to the first "?"
  HTTPSlice query;                        // after the first "?"; empty at the target's end when none
  uint8_t httpMinor = 1;                  // 0 or 1; a 1.x request above 1.1 is served as 1
  uint8_t httpMajor = 1;                  // always 1
  int64_t headerCount = 0;                // entries filled in the headers array
  int64_t contentLength = -1;             // declared body length; -1 when chunked, 0 without a body
  HTTPRequestFlags flags;                 // framing and connection facts found while parsing
  int64_t headEnd = 0;                    // offset just past the blank line that ends the head

  void reset() { *this = HTTPRequestHead(); }
  bool isKeepAlive() const { return flags.contains(HTTPRequestFlag::keepAlive); }
  bool isChunked() const { return flags.contains(HTTPRequestFlag::chunked); }
  bool hasBody() const { return isChunked() || contentLength >= 1; }
};

// The first header whose name equals `lowerName` (given in lower case), or null.
const HTTPHeaderRef* findHeader(const HTTPHeaderRef* headers, int64_t count, const uint8_t* base,
                                std::string_view lowerName);

}  // namespace at
