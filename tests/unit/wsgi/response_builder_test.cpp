/*
 * Exercises the WSGI response builder: status code parsing, writing a head into a ByteBuffer
 * (HTTP/1 text, or a staged header block for multiplexed requests), framing body parts against a
 * declared length, and the body limit arithmetic. Most tests build Python objects from expression
 * strings through the shared interpreter helpers. They run writeHead through the write helper and
 * compare the buffer bytes and the returned WSGIHeadPlan. Refusal cases put bytes in the buffer
 * first, to check that a refused head leaves them untouched and the start_response object
 * unmarked. Expected heads read the date from the same DateCache that every snapshot points at.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/byte_buffer.h"
#include "core/date_cache.h"
#include "python/py_seq.h"
#include "python_env.h"
#include "wsgi/wsgi_head_block.h"
#include "wsgi/wsgi_response_builder.h"
#include "wsgi/wsgi_start_response.h"

namespace at {
namespace {

namespace B = WSGIResponseBuilder;

// One DateCache for the whole executable; every snapshot points at it, so the expected text and
// the written heads read the same cache.
DateCache& dates() {
  static DateCache d;
  return d;
}
// Copies 29 bytes, the length of an HTTP date in its fixed format. Expected Date lines are built
// from this call, so they follow whatever the cache holds at that moment.
std::string dateText() { return std::string(reinterpret_cast<const char*>(dates().bytes()), 29); }

// The request side of a head: HTTP/1.1 keep-alive GET unless changed.
WSGIRequestSnapshot snapshot(uint8_t minor = 1, bool keepAlive = true, bool head = false, bool multiplexed = false,
                             std::string_view altSvc = {}) {
  // suppressBody plays the part of a HEAD request here, and multiplexed selects the staged block
  // instead of HTTP/1 text. With an empty altSvc span no Alt-Svc header appears in the expected
  // heads.
  WSGIRequestSnapshot s;
  s.httpMinor = minor;
  s.keepAlive = keepAlive;
  s.suppressBody = head;
  s.dates = &dates();
  s.altSvc = ByteSpan(altSvc);
  s.multiplexed = multiplexed;
  return s;
}

struct Written {
  WSGIHeadPlan plan;  // the outcome
  std::string bytes;  // what the buffer holds afterwards
  bool marked;        // start_response was marked as sent
};

// Writes a head from Python expressions for the status, the headers and the
// result ("None" for a head sent by write()).
Written write(const char* status, const char* headers, const char* result, const WSGIRequestSnapshot& snap,
              std::string_view prefill = {}) {
  // pyValue aborts the executable on a bad expression, so a typo in a case stops the run instead
  // of failing one case.
  PyRef s = test::pyValue(status);
  PyRef h = test::pyValue(headers);
  PyRef r = test::pyValue(result);
  // stealing takes over the new reference that make() returns, so the start_response object is
  // released when this function returns.
  PyRef sr = PyRef::stealing(WSGIStartResponse::make());
  ByteBuffer buffer(16);
  // prefill plays the part of bytes already queued before the head; the refusal tests check that
  // they survive unchanged.
  buffer.write(prefill);
  // A result of None is passed as nullptr, the form used for a head sent by write() with no
  // iterable. The cases expect chunked framing for it on HTTP/1.1.
  PyObject* res = at_is(r.borrowed(), at_none()) ? nullptr : r.borrowed();
  Written w;
  w.plan = B::writeHead(buffer, s.borrowed(), h.borrowed(), sr.borrowed(), res, snap);
  // writeHead reports failure only through the plan: even a refused head must not leave a Python
  // exception pending.
  EXPECT_FALSE(at_err_check());
  // Captures the readable bytes, that is the prefill followed by whatever head was appended.
  w.bytes = std::string(buffer.readableSpan().view());
  w.marked = WSGIStartResponse::headersSent(sr.borrowed());
  return w;
}

// The ending of every HTTP/1 head when the application sends neither Date nor Server and no
// Alt-Svc is set: the server's Date and Server lines, Connection from the keep-alive decision,
// then the blank line.
std::string tail(bool keepAlive) {
  return "Date: " + dateText() + "\r\nServer: ambertail\r\nConnection: " + (keepAlive ? "keep-alive" : "close") +
         "\r\n\r\n";
}

TEST(WSGIStatusCode, Forms) {
  struct Case {
    std::string_view text;
    int code;
  } cases[] = {
      {"200", 200},
      {"200 OK", 200},
      {"404 Not Found", 404},
      {"599 x", 599},
      // Interim statuses end no response (and WSGI cannot take over after 101).
      {"100 Continue", 0},
      {"101 Switching Protocols", 0},
      {"199 x", 0},
      {"200 \tOK", 200},
      {"200 ", 200},
      {"200OK", 0},
      {"99 Low", 0},
      {"600 X", 0},
      {"20", 0},
      {"", 0},
      {"abc", 0},
      {"2x0 OK", 0},
      {" 200 OK", 0},
      {"200\tOK", 0},
      // Control bytes would end the status line early or split it.
      {"200 OK\r\nSet-Cookie: x=1", 0},
      {"200 OK\n", 0},
      {"200 O\rK", 0},
      {std::string_view("200 O\0K", 7), 0},
      {"200 O\x7fK", 0},
      {"200 O\x1bK", 0},
      {"200 caf\xe9", 200},
  };
  // The case text goes into the failure message; the embedded-NUL case depends on the explicit
  // length of its string_view.
  for (const Case& c : cases) EXPECT_EQ(B::wsgiStatusCode(ByteSpan(c.text)), c.code) << c.text;
}

// declared is -1 when no length is announced. An application Content-Length wins; otherwise a list
// or tuple of bytes gives the sum of its lengths. A bytearray item or any other iterable leaves
// the length unknown, which means chunked on HTTP/1.1 and close-delimited, with keepAlive false,
// on HTTP/1.0.
TEST(WSGIHead, HTTP1Heads) {
  struct Case {
    const char* status;
    const char* headers;
    const char* result;
    WSGIRequestSnapshot snap;
    std::string expected;  // the whole head
    bool chunked;
    bool keepAlive;
    bool suppressBody;
    // The Content-Length the plan announces, or -1, including for a 204 that drops one.
    int64_t declared;
  } cases[] = {
      // A list of bytes gets its exact total.
      {"'200 OK'", "[('Content-Type', 'text/plain')]", "[b'ab', b'c']", snapshot(),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n" + tail(true), false, true, false, 3},
      // Without a reason phrase (or with an empty one) the standard one is sent.
      {"'200'", "[]", "(b'xyz',)", snapshot(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + tail(true), false, true,
       false, 3},
      {"'404 '", "[]", "[]", snapshot(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + tail(true), false,
       true, false, 0},
      {"'299'", "[]", "None", snapshot(), "HTTP/1.1 299 Success\r\nTransfer-Encoding: chunked\r\n" + tail(true),
       true, true, false, -1},

      {"'200 OK'", "[]", "[]", snapshot(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + tail(true), false, true, false,
       0},
      // The application's own length wins over the list's.
      {"'200 OK'", "[('content-length', '5')]", "[b'abcdefgh']", snapshot(),
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + tail(true), false, true, false, 5},
      // No known length: chunked on 1.1, close-delimited on 1.0.
      {"'200 OK'", "[]", "iter([b'a'])", snapshot(),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + tail(true), true, true, false, -1},
      {"'200 OK'", "[]", "[b'a', bytearray(b'b')]", snapshot(),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + tail(true), true, true, false, -1},
      {"'200 OK'", "[]", "None", snapshot(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + tail(true), true,
       true, false, -1},
      {"'200 OK'", "[]", "iter([b'a'])", snapshot(0), "HTTP/1.1 200 OK\r\n" + tail(false), false, false, false, -1},
      {"'200 OK'", "[]", "[b'ab']", snapshot(0, false), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + tail(false),
       false, false, false, 2},
      // Framing headers of the application are dropped; "close" is honoured.
      {"'200 OK'", "[('Transfer-Encoding', 'chunked'), ('Connection', 'keep-alive, Close'), ('X', 'y')]", "[b'ab']",
       snapshot(), "HTTP/1.1 200 OK\r\nX: y\r\nContent-Length: 2\r\n" + tail(false), false, false, false, 2},
      {"'200 OK'", "[('Connection', 'closed')]", "[b'ab']", snapshot(),
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + tail(true), false, true, false, 2},
      {"'200 OK'", "[]", "[b'ab']", snapshot(1, false), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + tail(false),
       false, false, false, 2},
      // Bodiless statuses: no length on 204; a 304 keeps only its own.
      {"'204 No Content'", "[]", "[]", snapshot(), "HTTP/1.1 204 No Content\r\n" + tail(true), false, true, true, -1},
      {"'204 No Content'", "[('Content-Length', '0')]", "[]", snapshot(), "HTTP/1.1 204 No Content\r\n" + tail(true),
       false, true, true, -1},
      {"'204 No Content'", "[]", "iter([])", snapshot(), "HTTP/1.1 204 No Content\r\n" + tail(true), false, true, true,
       -1},
      {"'304 Not Modified'", "[]", "[b'abc']", snapshot(), "HTTP/1.1 304 Not Modified\r\n" + tail(true), false, true,
       true, -1},
      {"'304 Not Modified'", "[('Content-Length', '12')]", "[]", snapshot(),
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n" + tail(true), false, true, true, 12},
      // HEAD announces what GET would, and sends no body.
      {"'200 OK'", "[]", "[b'abc']", snapshot(1, true, true), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + tail(true),
       false, true, true, 3},
      {"'200 OK'", "[('Content-Length', '7')]", "iter([])", snapshot(1, true, true),
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n" + tail(true), false, true, true, 7},
      {"'200 OK'", "[]", "iter([])", snapshot(1, true, true),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + tail(true), true, true, true, -1},
      // Date and Server of the application replace the server's own; Alt-Svc is added.
      {"'200 OK'", "[('date', 'yesterday'), ('SERVER', 'mine')]", "[]", snapshot(),
       "HTTP/1.1 200 OK\r\ndate: yesterday\r\nSERVER: mine\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       false, true, false, 0},
      {"'200 OK'", "[]", "[]", snapshot(1, true, false, false, "h3=\":8443\"; ma=86400"),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + dateText() +
           "\r\nServer: ambertail\r\nAlt-Svc: h3=\":8443\"; ma=86400\r\nConnection: keep-alive\r\n\r\n",
       false, true, false, 0},
      // Names and values: lists as pairs, bytes, Latin-1 text, other text as UTF-8.
      {"'200 OK'", "[['X-A', 'caf\\xe9'], (b'X-B', b'v'), ('X-C', '\\u20ac'), ('X-D', '')]", "[]", snapshot(),
       "HTTP/1.1 200 OK\r\nX-A: caf\xe9\r\nX-B: v\r\nX-C: \xe2\x82\xac\r\nX-D: \r\nContent-Length: 0\r\n" + tail(true),
       false, true, false, 0},
      {"'200 Gr\\xfc\\xdfe'", "[]", "[]", snapshot(), "HTTP/1.1 200 Gr\xfc\xdf" "e\r\nContent-Length: 0\r\n" + tail(true),
       false, true, false, 0},
  };
  for (const Case& c : cases) {
    Written w = write(c.status, c.headers, c.result, c.snap);
    SCOPED_TRACE(std::string(c.status) + " " + c.headers + " " + c.result);
    // ASSERT returns from the whole test, so the first refused case ends the loop instead of
    // piling up byte mismatches; the failure text shows why.
    ASSERT_TRUE(w.plan.ok) << w.plan.failure;
    EXPECT_EQ(w.bytes, c.expected);
    // Takes characters 1 to 3 of the expression, skipping its opening quote: "'404 '" gives 404.
    EXPECT_EQ(w.plan.status, std::stoi(std::string(c.status).substr(1, 3)));
    EXPECT_EQ(w.plan.chunked, c.chunked);
    EXPECT_EQ(w.plan.keepAlive, c.keepAlive);
    EXPECT_EQ(w.plan.suppressBody, c.suppressBody);
    EXPECT_EQ(w.plan.declaredLength, c.declared);
    EXPECT_TRUE(w.plan.failure.empty());
    // Every successful head marks start_response as sent, so a later call with exc_info re-raises
    // instead of replacing the head.
    EXPECT_TRUE(w.marked);
  }
}

// Each failure text is compared exactly. The body "[b'x']" is valid, so only the status or the
// headers refuse. Content-Length must be a non-empty run of digits that fits in int64, and
// 12345678901234567890 is above the int64 maximum of about 9.22e18. Interim statuses such as 101
// and 103 are refused as malformed even with matching headers.
TEST(WSGIHead, RefusedHeadsLeaveTheBufferAsItWas) {
  struct Case {
    const char* status;
    const char* headers;
    std::string_view failure;
  } cases[] = {
      {"b'200 OK'", "[]", "could not decode the response status"},
      {"'\\ud800 x'", "[]", "could not decode the response status"},
      {"'200OK'", "[]", "application returned a malformed status line"},
      {"'99 Low'", "[]", "application returned a malformed status line"},
      {"'600 X'", "[]", "application returned a malformed status line"},
      {"'101 Switching Protocols'", "[('Upgrade', 'websocket')]", "application returned a malformed status line"},
      {"'103 Early Hints'", "[('Link', '</a>')]", "application returned a malformed status line"},
      {"'200 OK\\r\\nSet-Cookie: a=b'", "[]", "application returned a malformed status line"},
      {"'200 OK\\n'", "[]", "application returned a malformed status line"},
      {"'200 \\x7f'", "[]", "application returned a malformed status line"},
      {"'200 OK'", "{'A': 'b'}", "start_response headers must be a list of pairs"},
      {"'200 OK'", "None", "start_response headers must be a list of pairs"},
      {"'200 OK'", "iter([('A', 'b')])", "start_response headers must be a list of pairs"},
      {"'200 OK'", "[('A',)]", "response headers must be (name, value) pairs"},
      {"'200 OK'", "[('A', 'b', 'c')]", "response headers must be (name, value) pairs"},
      {"'200 OK'", "['Ab']", "response headers must be (name, value) pairs"},
      {"'200 OK'", "[('X', 'ok'), ('A', 'b', 'c')]", "response headers must be (name, value) pairs"},
      {"'200 OK'", "[(1, 'b')]", "could not decode a response header name"},
      {"'200 OK'", "[('\\ud800', 'b')]", "could not decode a response header name"},
      {"'200 OK'", "[('A', 2)]", "could not decode a response header value"},
      {"'200 OK'", "[('A', None)]", "could not decode a response header value"},
      {"'200 OK'", "[('Content-Length', 'abc')]", "application supplied a malformed Content-Length"},
      {"'200 OK'", "[('Content-Length', '')]", "application supplied a malformed Content-Length"},
      {"'200 OK'", "[('Content-Length', '-1')]", "application supplied a malformed Content-Length"},
      {"'200 OK'", "[('Content-Length', '12345678901234567890')]", "application supplied a malformed Content-Length"},
      {"'200 OK'", "[('', 'b')]", "rejected an empty response header name"},
      {"'200 OK'", "[('A', 'b\\r\\nInjected: 1')]", "rejected a response header containing control characters"},
      {"'200 OK'", "[('A', 'b\\x00')]", "rejected a response header containing control characters"},
      {"'200 OK'", "[('A B', 'b')]", "rejected a response header containing control characters"},
      {"'200 OK'", "[('A:', 'b')]", "rejected a response header containing control characters"},
  };
  // Every case runs for both HTTP/1 text and staged stream blocks, since both paths must refuse
  // with the same text and roll back.
  for (bool multiplexed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.status) + " " + c.headers + (multiplexed ? " (stream)" : ""));
      // "earlier" must remain the whole buffer: a refusal partway through the headers has to undo
      // anything already appended.
      Written w = write(c.status, c.headers, "[b'x']", snapshot(1, true, false, multiplexed), "earlier");
      EXPECT_FALSE(w.plan.ok);
      EXPECT_EQ(w.plan.failure, c.failure);
      EXPECT_EQ(w.bytes, "earlier");
      // An unmarked start_response can still be called with exc_info to replace the head.
      EXPECT_FALSE(w.marked);
    }
  }
}

// A list or tuple is walked before the head: an item that is not bytes-like
// refuses the head whatever else would have skipped the walk (a declared
// length, HEAD, a bodiless status), and the plan names that item.
TEST(WSGIHead, ResultItemThatIsNotBytesRefusesTheHead) {
  struct Case {
    const char* status;
    const char* headers;
    const char* result;
    int64_t refusedAt;  // index of the refused item
    const char* text;   // the error text for it
  } cases[] = {
      {"'200 OK'", "[]", "[b'bytes first', 'then text']", 1, "response body item must be bytes, not str"},
      {"'200 OK'", "[('Content-Length', '3')]", "(b'abc', 42)", 1, "response body item must be bytes, not int"},
      {"'204 No Content'", "[]", "[None]", 0, "response body item must be bytes, not NoneType"},
      {"'200 OK'", "[]", "[bytearray(b'a'), memoryview(b'b'), [b'c']]", 2,
       "response body item must be bytes, not list"},
  };
  // The extra loops show the walk over the result happens whatever the HEAD flag and the framing
  // path.
  for (bool multiplexed : {false, true}) {
    for (bool head : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.result + (head ? " HEAD" : "") + (multiplexed ? " (stream)" : ""));
        PyRef s = test::pyValue(c.status);
        PyRef h = test::pyValue(c.headers);
        PyRef r = test::pyValue(c.result);
        PyRef sr = PyRef::stealing(WSGIStartResponse::make());
        ByteBuffer buffer;
        buffer.write(std::string_view("earlier"));
        // The raw result is passed here, not through write(), so the refused item can be compared
        // by identity with the sequence entry.
        WSGIHeadPlan plan = B::writeHead(buffer, s.borrowed(), h.borrowed(), sr.borrowed(), r.borrowed(),
                                         snapshot(1, true, head, multiplexed));
        EXPECT_FALSE(at_err_check());
        EXPECT_FALSE(plan.ok);
        EXPECT_EQ(std::string(buffer.readableSpan().view()), "earlier");
        EXPECT_FALSE(WSGIStartResponse::headersSent(sr.borrowed()));
        // refusedItem is compared by pointer with the entry at refusedAt. For example, index 2 is
        // the inner list [b'c'], after a bytearray and a memoryview were accepted.
        ASSERT_EQ(plan.refusedItem, PySeq::item(r.borrowed(), c.refusedAt));
        char text[160];
        // Returns the number of characters written; the NUL that follows them is checked below.
        int64_t n = B::refusedItemText(plan.refusedItem, text, sizeof text);
        EXPECT_EQ(std::string(text, size_t(n)), c.text);
        EXPECT_EQ(text[n], '\0');
      }
    }
  }
}

// The message is 41 characters. With 12 bytes of room it is cut to 11 characters plus a NUL, and
// with no room the call returns 0.
TEST(WSGIHead, RefusedItemTextStaysWithinItsRoom) {
  PyRef item = test::pyValue("'text'");
  char text[12];
  EXPECT_EQ(B::refusedItemText(item.borrowed(), text, sizeof text), 11);
  EXPECT_STREQ(text, "response bo");
  EXPECT_EQ(B::refusedItemText(item.borrowed(), text, 0), 0);
}

// The entries of a staged head block as "name: value" lines.
std::string entries(const std::string& bytes, int* status, int64_t* size) {
  // read parses the block's status, total size and entry count, and yields a view over the packed
  // entries. A parse failure or a wrong entry count becomes a marker string, so the caller's
  // string comparison reports it.
  auto view = WSGIHeadBlock::read(ByteSpan(std::string_view(bytes)));
  if (!view) return "<malformed>";
  *status = view->status;
  *size = view->size;
  std::string out;
  ByteSpan rest = view->entries;
  int64_t n = 0;
  // Each next call consumes one entry from rest. rest must be empty at the end, so trailing bytes
  // after the last entry are caught as well.
  while (auto e = WSGIHeadBlock::next(rest)) {
    out += std::string(e->name.view()) + ": " + std::string(e->value.view()) + "\n";
    n++;
  }
  if (n != view->entryCount || rest.count != 0) return "<count mismatch>";
  return out;
}

// For a multiplexed request the head is a staged block appended after existing bytes. The
// application's headers keep their case, and the builder's own names are lowercase.
// Transfer-Encoding, Connection and the application's Content-Length are dropped, but Connection:
// close still clears keepAlive. The snapshot's Alt-Svc comes last.
TEST(WSGIHead, StreamHeadsAreStagedBlocks) {
  struct Case {
    const char* status;
    const char* headers;
    const char* result;
    std::string expected;
    int64_t declared;
    bool suppressBody;
    bool keepAlive;
  } cases[] = {
      {"'200 OK'", "[('Content-Type', 'text/plain'), ('X-Mixed-Case', 'v')]", "[b'ab', b'c']",
       "Content-Type: text/plain\nX-Mixed-Case: v\ncontent-length: 3\ndate: " + dateText() + "\nserver: ambertail\n",
       3, false, true},
      // No length known: nothing, the end of the stream ends the body.
      {"'201 Created'", "[('Transfer-Encoding', 'chunked'), ('Connection', 'close')]", "iter([b'x'])",
       "date: " + dateText() + "\nserver: ambertail\n", -1, false, false},
      {"'204 No Content'", "[('Content-Length', '0')]", "[]", "date: " + dateText() + "\nserver: ambertail\n", -1, true,
       true},
      {"'304 Not Modified'", "[('Content-Length', '9'), ('Server', 'mine')]", "[]",
       "Server: mine\ncontent-length: 9\ndate: " + dateText() + "\n", 9, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.headers);
    // The "XY" prefill checks that the block is appended, not written at the start of the buffer.
    Written w = write(c.status, c.headers, c.result, snapshot(1, true, false, true, "h3=\":443\""), "XY");
    ASSERT_TRUE(w.plan.ok) << w.plan.failure;
    ASSERT_EQ(w.bytes.substr(0, 2), "XY");
    int status = 0;
    int64_t size = 0;
    std::string block = w.bytes.substr(2);
    std::string expected = c.expected + "alt-svc: h3=\":443\"\n";
    EXPECT_EQ(entries(block, &status, &size), expected);
    // The size recorded in the block must cover the whole block, including its own header.
    EXPECT_EQ(size, int64_t(block.size()));
    EXPECT_EQ(status, w.plan.status);
    // Streams never use chunked framing, whether or not a length is known.
    EXPECT_FALSE(w.plan.chunked);
    EXPECT_EQ(w.plan.declaredLength, c.declared);
    EXPECT_EQ(w.plan.suppressBody, c.suppressBody);
    EXPECT_EQ(w.plan.keepAlive, c.keepAlive);
  }
}

// Pins the exact bytes of a small staged block, so a change to the block format shows up here even
// if read() and next() change along with it.
TEST(WSGIHead, StreamBlockBytes) {
  Written w = write("'404 Nope'", "[('A', 'bc')]", "[]", snapshot(1, true, false, true));
  ASSERT_TRUE(w.plan.ok);
  const std::string d = dateText();
  std::string expected = std::string("\x00\x00\x00", 3) + char(86) +
                         std::string("\x01\x94\x00\x04", 4) + std::string("\x00\x01\x00\x02", 4) + "Abc" +
                         std::string("\x00\x0e\x00\x01", 4) + "content-length0" + std::string("\x00\x04\x00\x1d", 4) +
                         "date" + d + std::string("\x00\x06\x00\x09", 4) + "serverambertail";
  EXPECT_EQ(w.bytes, expected);
}

// A value of 65535 bytes fits and 65536 is refused, with the buffer left holding only the earlier
// bytes.
TEST(WSGIHead, OversizedStreamHeaderIsRefused) {
  Written w = write("'200 OK'", "[('A', 'x' * 65536)]", "[]", snapshot(1, true, false, true), "keep");
  EXPECT_FALSE(w.plan.ok);
  EXPECT_EQ(w.plan.failure, "rejected an oversized response header");
  EXPECT_EQ(w.bytes, "keep");
  Written fits = write("'200 OK'", "[('A', 'x' * 65535)]", "[]", snapshot(1, true, false, true));
  EXPECT_TRUE(fits.plan.ok);
}

// writeBodyPart appends each part as it is, or as a hex-length chunk when chunked: 17 bytes give
// "11". Empty parts are skipped when chunked, so no zero-size chunk ends the body early. A
// declared limit cuts a part at what remains: "abc" then "defgh" under 5 writes "abc" and "de",
// sets overflowed and leaves remaining at 0.
TEST(WSGIBodyPart, FramingAndLimit) {
  struct Case {
    const char* parts;   // a Python list of parts
    bool chunked;
    int64_t declared;    // -1 for no limit
    std::string expected;
    bool overflowed;
    int64_t remaining;
  } cases[] = {
      {"[b'abc', b'', b'de']", false, -1, "abcde", false, -1},
      {"[b'abc', b'', b'de']", true, -1, "3\r\nabc\r\n2\r\nde\r\n", false, -1},
      {"[bytearray(b'ab'), memoryview(b'cd')]", true, -1, "2\r\nab\r\n2\r\ncd\r\n", false, -1},
      {"[b'x' * 17]", true, -1, "11\r\nxxxxxxxxxxxxxxxxx\r\n", false, -1},
      {"[b'abc', b'defgh']", false, 5, "abcde", true, 0},
      {"[b'abc', b'defgh']", true, 5, "3\r\nabc\r\n2\r\nde\r\n", true, 0},
      {"[b'abc', b'de']", false, 5, "abcde", false, 0},
      {"[b'abc']", false, 5, "abc", false, 2},
      {"[b'abc', b'd']", false, 0, "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    PyRef parts = test::pyValue(c.parts);
    ByteBuffer buffer;
    // declared(-1) gives a limit with no cap, whose remaining stays -1.
    WSGIBodyLimit limit = WSGIBodyLimit::declared(c.declared);
    for (int64_t i = 0; i < at_list_size(parts.borrowed()); i++)
      ASSERT_TRUE(B::writeBodyPart(buffer, at_list_get(parts.borrowed(), i), c.chunked, limit));
    EXPECT_EQ(std::string(buffer.readableSpan().view()), c.expected);
    EXPECT_EQ(limit.overflowed, c.overflowed);
    EXPECT_EQ(limit.remaining, c.remaining);
  }
}

// A part that is not bytes-like raises TypeError, returns false and writes nothing, even with
// chunked framing on.
TEST(WSGIBodyPart, NonBytesPartIsRefused) {
  for (const char* part : {"'text'", "42", "None"}) {
    PyRef p = test::pyValue(part);
    ByteBuffer buffer;
    WSGIBodyLimit limit;
    EXPECT_FALSE(B::writeBodyPart(buffer, p.borrowed(), true, limit)) << part;
    // rfind at position 0 checks that the message starts with "TypeError".
    EXPECT_EQ(test::pendingError().rfind("TypeError", 0), 0u) << part;
    EXPECT_TRUE(buffer.isEmpty());
  }
}

// take(n) returns how much of n may be written: all of it when unlimited, otherwise at most
// remaining, which it lowers. overflowed is set only when n exceeds what is left, so take(0) on an
// exhausted limit keeps it clear while take(1) sets it. shortfall is the count still owed, and 0
// when unlimited.
TEST(WSGIBodyLimit, Take) {
  WSGIBodyLimit none = WSGIBodyLimit::unlimited();
  EXPECT_EQ(none.take(1 << 30), 1 << 30);
  EXPECT_TRUE(none.isUnlimited());
  EXPECT_EQ(none.shortfall(), 0);

  WSGIBodyLimit five = WSGIBodyLimit::declared(5);
  EXPECT_EQ(five.take(3), 3);
  EXPECT_EQ(five.shortfall(), 2);
  EXPECT_EQ(five.take(2), 2);
  EXPECT_FALSE(five.overflowed);
  EXPECT_EQ(five.take(0), 0);
  EXPECT_FALSE(five.overflowed);
  EXPECT_EQ(five.take(1), 0);
  EXPECT_TRUE(five.overflowed);
  EXPECT_EQ(five.remaining, 0);

  WSGIBodyLimit over = WSGIBodyLimit::declared(5);
  EXPECT_EQ(over.take(8), 5);
  EXPECT_TRUE(over.overflowed);
  EXPECT_EQ(over.shortfall(), 0);
}

}  // namespace
}  // namespace at
