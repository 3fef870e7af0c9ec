/*
 * Unit tests pin the exact bytes produced by the HTTP response writer helpers and the
 * application-head path. Each test builds a fresh ByteBuffer and compares its readable bytes as
 * text. It takes the expected Date from the same DateCache the writer reads, so results match
 * whatever that cache holds. The application-head tests follow the call order the code needs.
 * copyHeader filters each application header into the buffer and records what it saw in
 * ApplicationHeadState. planFraming then decides body framing from the status, declared length and
 * HTTP version. Last, finish appends the framing line, any missing managed headers, Connection and
 * the blank line, and reports whether the connection stays open.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/byte_buffer.h"
#include "core/date_cache.h"
#include "http/application_head.h"
#include "http/canned_responses.h"
#include "http/response_writer.h"

namespace at {
namespace {

namespace W = HTTPResponseWriter;

// Copies the buffer's readable bytes into a std::string, so EXPECT_EQ can compare and print the
// whole output.
std::string text(const ByteBuffer& b) { return std::string(b.readableSpan().view()); }
// Reads exactly 29 bytes from the cache, the fixed width of an IMF-fixdate such as "Thu, 01 Jan
// 1970 00:00:00 GMT"; expected heads are built from this.
std::string dateOf(const DateCache& d) { return std::string(reinterpret_cast<const char*>(d.bytes()), 29); }
// Adapts a string_view to the ByteSpan parameter type that every writer entry point takes.
ByteSpan sp(std::string_view s) { return ByteSpan(s); }

TEST(CannedResponses, FixedBytes) {
  EXPECT_EQ(CannedResponse::tableFull,
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 19\r\n\r\nService Unavailable");
  // 94 is 34 for the status line, 19 for Connection, 20 for Content-Length, 2 for the blank line
  // and 19 for the body.
  EXPECT_EQ(CannedResponse::tableFull.size(), 94u);
  // Neither Date nor Server appears, so this response is a constant that needs no date cache to
  // send.
  EXPECT_EQ(CannedResponse::tableFull.find("Date"), std::string_view::npos);
  EXPECT_EQ(CannedResponse::tableFull.find("Server"), std::string_view::npos);
  // The declared length matches the body that follows the blank line.
  size_t bodyAt = CannedResponse::tableFull.find("\r\n\r\n") + 4;
  // The blank line ends at offset 75, and 94 minus 75 leaves the 19 body bytes the header
  // declares.
  EXPECT_EQ(CannedResponse::tableFull.size() - bodyAt, 19u);

  EXPECT_EQ(CannedResponse::continueInterim, "HTTP/1.1 100 Continue\r\n\r\n");
  // 21 bytes of status line plus two CRLFs give 25; the interim response has no headers at all.
  EXPECT_EQ(CannedResponse::continueInterim.size(), 25u);
}

TEST(CannedResponses, ErrorResponsesAreByteExact) {
  DateCache dates;
  const std::string date = dateOf(dates);
  // close selects "Connection: close" over "keep-alive"; the body is always the reason phrase, and
  // Content-Length is its byte count.
  struct Case { int status; bool close; std::string expected; };
  const Case cases[] = {
      {404, false,
       "HTTP/1.1 404 Not Found\r\nDate: " + date +
           "\r\nServer: ambertail\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: 9\r\nConnection: keep-alive\r\n\r\nNot Found"},
      {400, true,
       "HTTP/1.1 400 Bad Request\r\nDate: " + date +
           "\r\nServer: ambertail\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: 11\r\nConnection: close\r\n\r\nBad Request"},
      {431, true,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: " + date +
           "\r\nServer: ambertail\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: 31\r\nConnection: close\r\n\r\nRequest Header Fields Too Large"},
      {500, true,
       "HTTP/1.1 500 Internal Server Error\r\nDate: " + date +
           "\r\nServer: ambertail\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: 21\r\nConnection: close\r\n\r\nInternal Server Error"},
      // An unlisted code takes its class phrase, in the status line and the body.
      {418, true,
       "HTTP/1.1 418 Client Error\r\nDate: " + date +
           "\r\nServer: ambertail\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: 12\r\nConnection: close\r\n\r\nClient Error"},
  };
  // A new buffer per case makes the comparison cover exactly one error response.
  for (const Case& c : cases) {
    ByteBuffer b;
    W::writeError(b, c.status, c.close, dates);
    EXPECT_EQ(text(b), c.expected) << c.status;
  }
}

TEST(CannedResponses, ErrorAppendsAfterExistingBytes) {
  DateCache dates;
  ByteBuffer b;
  b.write(std::string_view("xyz"));
  // writeError must append after the three bytes already present rather than reset the buffer; 413
  // takes its phrase from the reason table.
  W::writeError(b, 413, true, dates);
  std::string s = text(b);
  EXPECT_TRUE(s.starts_with("xyzHTTP/1.1 413 Content Too Large\r\nDate: ")) << s;
  EXPECT_TRUE(s.ends_with("\r\n\r\nContent Too Large"));
}

TEST(ReasonPhrases, TableAndClassFallbacks) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {413, "Content Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
      {426, "Upgrade Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      // Class phrases for unlisted codes, and "Server Error" outside 100..599.
      {102, "Informational"}, {199, "Informational"}, {299, "Success"}, {203, "Success"},
      {305, "Redirection"}, {399, "Redirection"}, {418, "Client Error"}, {499, "Client Error"},
      {599, "Server Error"}, {600, "Server Error"}, {99, "Server Error"}, {0, "Server Error"},
      {-1, "Server Error"}, {1000, "Server Error"},
  };
  // reason looks the code up in its table first, then falls back to a phrase for the hundreds
  // class; anything outside 100..599 gets "Server Error", so 599 and 600 match for different
  // reasons.
  for (const auto& [status, phrase] : cases) EXPECT_EQ(W::reason(status), phrase) << status;
}

TEST(StatusLine, NumericAndRaw) {
  ByteBuffer b;
  W::writeStatusLine(b, 200);
  // 299 is not in the table, so the numeric overload uses the 2xx class phrase and writes "299
  // Success".
  W::writeStatusLine(b, 299);
  // The span overload copies the given text after "HTTP/1.1 " as it stands, without looking it up
  // or checking it.
  W::writeStatusLine(b, sp("201 Made It"));
  // An empty span still yields the prefix and CRLF, "HTTP/1.1 \r\n".
  W::writeStatusLine(b, ByteSpan());
  EXPECT_EQ(text(b), "HTTP/1.1 200 OK\r\nHTTP/1.1 299 Success\r\nHTTP/1.1 201 Made It\r\nHTTP/1.1 \r\n");
}

TEST(HeadPieces, FixedLines) {
  DateCache dates;
  ByteBuffer b;
  W::writeDate(b, dates);
  W::writeContentLength(b, 0);
  // INT64_MAX has 19 digits, so this checks that the decimal writer handles the widest positive
  // length.
  W::writeContentLength(b, 9223372036854775807LL);
  W::writeChunkedEncoding(b);
  W::writeConnection(b, true);
  W::writeConnection(b, false);
  // endHead writes only the bare CRLF that closes the head, so it must come after every header
  // line.
  W::endHead(b);
  EXPECT_EQ(text(b), "Date: " + dateOf(dates) +
                         "\r\nContent-Length: 0\r\nContent-Length: 9223372036854775807\r\n"
                         "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n");
}

TEST(HeadPieces, WriteHeaderChecksNameAndValue) {
  struct Case { std::string_view name; std::string_view value; bool ok; };
  // name must be a token, so space, colon, quote and bytes above 127 fail. value may hold tab and
  // bytes above 127 but no other control byte or DEL; CR and LF are refused, which blocks
  // splitting a header. The NUL case passes an explicit length of 3 so the view keeps the embedded
  // zero.
  const Case cases[] = {
      {"X-Test", "plain value", true},
      {"x!#$%&'*+-.^_`|~09Az", "v", true},  // every token symbol
      {"X-Tab", "a\tb", true},
      {"X-High", "caf\xC3\xA9 \xFF", true},  // bytes above 127 pass
      {"X-Empty-Value", "", true},
      {"", "v", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"Bad\"Name", "v", false},
      {"Caf\xC3\xA9", "v", false},  // a name byte above 127
      {"X", "a\rb", false},
      {"X", "a\nb", false},
      {"X", "a\r\nInjected: 1", false},
      {"X", std::string_view("a\0b", 3), false},
      {"X", "a\x7F", false},
      {"X", "a\x1F", false},
  };
  for (const Case& c : cases) {
    ByteBuffer b;
    b.write(std::string_view("pre"));
    EXPECT_EQ(W::writeHeader(b, sp(c.name), sp(c.value)), c.ok) << c.name << " / " << c.value;
    // A rejected header writes nothing, so the buffer must still hold only "pre"; an accepted one
    // is written as "name: value" with CRLF.
    std::string expected = c.ok ? "pre" + std::string(c.name) + ": " + std::string(c.value) + "\r\n" : "pre";
    EXPECT_EQ(text(b), expected);
  }
}

TEST(Chunks, HexLengthsAndTerminator) {
  struct Case { int64_t size; std::string_view prefix; };
  // Chunk sizes are lowercase hex without leading zeros; 70000 is 0x11170 and 4096 is 0x1000.
  const Case cases[] = {{1, "1"}, {15, "f"}, {16, "10"}, {255, "ff"}, {4096, "1000"}, {70000, "11170"}};
  for (const Case& c : cases) {
    ByteBuffer b;
    std::string payload(size_t(c.size), 'z');
    W::writeChunk(b, sp(payload));
    EXPECT_EQ(text(b), std::string(c.prefix) + "\r\n" + payload + "\r\n") << c.size;
  }
  ByteBuffer b;
  W::writeChunk(b, ByteSpan());  // an empty run must not look like the last chunk
  EXPECT_TRUE(b.isEmpty());
  // The terminator is a zero-size chunk followed by the empty trailer's CRLF.
  W::writeLastChunk(b);
  EXPECT_EQ(text(b), "0\r\n\r\n");
}

TEST(Classify, ManagedNamesInAnyCase) {
  struct Case { std::string_view name; ResponseHeaderKind kind; };
  // Matching is case-insensitive on the whole name, so longer, shorter or punctuation-changed
  // names fall through to the empty kind {}.
  const Case cases[] = {
      {"content-length", ResponseHeaderKind::contentLength},
      {"CONTENT-LENGTH", ResponseHeaderKind::contentLength},
      {"Content-Length", ResponseHeaderKind::contentLength},
      {"Transfer-Encoding", ResponseHeaderKind::transferEncoding},
      {"connection", ResponseHeaderKind::connection},
      {"DATE", ResponseHeaderKind::date},
      {"Server", ResponseHeaderKind::server},
      {"Alt-Svc", ResponseHeaderKind::altSvc},
      {"alt-svc", ResponseHeaderKind::altSvc},
      {"ALT-SVC", ResponseHeaderKind::altSvc},
      {"content-length-x", {}},
      {"content-lengt", {}},
      {"content_length", {}},
      {"dat", {}},
      {"dates", {}},
      {"servers", {}},
      {"altsvc", {}},
      {"keep-alive", {}},  // ten bytes like "connection"
      {"x-connection", {}},
      {"", {}},
  };
  // Kinds are compared through rawValue, with {} as the default empty set for names the writer
  // does not manage.
  for (const Case& c : cases) EXPECT_EQ(W::classify(sp(c.name)).rawValue, c.kind.rawValue) << c.name;
}

TEST(Classify, KindBitsAreDistinct) {
  EXPECT_EQ(ResponseHeaderKind::contentLength.rawValue, 1);
  EXPECT_EQ(ResponseHeaderKind::transferEncoding.rawValue, 2);
  EXPECT_EQ(ResponseHeaderKind::connection.rawValue, 4);
  EXPECT_EQ(ResponseHeaderKind::date.rawValue, 8);
  EXPECT_EQ(ResponseHeaderKind::server.rawValue, 16);
  EXPECT_EQ(ResponseHeaderKind::altSvc.rawValue, 32);
  // A default-constructed kind is the empty set; since each kind is one bit, classify results can
  // be ORed into a record of which managed headers were seen.
  ResponseHeaderKind set;
  EXPECT_TRUE(set.isEmpty());
  set |= ResponseHeaderKind::date;
  EXPECT_TRUE(set.contains(ResponseHeaderKind::date));
  EXPECT_FALSE(set.contains(ResponseHeaderKind::server));
}

// Which statuses may carry a body and which a Content-Length: 1xx and 204
// never carry the header; 304 carries only the application's.
TEST(BodilessStatuses, ContentLengthRule) {
  // declared is -1 when no length was declared; contentLengthFor returns -1 when no Content-Length
  // line should be written.
  struct Case { int status; int64_t declared; bool forbidsBody; int64_t contentLength; };
  const Case cases[] = {
      {100, -1, true, -1}, {101, 5, true, -1}, {103, 0, true, -1}, {199, 7, true, -1},
      {204, -1, true, -1}, {204, 0, true, -1}, {204, 12, true, -1},
      {304, -1, true, -1}, {304, 0, true, 0},  {304, 1234, true, 1234},
      {200, -1, false, -1}, {200, 0, false, 0}, {200, 42, false, 42},
      {205, 3, false, 3},  {303, -1, false, -1}, {404, 9, false, 9}, {500, -1, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(W::statusForbidsBody(c.status), c.forbidsBody) << c.status;
    // A 304 echoes only a length the application declared, including 0; 1xx and 204 drop any
    // declared length.
    EXPECT_EQ(W::contentLengthFor(c.status, c.declared), c.contentLength) << c.status << " " << c.declared;
  }
}

// The HTTP/1.x head rules end to end: status, declared length and version in,
// framing headers and keep-alive out.
TEST(ApplicationHeads, FramingTable) {
  DateCache dates;
  // After the framing line, finish adds Date then Server when the application supplied neither.
  const std::string tail = "Date: " + dateOf(dates) + "\r\nServer: ambertail\r\n";
  struct Case {
    int status; int64_t declared; bool http11; bool keepAlive;
    std::string framingLines; bool bodyAllowed; int64_t bodyLimit; bool chunked; bool stayOpen;
  };
  // The 1.1 rows with keepAlive false show that finish also closes when the caller asks. The 1.0
  // row with a declared length stays open. Bodiless statuses stay open on 1.0 as well, since no
  // body needs a close to end it.
  const Case cases[] = {
      {200, 5, true, true, "Content-Length: 5\r\n", true, 5, false, true},
      {200, 0, true, true, "Content-Length: 0\r\n", true, 0, false, true},
      {200, -1, true, true, "Transfer-Encoding: chunked\r\n", true, -1, true, true},
      // HTTP/1.0 without a length: the body ends at close.
      {200, -1, false, true, "", true, -1, false, false},
      {200, 7, false, true, "Content-Length: 7\r\n", true, 7, false, true},
      {200, 7, true, false, "Content-Length: 7\r\n", true, 7, false, false},
      // Bodiless statuses: no body, and no Content-Length except a 304's own.
      {204, 10, true, true, "", false, 0, false, true},
      {204, -1, false, true, "", false, 0, false, true},
      {100, -1, true, true, "", false, 0, false, true},
      {103, 4, true, true, "", false, 0, false, true},
      {304, -1, true, true, "", false, 0, false, true},
      {304, 1234, true, true, "Content-Length: 1234\r\n", false, 0, false, true},
      {304, 0, false, true, "Content-Length: 0\r\n", false, 0, false, true},
  };
  for (const Case& c : cases) {
    ByteBuffer b;
    ApplicationHeadState state;
    state.declaredLength = c.declared;
    // planFraming runs before finish, and state.declaredLength is set to the same value, as
    // copyHeader would set it from an absorbed Content-Length.
    ResponseFraming f = ApplicationHead::planFraming(c.status, c.declared, c.http11);
    bool open = ApplicationHead::finish(b, state, f, c.keepAlive, dates, ByteSpan());
    std::string label = std::to_string(c.status) + " declared " + std::to_string(c.declared) +
                        (c.http11 ? " 1.1" : " 1.0");
    EXPECT_EQ(f.bodyAllowed, c.bodyAllowed) << label;
    EXPECT_EQ(f.bodyLimit, c.bodyLimit) << label;
    EXPECT_EQ(f.chunked, c.chunked) << label;
    EXPECT_EQ(open, c.stayOpen) << label;
    // Every head ends with the Connection line that matches finish's return value, then the blank
    // line.
    EXPECT_EQ(text(b), c.framingLines + tail + (c.stayOpen ? "Connection: keep-alive\r\n" : "Connection: close\r\n") +
                           "\r\n")
        << label;
  }
}

TEST(ApplicationHeads, HeaderOutcomes) {
  struct Case { std::string_view name; std::string_view value; AppHeaderOutcome outcome; std::string_view copied; };
  // absorbed means the value is recorded in state and not copied, because finish writes framing
  // itself. Date and Server are copied as given. A Content-Length must be plain decimal digits
  // that fit in int64, with no sign, space or other trailing bytes.
  const Case cases[] = {
      {"Content-Type", "text/html", AppHeaderOutcome::written, "Content-Type: text/html\r\n"},
      {"content-length", "12", AppHeaderOutcome::absorbed, ""},
      {"Content-Length", "9223372036854775807", AppHeaderOutcome::absorbed, ""},
      {"Content-Length", "", AppHeaderOutcome::badContentLength, ""},
      {"Content-Length", "+5", AppHeaderOutcome::badContentLength, ""},
      {"Content-Length", "-1", AppHeaderOutcome::badContentLength, ""},
      {"Content-Length", "12a", AppHeaderOutcome::badContentLength, ""},
      {"Content-Length", "1 2", AppHeaderOutcome::badContentLength, ""},
      {"Content-Length", "12345678901234567890", AppHeaderOutcome::badContentLength, ""},  // 20 digits
      {"Content-Length", "9223372036854775808", AppHeaderOutcome::badContentLength, ""},   // past int64
      {"Transfer-Encoding", "chunked", AppHeaderOutcome::absorbed, ""},
      {"Connection", "keep-alive", AppHeaderOutcome::absorbed, ""},
      {"Date", "Thu, 01 Jan 1970 00:00:00 GMT", AppHeaderOutcome::written, "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"},
      {"SERVER", "mine", AppHeaderOutcome::written, "SERVER: mine\r\n"},
      {"Bad Name", "v", AppHeaderOutcome::rejected, ""},
      {"X-Split", "a\r\nb", AppHeaderOutcome::rejected, ""},
  };
  for (const Case& c : cases) {
    ByteBuffer b;
    ApplicationHeadState state;
    EXPECT_EQ(ApplicationHead::copyHeader(b, state, sp(c.name), sp(c.value)), c.outcome) << c.name << ": " << c.value;
    EXPECT_EQ(text(b), c.copied) << c.name;
  }
}

TEST(ApplicationHeads, ConnectionCloseElement) {
  const std::pair<std::string_view, bool> cases[] = {
      {"close", true}, {"Close", true}, {"keep-alive, CLOSE", true}, {"upgrade,close", true},
      {"keep-alive", false}, {"closed", false}, {"enclose", false}, {"", false},
  };
  DateCache dates;
  for (const auto& [value, closes] : cases) {
    ByteBuffer b;
    ApplicationHeadState state;
    // The Connection value is read as a comma-separated list; an element equal to "close" in any
    // case sets connectionClose, but "closed" and "enclose" do not.
    ApplicationHead::copyHeader(b, state, sp("Connection"), sp(value));
    EXPECT_EQ(state.connectionClose, closes) << value;
    ResponseFraming f = ApplicationHead::planFraming(200, 0, true);
    // With close recorded, finish returns false even though the caller passed keepAlive true.
    EXPECT_EQ(ApplicationHead::finish(b, state, f, true, dates, ByteSpan()), !closes) << value;
  }
}

TEST(ApplicationHeads, CompleteHeadWithManagedHeaders) {
  DateCache dates;
  const std::string date = dateOf(dates);
  {
    // The application's Date and Server replace ours; Alt-Svc is added when configured.
    ByteBuffer b;
    ApplicationHeadState state;
    W::writeStatusLine(b, 200);
    ASSERT_EQ(ApplicationHead::copyHeader(b, state, sp("Date"), sp("D")), AppHeaderOutcome::written);
    ASSERT_EQ(ApplicationHead::copyHeader(b, state, sp("Server"), sp("S")), AppHeaderOutcome::written);
    // The absorbed length 3 becomes state.declaredLength and drives the Content-Length line.
    ASSERT_EQ(ApplicationHead::copyHeader(b, state, sp("Content-Length"), sp("3")), AppHeaderOutcome::absorbed);
    // The Transfer-Encoding value is absorbed and not written, so the output below carries no
    // Transfer-Encoding line.
    ASSERT_EQ(ApplicationHead::copyHeader(b, state, sp("Transfer-Encoding"), sp("gzip")), AppHeaderOutcome::absorbed);
    ResponseFraming f = ApplicationHead::planFraming(200, state.declaredLength, true);
    // The last argument is the configured Alt-Svc value, written after the framing line because
    // the application sent none.
    EXPECT_TRUE(ApplicationHead::finish(b, state, f, true, dates, sp("h3=\":443\"; ma=86400")));
    EXPECT_EQ(text(b),
              "HTTP/1.1 200 OK\r\nDate: D\r\nServer: S\r\nContent-Length: 3\r\n"
              "Alt-Svc: h3=\":443\"; ma=86400\r\nConnection: keep-alive\r\n\r\n");
  }
  {
    // The application's own Alt-Svc is kept and not doubled.
    ByteBuffer b;
    ApplicationHeadState state;
    W::writeStatusLine(b, 404);
    // Copying the application's own alt-svc marks it seen, so finish leaves out the configured
    // value.
    ASSERT_EQ(ApplicationHead::copyHeader(b, state, sp("alt-svc"), sp("clear")), AppHeaderOutcome::written);
    ResponseFraming f = ApplicationHead::planFraming(404, -1, true);
    EXPECT_TRUE(ApplicationHead::finish(b, state, f, true, dates, sp("h3=\":443\"")));
    // With no declared length on 1.1, planFraming picks chunked framing, and its line precedes
    // Date and Server.
    EXPECT_EQ(text(b), "HTTP/1.1 404 Not Found\r\nalt-svc: clear\r\nTransfer-Encoding: chunked\r\nDate: " + date +
                           "\r\nServer: ambertail\r\nConnection: keep-alive\r\n\r\n");
  }
  {
    // HTTP/1.0 without a declared length: no Transfer-Encoding, and the connection closes.
    ByteBuffer b;
    ApplicationHeadState state;
    // The raw status text is written as it stands, so the output matches a numeric 200.
    W::writeStatusLine(b, sp("200 OK"));
    ResponseFraming f = ApplicationHead::planFraming(200, -1, false);
    EXPECT_TRUE(f.closeDelimited);
    // A close-delimited body ends only when the connection does, so finish returns false despite
    // keepAlive true.
    EXPECT_FALSE(ApplicationHead::finish(b, state, f, true, dates, ByteSpan()));
    EXPECT_EQ(text(b), "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nServer: ambertail\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace
}  // namespace at
