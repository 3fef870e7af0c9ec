/*
 * Tests HTTPParser::parse, which reads a request head from a byte count within limits on head size
 * and header count. It returns complete, incomplete or a failure carrying an HTTPParseError,
 * filling an HTTPRequestHead and a caller-provided array of HTTPHeaderRef. parse wraps each call
 * with owned bytes, and show and describe turn results and heads into text so that whole values
 * compare. A table of rows fixes the result of each whole request. Further tests check that
 * prefixes never give a different final answer, and cover how targets and headers are split, body
 * framing, keep-alive and Expect, the size-limit errors and the status of each error.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace at {
namespace {

using R = HTTPParseResult;
using E = HTTPParseError;

// Owns the request bytes, because every HTTPSlice in the head and the headers is an offset and
// length into them, read through base.
struct Parsed {
  std::string bytes;
  HTTPParseResult result;
  HTTPRequestHead head;
  std::vector<HTTPHeaderRef> headers;

  const uint8_t* base() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  std::string text(HTTPSlice s) const { return std::string(s.view(base())); }
  // name and value index the headers array directly, so i must be below headerCount.
  std::string name(int i) const { return text(headers[size_t(i)].name); }
  std::string value(int i) const { return text(headers[size_t(i)].value); }
};

// count lets a test parse only the first count bytes of the same string, and -1 means all of them.
// The header array gets maxHeaders slots, at least one, so data() is never taken from an empty
// vector.
Parsed parse(std::string bytes, int64_t count = -1, int64_t maxHeadSize = 32768, int64_t maxHeaders = 100) {
  Parsed p;
  p.bytes = std::move(bytes);
  if (count < 0) count = int64_t(p.bytes.size());
  p.headers.resize(size_t(maxHeaders > 0 ? maxHeaders : 1));
  p.result = HTTPParser::parse(p.base(), count, maxHeadSize, maxHeaders, p.headers.data(), p.head);
  return p;
}

// Results become text so that a mismatch prints readably; a failure includes the raw error value,
// so two failures match only with the same error.
std::string show(const HTTPParseResult& r) {
  switch (r.kind) {
    case R::Kind::complete: return "complete";
    case R::Kind::incomplete: return "incomplete";
    case R::Kind::failure: return "failure " + std::to_string(rawValue(r.error));
  }
  return "?";
}

// Every field of a head as text, to compare heads as a whole.
std::string describe(const HTTPRequestHead& h) {
  // Each slice prints as offset+length, so equal text means equal positions, not just equal bytes.
  auto sl = [](HTTPSlice s) { return std::to_string(s.offset) + "+" + std::to_string(s.length) + " "; };
  return std::to_string(int(h.method)) + " " + sl(h.methodSlice) + sl(h.target) + sl(h.authority) + sl(h.path) +
         sl(h.query) +
         std::to_string(h.httpMajor) + "." + std::to_string(h.httpMinor) + " " + std::to_string(h.headerCount) + " " +
         std::to_string(h.contentLength) + " " + std::to_string(h.flags.rawValue) + " " + std::to_string(h.headEnd);
}

// Host plus n - 1 X-H lines, which is n headers in all.
std::string manyHeaders(int n) {
  std::string s = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 1; i < n; i++) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

struct Row {
  const char* what;
  std::string request;
  HTTPParseResult expected;
};

// Each row is a whole request (with the limits 32768 bytes and 100 headers)
// and the one result it must give.
std::vector<Row> rows() {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
  // Builds a complete HTTP/1.1 request in which only the Host value varies.
  auto host = [](std::string value) { return "GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n"; };
  // Among the rows: a bare LF ends a line anywhere, but a bare CR never does. Host is required
  // from 1.1 up, is checked for syntax on 1.0 too, and must be unique in any letter case.
  // Content-Length is one to 19 plain digits within the int64_t range. Transfer-Encoding is
  // accepted only as chunked alone, may not appear twice and may not appear together with
  // Content-Length. A prefix that has not yet shown its fault is incomplete.
  return {
      {"minimal", get + "\r\n", R::complete()},
      {"bare LF everywhere", "GET / HTTP/1.1\nHost: a\n\n", R::complete()},
      {"bare LF mixed with CR LF", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\n", R::complete()},
      {"leading empty lines", "\r\n\r\n" + get + "\r\n", R::complete()},
      {"leading bare LFs", "\n\n" + get + "\r\n", R::complete()},
      {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", R::complete()},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", R::complete()},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\nX: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"duplicate Host", get + "Host: b\r\n\r\n", R::failure(E::duplicateHost)},
      {"duplicate Host in other case", get + "HOST: a\r\n\r\n", R::failure(E::duplicateHost)},
      {"Host with empty value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", R::complete()},
      // Host values: uri-host with an optional port
      {"Host name and port", host("www.example.com:8080"), R::complete()},
      {"Host IPv4 address", host("127.0.0.1"), R::complete()},
      {"Host IPv6 literal and port", host("[::1]:8080"), R::complete()},
      {"Host with escapes and sub-delims", host("a%41b!$&'()*+,;=_~"), R::complete()},
      {"Host with an empty port", host("a:"), R::complete()},
      {"Host with a space", host("a b"), R::failure(E::badHeader)},
      {"Host with a slash", host("a/b"), R::failure(E::badHeader)},
      {"Host with a question mark", host("a?b"), R::failure(E::badHeader)},
      {"Host with a hash", host("a#b"), R::failure(E::badHeader)},
      {"Host with user info", host("u@a"), R::failure(E::badHeader)},
      {"Host with a high byte", host("caf\xc3\xa9"), R::failure(E::badHeader)},
      {"Host with a tab inside", host("a\tb"), R::failure(E::badHeader)},
      {"Host port not digits", host("a:8x"), R::failure(E::badHeader)},
      {"Host with two colons", host("a:1:2"), R::failure(E::badHeader)},
      {"Host broken escape", host("a%4"), R::failure(E::badHeader)},
      {"Host unclosed literal", host("[::1"), R::failure(E::badHeader)},
      {"Host empty literal", host("[]"), R::failure(E::badHeader)},
      {"Host bytes after a literal", host("[::1]x"), R::failure(E::badHeader)},
      {"Host invalid on HTTP/1.0 too", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", R::failure(E::badHeader)},
      // framing and smuggling patterns
      {"CL and TE", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", R::failure(E::conflictingFraming)},
      {"TE and CL", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", R::failure(E::conflictingFraming)},
      {"two different CLs", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", R::failure(E::conflictingFraming)},
      {"same CL twice", post + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n", R::complete()},
      {"CL +5", post + "Content-Length: +5\r\n\r\n", R::failure(E::badHeader)},
      {"CL -5", post + "Content-Length: -5\r\n\r\n", R::failure(E::badHeader)},
      {"CL empty", post + "Content-Length: \r\n\r\n", R::failure(E::badHeader)},
      {"CL 20 digits", post + "Content-Length: 00000000000000000005\r\n\r\n", R::failure(E::badHeader)},
      {"CL 19 digits at the maximum", post + "Content-Length: 9223372036854775807\r\n\r\n", R::complete()},
      {"CL 19 digits over the maximum", post + "Content-Length: 9223372036854775808\r\n\r\n", R::failure(E::badHeader)},
      {"CL list", post + "Content-Length: 5, 5\r\n\r\n", R::failure(E::badHeader)},
      {"CL hex", post + "Content-Length: 0x5\r\n\r\n", R::failure(E::badHeader)},
      {"CL with padding", post + "Content-Length: \t5 \t\r\n\r\n", R::complete()},
      {"TE chunked", post + "Transfer-Encoding: chunked\r\n\r\n", R::complete()},
      {"TE Chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n", R::complete()},
      {"TE gzip", post + "Transfer-Encoding: gzip\r\n\r\n", R::failure(E::conflictingFraming)},
      {"TE gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", R::failure(E::unsupportedTransferEncoding)},
      {"TE chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", R::failure(E::conflictingFraming)},
      {"TE chunked with parameters", post + "Transfer-Encoding: chunked;x=1\r\n\r\n", R::failure(E::conflictingFraming)},
      {"TE empty", post + "Transfer-Encoding: \r\n\r\n", R::failure(E::conflictingFraming)},
      {"TE only commas", post + "Transfer-Encoding: , ,\r\n\r\n", R::failure(E::conflictingFraming)},
      {"TE empty elements around chunked", post + "Transfer-Encoding: , chunked ,\r\n\r\n", R::complete()},
      {"TE xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", R::failure(E::conflictingFraming)},
      {"two TE headers", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", R::failure(E::conflictingFraming)},
      {"TE on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", R::complete()},
      // header syntax
      {"obs-fold with spaces", get + "X: a\r\n  b\r\n\r\n", R::failure(E::badHeader)},
      {"obs-fold with a tab", get + "X: a\r\n\tb\r\n\r\n", R::failure(E::badHeader)},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", R::failure(E::badHeader)},
      {"empty name", get + ": a\r\n\r\n", R::failure(E::badHeader)},
      {"no colon", get + "X a\r\n\r\n", R::failure(E::badHeader)},
      {"separator in name", get + "X(y): a\r\n\r\n", R::failure(E::badHeader)},
      {"byte 0x80 in name", get + "X\x80: a\r\n\r\n", R::failure(E::badHeader)},
      {"control byte in value", get + "X: a\x01" "b\r\n\r\n", R::failure(E::badHeader)},
      {"NUL in value", get + std::string("X: a\0b\r\n\r\n", 10), R::failure(E::badHeader)},
      {"DEL in value", get + "X: a\x7f" "b\r\n\r\n", R::failure(E::badHeader)},
      {"tab and high bytes in value", get + "X: a\tb\xff\x80\r\n\r\n", R::complete()},
      {"empty value", get + "X:\r\n\r\n", R::complete()},
      {"bare CR inside a value", get + "X: a\rb\r\n\r\n", R::failure(E::badHeader)},
      {"bare CR ending a header", get + "X: a\rY: b\r\n\r\n", R::failure(E::badHeader)},
      {"bare CR as the blank line", get + "\rX\r\n\r\n", R::failure(E::badHeader)},
      {"100 headers", manyHeaders(100), R::complete()},
      {"101 headers", manyHeaders(101), R::failure(E::tooManyHeaders)},
      // request line
      {"bare CR ending the request line", "GET / HTTP/1.1\rHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"two spaces before the target", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"two spaces before the version", "GET /  HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"space inside the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"separator in method", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"no version", "GET /\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"tab after target", "GET /a\tHTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"high bytes in target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", R::complete()},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", R::failure(E::badVersion)},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", R::failure(E::badVersion)},
      {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: a\r\n\r\n", R::failure(E::badVersion)},
      {"HTTP/1.2 is served", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", R::complete()},
      {"HTTP/1.9 needs Host as 1.1 does", "GET / HTTP/1.9\r\n\r\n", R::failure(E::badRequestLine)},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"misspelt version", "GET / HTTX/1.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"letter for a digit", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"two-digit major", "GET / HTTP/11.1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      {"no dot", "GET / HTTP/1,1\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      // absolute-form targets
      {"absolute-form", "GET http://h:8/p?q HTTP/1.1\r\nHost: a\r\n\r\n", R::complete()},
      {"absolute-form without path", "GET https://h HTTP/1.1\r\nHost: h\r\n\r\n", R::complete()},
      {"absolute-form with user info", "GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", R::failure(E::badRequestLine)},
      {"absolute-form without host", "GET http:///p HTTP/1.1\r\nHost: h\r\n\r\n", R::failure(E::badRequestLine)},
      {"absolute-form with only a port", "GET http://:80/ HTTP/1.1\r\nHost: h\r\n\r\n", R::failure(E::badRequestLine)},
      {"absolute-form bad port", "GET http://h:x/ HTTP/1.1\r\nHost: h\r\n\r\n", R::failure(E::badRequestLine)},
      {"absolute-form still needs Host", "GET http://h/ HTTP/1.1\r\n\r\n", R::failure(E::badRequestLine)},
      {"junk after version", "GET / HTTP/1.11\r\nHost: a\r\n\r\n", R::failure(E::badRequestLine)},
      // not enough bytes yet
      {"nothing", "", R::incomplete()},
      {"only empty lines", "\r\n\r\n", R::incomplete()},
      {"partial method", "GE", R::incomplete()},
      {"partial version", "GET / HTTP/1.", R::incomplete()},
      {"no blank line", get, R::incomplete()},
      {"CR at the end", get + "\r", R::incomplete()},
  };
}

// Each row is parsed whole, and its result text must match exactly, error included.
TEST(RequestParser, EachRowGivesItsResult) {
  for (const Row& row : rows()) {
    Parsed p = parse(row.request);
    EXPECT_EQ(show(p.result), show(row.expected)) << row.what;
  }
}

// A prefix of a request either needs more bytes or already gives the final
// result; a final result never changes as more bytes arrive.
TEST(RequestParser, PrefixesGiveIncompleteOrTheFinalResult) {
  for (const Row& row : rows()) {
    // k runs over every proper prefix, from empty up to one byte short.
    for (size_t k = 0; k < row.request.size(); k++) {
      Parsed p = parse(row.request, int64_t(k));
      if (!p.result.isIncomplete()) {
        EXPECT_EQ(show(p.result), show(row.expected)) << row.what << " at " << k;
      }
      // A complete row's head ends only with its final line ending, so no proper prefix may
      // already be complete.
      if (row.expected.isComplete()) {
        EXPECT_TRUE(p.result.isIncomplete()) << row.what << " at " << k;
      }
    }
  }
}

TEST(RequestParser, EverySplitOfAValidRequestIsIncompleteThenTheSameHead) {
  const std::string requests[] = {
      "POST /upload/x?y=1&z=%20 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 12\r\n"
      "Connection: keep-alive\r\nExpect: 100-continue\r\nX-Empty:\r\n\r\n",
      "\r\nPUT /a HTTP/1.0\nTransfer-Encoding: chunked\nUpgrade: websocket\n\n",
      "OPTIONS http://example.com:8080?x HTTP/1.2\r\nHost: [::1]:80\r\n\r\n",
  };
  for (const std::string& request : requests) {
    // Bytes after the head must not change the result, and headEnd stops at the head, so those
    // bytes are left for the next request.
    Parsed whole = parse(request + "pipelined bytes");
    ASSERT_TRUE(whole.result.isComplete());
    EXPECT_EQ(whole.head.headEnd, int64_t(request.size()));
    // Every shorter count is still incomplete, since the head ends only with its last byte.
    for (size_t k = 0; k < request.size(); k++) EXPECT_TRUE(parse(request, int64_t(k)).result.isIncomplete()) << k;
    Parsed exact = parse(request);
    ASSERT_TRUE(exact.result.isComplete());
    // Parsing exactly the head must give the same slices, numbers and flags as parsing it with the
    // trailing bytes.
    EXPECT_EQ(describe(exact.head), describe(whole.head));
    for (int64_t i = 0; i < exact.head.headerCount; i++) {
      // The header slices must match as well.
      EXPECT_EQ(exact.name(int(i)), whole.name(int(i)));
      EXPECT_EQ(exact.value(int(i)), whole.value(int(i)));
    }
  }
}

TEST(RequestParser, FillsTheHeadAndTheHeaders) {
  // The leading CR LF is skipped, spaces and tabs around a value are trimmed, and the trailing
  // BODY is left outside the head, so headEnd is four bytes short of the whole.
  Parsed p = parse(
      "\r\nPOST /a/b%2Fc?x=1?y HTTP/1.1\r\nHost: example.com\r\nX-Pad: \t  spaced out \t\r\n"
      "content-LENGTH: 42\r\nX-Empty:\r\n\r\nBODY");
  ASSERT_TRUE(p.result.isComplete());
  EXPECT_EQ(p.head.method, HTTPMethod::post);
  EXPECT_EQ(p.text(p.head.methodSlice), "POST");
  EXPECT_EQ(p.text(p.head.target), "/a/b%2Fc?x=1?y");
  EXPECT_EQ(p.text(p.head.path), "/a/b%2Fc");
  // The query starts after the first question mark, so a second one stays inside it.
  EXPECT_EQ(p.text(p.head.query), "x=1?y");
  EXPECT_EQ(p.head.httpMajor, 1);
  EXPECT_EQ(p.head.httpMinor, 1);
  EXPECT_EQ(p.head.contentLength, 42);
  EXPECT_TRUE(p.head.hasBody());
  EXPECT_EQ(p.head.headEnd, int64_t(p.bytes.size() - 4));
  // keepAlive comes from the HTTP/1.1 default, and escapedPath comes from the %2F in the path.
  EXPECT_EQ(p.head.flags.rawValue, uint16_t(HTTPRequestFlag::keepAlive) | uint16_t(HTTPRequestFlag::hasHost) |
                                       uint16_t(HTTPRequestFlag::hasContentLength) |
                                       uint16_t(HTTPRequestFlag::escapedPath));
  // Four headers, in arrival order, with names in their original case and values without padding.
  ASSERT_EQ(p.head.headerCount, 4);
  const char* names[] = {"Host", "X-Pad", "content-LENGTH", "X-Empty"};
  const char* values[] = {"example.com", "spaced out", "42", ""};
  const char* lower[] = {"host", "x-pad", "content-length", "x-empty"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p.name(i), names[i]);
    EXPECT_EQ(p.value(i), values[i]);
    // nameHash equals the hash of the lower-case name. findHeader finds content-LENGTH when asked
    // for content-length, and returns a pointer into the array or nullptr.
    EXPECT_EQ(p.headers[size_t(i)].nameHash, headerNameHash(lower[i]));
  }
  EXPECT_EQ(findHeader(p.headers.data(), 4, p.base(), "content-length"), &p.headers[2]);
  EXPECT_EQ(findHeader(p.headers.data(), 4, p.base(), "x-missing"), nullptr);
}

TEST(RequestParser, HeaderNameHashIsFnv1aOfTheLowerCaseName) {
  EXPECT_EQ(headerNameHash(""), 2166136261u);
  EXPECT_EQ(headerNameHash("a"), 0xe40c292cu);  // published FNV-1a test vector
  EXPECT_EQ(headerNameHash("foobar"), 0xbf9cf968u);
  EXPECT_EQ(headerNameHash("FooBar"), headerNameHash("foobar"));
}

// The path and query come from the target's path part; an absolute-form
// target also names the authority, and one without a path asks for "/".
TEST(RequestParser, SplitsTheTarget) {
  struct Case {
    const char* target;
    const char* authority;
    const char* path;
    const char* query;
    bool escaped;
  } cases[] = {
      {"/plain", "", "/plain", "", false},
      {"/a?", "", "/a", "", false},
      {"/a?b?c", "", "/a", "b?c", false},
      {"/%41?x", "", "/%41", "x", true},
      {"/a?x=%41", "", "/a", "x=%41", false},
      {"/a?http://h/p", "", "/a", "http://h/p", false},
      {"*", "", "*", "", false},
      {"h:443", "", "h:443", "", false},  // authority-form stays as it is
      {"urn:a//b", "", "urn:a//b", "", false},
      {"http://h/p?q", "h", "/p", "q", false},
      {"HTTP://h:8080/a/b?x?y", "h:8080", "/a/b", "x?y", false},
      {"https://[::1]:8443/a%20b", "[::1]:8443", "/a%20b", "", true},
      {"http://h%41/p", "h%41", "/p", "", false},
      {"http://h", "h", "/", "", false},
      {"http://h?x=1", "h", "/", "x=1", false},
      {"git+ssh://h/r", "h", "/r", "", false},
  };
  // Authority-form, asterisk and other targets that are not absolute-form stay whole in path with
  // an empty authority. Only an absolute-form target with a scheme and // gives an authority, and
  // its path falls back to / when absent.
  for (const Case& c : cases) {
    Parsed p = parse(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(p.result.isComplete()) << c.target;
    EXPECT_EQ(p.text(p.head.target), c.target);
    EXPECT_EQ(p.text(p.head.authority), c.authority) << c.target;
    EXPECT_EQ(p.text(p.head.path), c.path) << c.target;
    EXPECT_EQ(p.text(p.head.query), c.query) << c.target;
    // escaped is set only by a percent sign in the path; %41 in the query or in the authority
    // leaves it unset.
    EXPECT_EQ(p.head.flags.contains(HTTPRequestFlag::escapedPath), c.escaped) << c.target;
    // An absent or empty query sits at the end of the target.
    if (*c.query == 0) {
      EXPECT_EQ(p.head.query.offset, p.head.target.offset + p.head.target.length) << c.target;
    }
  }
}

TEST(RequestParser, ServesLaterMinorVersionsAsHTTP11) {
  struct Case {
    const char* version;
    uint8_t minor;
  } cases[] = {{"HTTP/1.0", 0}, {"HTTP/1.1", 1}, {"HTTP/1.2", 1}, {"HTTP/1.9", 1}};
  // Any minor version from 1 up is reported as 1 and gets keep-alive by default; 1.0 stays 0 and
  // closes.
  for (const Case& c : cases) {
    Parsed p = parse(std::string("GET / ") + c.version + "\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(p.result.isComplete()) << c.version;
    EXPECT_EQ(p.head.httpMajor, 1) << c.version;
    EXPECT_EQ(p.head.httpMinor, c.minor) << c.version;
    EXPECT_EQ(p.head.isKeepAlive(), c.minor == 1) << c.version;
  }
}

TEST(RequestParser, ClassifiesMethodsExactly) {
  struct Case {
    const char* text;
    HTTPMethod method;
  } cases[] = {
      {"GET", HTTPMethod::get},         {"HEAD", HTTPMethod::head},       {"POST", HTTPMethod::post},
      {"PUT", HTTPMethod::put},         {"DELETE", HTTPMethod::delete_},  {"PATCH", HTTPMethod::patch},
      {"OPTIONS", HTTPMethod::options}, {"CONNECT", HTTPMethod::connect}, {"TRACE", HTTPMethod::trace},
      {"get", HTTPMethod::other},       {"GETS", HTTPMethod::other},      {"PROPFIND", HTTPMethod::other},
      {"Post", HTTPMethod::other},
  };
  // classifyMethod matches the nine names exactly and case-sensitively, so get, GETS and Post are
  // other, yet such requests still parse.
  for (const Case& c : cases) {
    EXPECT_EQ(HTTPParser::classifyMethod(reinterpret_cast<const uint8_t*>(c.text), int64_t(strlen(c.text))), c.method)
        << c.text;
    // Each method is also run through a whole request, which must give the same classification and
    // keep methodSlice's original bytes.
    Parsed p = parse(std::string(c.text) + " / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(p.result.isComplete()) << c.text;
    EXPECT_EQ(p.head.method, c.method) << c.text;
    EXPECT_EQ(p.text(p.head.methodSlice), c.text);
  }
  EXPECT_TRUE(hasNoResponseBody(HTTPMethod::head));
  EXPECT_FALSE(hasNoResponseBody(HTTPMethod::get));
}

TEST(RequestParser, DecidesKeepAliveAndExpect) {
  struct Case {
    const char* what;
    const char* request;
    bool keepAlive;
    bool expectContinue;
  } cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, false},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, false},
      {"1.1 CLOSE in capitals", "GET / HTTP/1.1\r\nHost: a\r\nConnection: CLOSE\r\n\r\n", false, false},
      {"1.1 keep-alive and close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive, Close\r\n\r\n", false, false},
      {"1.1 close then keep-alive headers",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", false, false},
      {"1.1 close as a substring", "GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n", true, false},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false, false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false},
      {"1.0 chunked with keep-alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
      {"1.1 chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", true, false},
      {"1.1 expect", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", true, true},
      {"1.1 expect in a list", "POST / HTTP/1.1\r\nHost: a\r\nexpect: foo, 100-continue;x\r\n\r\n", true, true},
      {"1.1 expect lookalike", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continued\r\n\r\n", true, false},
      {"1.0 expect is ignored", "POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false, false},
  };
  // Connection tokens match whole and in any case, and close wins over keep-alive in the same list
  // or in another header. HTTP/1.0 closes unless keep-alive is sent, and a chunked 1.0 request
  // closes even then. 100-continue counts in any case, in a list or with parameters, but not as
  // part of a longer token, and it is ignored on 1.0.
  for (const Case& c : cases) {
    Parsed p = parse(c.request);
    ASSERT_TRUE(p.result.isComplete()) << c.what;
    EXPECT_EQ(p.head.isKeepAlive(), c.keepAlive) << c.what;
    EXPECT_EQ(p.head.flags.contains(HTTPRequestFlag::expectContinue), c.expectContinue) << c.what;
  }
}

TEST(RequestParser, DescribesTheBodyFraming) {
  // Without Content-Length or Transfer-Encoding there is no body and contentLength is 0; Upgrade
  // only sets its own flag.
  Parsed none = parse("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(none.result.isComplete());
  EXPECT_EQ(none.head.contentLength, 0);
  EXPECT_FALSE(none.head.hasBody());
  EXPECT_TRUE(none.head.flags.contains(HTTPRequestFlag::upgrade));
  EXPECT_FALSE(none.head.flags.contains(HTTPRequestFlag::hasContentLength));

  // Content-Length: 0 sets hasContentLength, yet hasBody stays false, so the flag and the body are
  // separate facts.
  Parsed zero = parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(zero.result.isComplete());
  EXPECT_EQ(zero.head.contentLength, 0);
  EXPECT_FALSE(zero.head.hasBody());
  EXPECT_TRUE(zero.head.flags.contains(HTTPRequestFlag::hasContentLength));

  // Chunked framing is reported as contentLength -1 and is accepted on HTTP/1.0 too.
  Parsed chunked = parse("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(chunked.result.isComplete());
  EXPECT_EQ(chunked.head.contentLength, -1);
  EXPECT_TRUE(chunked.head.isChunked());
  EXPECT_TRUE(chunked.head.hasBody());
  EXPECT_EQ(chunked.head.httpMinor, 0);
}

TEST(RequestParser, ChecksTransferEncodingValues) {
  struct Case {
    const char* value;
    std::optional<HTTPParseError> expected;
  } cases[] = {
      {"chunked", std::nullopt},
      {" \tChunKed\t ", std::nullopt},
      {"chunked,", std::nullopt},
      {"gzip, chunked", E::unsupportedTransferEncoding},
      {"chunked, chunked", E::unsupportedTransferEncoding},
      {"gzip", E::conflictingFraming},
      {"", E::conflictingFraming},
      {"chunked, gzip", E::conflictingFraming},
      {"chunk", E::conflictingFraming},
  };
  // checkTransferEncoding trims spaces and tabs and ignores case and empty elements, accepting
  // only chunked alone. Another coding before a final chunked, including a second chunked, gives
  // unsupportedTransferEncoding; anything not ending in chunked gives conflictingFraming.
  for (const Case& c : cases)
    EXPECT_EQ(HTTPParser::checkTransferEncoding(reinterpret_cast<const uint8_t*>(c.value), int64_t(strlen(c.value))),
              c.expected)
        << c.value;
}

// The size rule: a head must end within maxHeadSize bytes. When it cannot, the
// request line decides the status: 414 if it has not ended within the limit,
// 431 otherwise. The outcome depends on the bytes only, never on how much more
// than the limit happens to be buffered.
TEST(RequestParser, OversizedHeadsGive414Or431WhateverIsBuffered) {
  // With a limit of 64: GET / plus 48 a's plus HTTP/1.1 is 62 bytes, and its CR LF ends at byte
  // 64, so the head is too large (431). With 49 a's the line ends at 65, past the limit, so 414.
  // The exact-limit head is 16 + 9 + 3 + 32 + 2 + 2 = 64 bytes and completes, while 33 v's make
  // 65.
  const int64_t limit = 64;
  struct Case {
    const char* what;
    std::string request;
    HTTPParseResult expected;
  } cases[] = {
      {"long target", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::uriTooLong)},
      {"long method", std::string(100, 'M') + " / HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::uriTooLong)},
      {"version past the limit", "GET /" + std::string(52, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", R::failure(E::uriTooLong)},
      {"CR LF of the request line past the limit", "GET /" + std::string(49, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       R::failure(E::uriTooLong)},
      {"request line ending at the limit", "GET /" + std::string(48, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       R::failure(E::headTooLarge)},
      {"long header", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(100, 'v') + "\r\n\r\n", R::failure(E::headTooLarge)},
      {"long header name", "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(100, 'X') + ": v\r\n\r\n",
       R::failure(E::headTooLarge)},
      {"blank line one byte past the limit", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(33, 'v') + "\r\n\r\n",
       R::failure(E::headTooLarge)},
      {"head of exactly the limit", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(32, 'v') + "\r\n\r\n", R::complete()},
      {"endless empty lines", std::string(100, '\n'), R::failure(E::headTooLarge)},
      {"malformed before the limit", "GET /a\x01" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n",
       R::failure(E::badRequestLine)},
  };
  for (const Case& c : cases) {
    // Each request holds at least the limit, so every k in the loop below is an amount that can
    // really be buffered.
    ASSERT_GE(int64_t(c.request.size()), limit) << c.what;
    // Every buffered amount from the limit up gives the same outcome.
    for (size_t k = size_t(limit); k <= c.request.size(); k++) {
      Parsed p = parse(c.request, int64_t(k), limit);
      EXPECT_EQ(show(p.result), show(c.expected)) << c.what << " with " << k << " bytes";
      // Only the two size errors are checked again through oversizeError; any other failure comes
      // from syntax.
      if (p.result.isFailure() && (p.result.error == E::uriTooLong || p.result.error == E::headTooLarge)) {
        // oversizeError must make the same 414-or-431 choice from the bytes alone.
        EXPECT_EQ(HTTPParser::oversizeError(p.base(), int64_t(k), limit), p.result.error) << c.what;
      }
    }
    // Below the limit the head is only incomplete (or already malformed).
    Parsed below = parse(c.request, limit - 1, limit);
    if (!below.result.isIncomplete()) {
      EXPECT_EQ(show(below.result), show(c.expected)) << c.what;
    }
  }
}

TEST(RequestParser, ExactlyMaxHeadersAreAccepted) {
  // The header array is sized to maxHeaders, so exactly that many headers fill it, and one more
  // must fail as tooManyHeaders.
  for (int64_t maxHeaders : {1, 5, 100}) {
    EXPECT_TRUE(parse(manyHeaders(int(maxHeaders)), -1, 32768, maxHeaders).result.isComplete()) << maxHeaders;
    Parsed over = parse(manyHeaders(int(maxHeaders + 1)), -1, 32768, maxHeaders);
    EXPECT_EQ(show(over.result), show(R::failure(E::tooManyHeaders))) << maxHeaders;
  }
}

TEST(RequestParser, ErrorsMapToStatuses) {
  struct Case {
    HTTPParseError error;
    int status;
    uint16_t raw;
  } cases[] = {
      {E::badRequestLine, 400, 400},   {E::badHeader, 400, 4001},   {E::badVersion, 505, 505},
      {E::uriTooLong, 414, 414},       {E::headTooLarge, 431, 431}, {E::tooManyHeaders, 431, 4310},
      {E::conflictingFraming, 400, 4002}, {E::unsupportedTransferEncoding, 501, 501},
      {E::badChunk, 400, 4003},        {E::duplicateHost, 400, 4004},
  };
  // Raw values keep apart errors that share a status: badRequestLine, badHeader,
  // conflictingFraming, badChunk and duplicateHost all give 400, and tooManyHeaders shares 431
  // with headTooLarge.
  for (const Case& c : cases) {
    EXPECT_EQ(httpStatus(c.error), c.status) << c.raw;
    EXPECT_EQ(rawValue(c.error), c.raw);
  }
}

}  // namespace
}  // namespace at
