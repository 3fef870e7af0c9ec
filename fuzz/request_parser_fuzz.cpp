// Feeds arbitrary bytes to the request head parser and checks what must hold
// for any input: slices stay inside the head, a complete head parses the same
// from its own bytes, shorter prefixes are incomplete or already final, and
// the outcome past the size limit does not depend on how much is buffered.
// The host syntax check is fed the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "http/host_syntax.h"
#include "http/http_chars.h"
#include "http/request_parser.h"

using namespace at;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outcome {
  HTTPParseResult result;
  HTTPRequestHead head;
  std::vector<HTTPHeaderRef> headers;
};

Outcome run(const uint8_t* bytes, int64_t count, int64_t maxHeadSize, int64_t maxHeaders) {
  Outcome o;
  // Exactly maxHeaders entries, so a write past them is caught.
  o.headers.resize(size_t(maxHeaders));
  o.result = HTTPParser::parse(bytes, count, maxHeadSize, maxHeaders, o.headers.data(), o.head);
  return o;
}

bool inside(HTTPSlice s, int64_t end) { return int64_t(s.offset) + int64_t(s.length) <= end; }

bool sameSlice(HTTPSlice a, HTTPSlice b) { return a.offset == b.offset && a.length == b.length; }

bool sameHead(const Outcome& a, const Outcome& b) {
  const HTTPRequestHead &x = a.head, &y = b.head;
  if (x.method != y.method || !sameSlice(x.methodSlice, y.methodSlice) || !sameSlice(x.target, y.target) ||
      !sameSlice(x.authority, y.authority) || !sameSlice(x.path, y.path) || !sameSlice(x.query, y.query) || x.httpMinor != y.httpMinor ||
      x.headerCount != y.headerCount || x.contentLength != y.contentLength || x.flags.rawValue != y.flags.rawValue ||
      x.headEnd != y.headEnd)
    return false;
  for (int64_t i = 0; i < x.headerCount; i++) {
    const HTTPHeaderRef &p = a.headers[size_t(i)], &q = b.headers[size_t(i)];
    if (!sameSlice(p.name, q.name) || !sameSlice(p.value, q.value) || p.nameHash != q.nameHash) return false;
  }
  return true;
}

void checkCompleteHead(const uint8_t* bytes, const Outcome& o, int64_t count, int64_t maxHeadSize, int64_t maxHeaders) {
  const HTTPRequestHead& h = o.head;
  check(h.headEnd > 0 && h.headEnd <= count && h.headEnd <= maxHeadSize);
  check(h.headerCount >= 0 && h.headerCount <= maxHeaders);
  check(h.httpMajor == 1 && (h.httpMinor == 0 || h.httpMinor == 1));
  for (HTTPSlice s : {h.methodSlice, h.target, h.authority, h.path, h.query}) check(inside(s, h.headEnd));
  check(!h.methodSlice.isEmpty() && !h.target.isEmpty());
  for (uint32_t i = 0; i < h.methodSlice.length; i++) check(isTokenChar(bytes[h.methodSlice.offset + i]));
  for (uint32_t i = 0; i < h.target.length; i++) check(isTargetChar(bytes[h.target.offset + i]));
  check(HTTPParser::classifyMethod(bytes + h.methodSlice.offset, h.methodSlice.length) == h.method);
  // The version is HTTP/1.<digit>; any minor above 0 is served as 1.
  const uint8_t* version = bytes + h.target.offset + h.target.length + 1;
  check(std::memcmp(version, "HTTP/1.", 7) == 0 && version[7] >= '0' && version[7] <= '9');
  check(h.httpMinor == (version[7] == '0' ? 0 : 1));
  // An absolute-form target: "scheme://", a valid non-empty host, then the
  // path part. Otherwise the path part is the whole target.
  const uint8_t* target = bytes + h.target.offset;
  const uint8_t* targetEnd = target + h.target.length;
  const uint8_t* pathPart = target;
  if (!h.authority.isEmpty()) {
    check(h.authority.offset >= h.target.offset + 4);
    check(std::memcmp(bytes + h.authority.offset - 3, "://", 3) == 0);
    check(isValidHostValue(h.authority.span(bytes)) && bytes[h.authority.offset] != ':');
    pathPart = bytes + h.authority.offset + h.authority.length;
    check(pathPart == targetEnd || *pathPart == '/' || *pathPart == '?');
  } else {
    check(h.path.offset == h.target.offset);
  }
  // path and query partition the path part around its first "?"; an empty
  // path of an absolute-form target reads as the "/" ending its "://".
  const void* question = std::memchr(pathPart, '?', size_t(targetEnd - pathPart));
  const uint8_t* pathEnd = question ? static_cast<const uint8_t*>(question) : targetEnd;
  if (pathEnd == pathPart && !h.authority.isEmpty()) {
    check(h.path.length == 1 && h.path.offset == h.authority.offset - 1);
  } else {
    check(bytes + h.path.offset == pathPart && bytes + h.path.offset + h.path.length == pathEnd);
  }
  if (question) {
    check(h.query.offset == uint32_t(pathEnd + 1 - bytes));
    check(h.query.offset + h.query.length == h.target.offset + h.target.length);
  } else {
    check(h.query.isEmpty() && h.query.offset == h.target.offset + h.target.length);
  }
  check(h.flags.contains(HTTPRequestFlag::escapedPath) ==
        (std::memchr(pathPart, '%', size_t(pathEnd - pathPart)) != nullptr));
  // framing facts agree with each other
  bool chunked = h.flags.contains(HTTPRequestFlag::chunked);
  bool hasLength = h.flags.contains(HTTPRequestFlag::hasContentLength);
  check(!(chunked && hasLength));
  if (chunked) check(h.contentLength == -1);
  if (!chunked) check(h.contentLength >= 0);
  if (!chunked && !hasLength) check(h.contentLength == 0);
  if (h.httpMinor == 1) check(h.flags.contains(HTTPRequestFlag::hasHost));
  if (h.httpMinor == 0) check(!h.flags.contains(HTTPRequestFlag::expectContinue));
  if (h.httpMinor == 0 && chunked) check(!h.isKeepAlive());
  for (int64_t i = 0; i < h.headerCount; i++) {
    const HTTPHeaderRef& e = o.headers[size_t(i)];
    check(inside(e.name, h.headEnd) && inside(e.value, h.headEnd) && !e.name.isEmpty());
    check(e.value.offset > e.name.offset + e.name.length);
    for (uint32_t k = 0; k < e.name.length; k++) check(isTokenChar(bytes[e.name.offset + k]));
    check(bytes[e.name.offset + e.name.length] == ':');
    for (uint32_t k = 0; k < e.value.length; k++) check(isFieldValueChar(bytes[e.value.offset + k]));
    if (e.value.length > 0) {
      uint8_t first = bytes[e.value.offset], last = bytes[e.value.offset + e.value.length - 1];
      check(first != ' ' && first != '\t' && last != ' ' && last != '\t');
    }
    check(e.nameHash == headerNameHash(e.name.span(bytes)));
    if (equalsLowercased(e.name.span(bytes), "host")) check(isValidHostValue(e.value.span(bytes)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Two leading bytes choose the limits so that both are reached often.
  const int64_t maxHeaders = 1 + data[0] % 16;
  const int64_t maxHeadSize = 8 + int64_t(data[1]) * 8;
  // The rest is copied to a buffer of its exact size, so reading past it is caught.
  const int64_t count = int64_t(size) - 2;
  std::vector<uint8_t> buffer(data + 2, data + size);
  const uint8_t* bytes = buffer.data();

  Outcome whole = run(bytes, count, maxHeadSize, maxHeaders);
  if (whole.result.isComplete()) {
    checkCompleteHead(bytes, whole, count, maxHeadSize, maxHeaders);
    // The head alone parses to the same head.
    Outcome exact = run(bytes, whole.head.headEnd, maxHeadSize, maxHeaders);
    check(exact.result.isComplete() && sameHead(whole, exact));
  }
  if (count >= maxHeadSize) {
    // Past the limit nothing is incomplete and the amount buffered is irrelevant.
    check(!whole.result.isIncomplete());
    Outcome atLimit = run(bytes, maxHeadSize, maxHeadSize, maxHeaders);
    check(atLimit.result == whole.result);
    if (whole.result.isFailure() &&
        (whole.result.error == HTTPParseError::uriTooLong || whole.result.error == HTTPParseError::headTooLarge))
      check(HTTPParser::oversizeError(bytes, count, maxHeadSize) == whole.result.error);
  }
  // Prefixes: incomplete, or already the final outcome; a complete head is
  // never complete early.
  const int64_t splits = count < 24 ? count : 24;
  for (int64_t i = 0; i < splits; i++) {
    int64_t k = splits == count ? i : (count * i) / splits;
    Outcome prefix = run(bytes, k, maxHeadSize, maxHeaders);
    if (!prefix.result.isIncomplete()) check(prefix.result == whole.result);
    if (whole.result.isComplete()) {
      if (k < whole.head.headEnd) check(prefix.result.isIncomplete());
      else check(prefix.result.isComplete() && sameHead(prefix, whole));
    }
  }
  // Method, Transfer-Encoding and host helpers accept any bytes.
  HTTPParser::classifyMethod(bytes, count);
  HTTPParser::checkTransferEncoding(bytes, count);
  if (isValidHostValue(ByteSpan(bytes, count))) {
    for (int64_t i = 0; i < count; i++)
      check(bytes[i] > ' ' && bytes[i] < 0x7F && bytes[i] != '/' && bytes[i] != '?' && bytes[i] != '#' &&
            bytes[i] != '@');
  }
  return 0;
}
