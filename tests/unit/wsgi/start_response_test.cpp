/*
 * Tests the native start_response callable. It records the status and headers an application
 * passes, returns itself as the write() callable, and forwards write() data to a sink the server
 * installs. The tests call it from Python snippets through test::py and read its state back with
 * the WSGIStartResponse accessors. markHeadersSent, setSink and clearSink are called directly to
 * drive the server's side. Errors reach the snippet as Python exceptions, which py turns into
 * "Type: message" text.
 */
#include <gtest/gtest.h>

#include <string>

#include "python_env.h"
#include "wsgi/wsgi_start_response.h"

namespace at {
namespace {

using test::py;

// EXPECT rather than ASSERT, so a failed make() still returns and the caller's own checks fail.
PyRef makeStartResponse() {
  PyRef sr = PyRef::stealing(WSGIStartResponse::make());
  EXPECT_TRUE(sr);
  return sr;
}

TEST(WSGIStartResponse, StoresStatusAndHeadersAndReturnsWrite) {
  PyRef sr = makeStartResponse();
  EXPECT_FALSE(WSGIStartResponse::wasCalled(sr.borrowed()));
  // "w is sr" shows that the returned write callable is the start_response object itself.
  EXPECT_EQ(py("h = [('A', 'b')]\nw = sr('200 OK', h)\nresult = (w is sr, h)", {{"sr", sr.borrowed()}}),
            "(True, [('A', 'b')])");
  EXPECT_TRUE(WSGIStartResponse::wasCalled(sr.borrowed()));
  EXPECT_FALSE(WSGIStartResponse::headersSent(sr.borrowed()));
  EXPECT_EQ(py("result = s", {{"s", WSGIStartResponse::status(sr.borrowed())}}), "'200 OK'");
  EXPECT_EQ(py("result = s", {{"s", WSGIStartResponse::headers(sr.borrowed())}}), "[('A', 'b')]");
}

// Called with one argument, it acts as write(). It raises before any start_response call, and it
// accepts only bytes, refusing even bytearray. With no sink installed, write() raises even after
// the head was recorded.
TEST(WSGIStartResponse, ErrorsRaisedIntoTheApplication) {
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"sr(b'200 OK', [])", "TypeError: status must be a str"},
      {"sr()", "TypeError: start_response() takes 2 or 3 arguments"},
      {"sr('200 OK', [], None, 1)", "TypeError: start_response() takes 2 or 3 arguments"},
      {"sr('200 OK', [])\nsr('500 E', [])", "RuntimeError: start_response() called twice without exc_info"},
      {"sr(b'x')", "RuntimeError: write() before start_response()"},
      {"sr('200 OK', [])\nsr('text')", "TypeError: response body item must be bytes, not str"},
      {"sr('200 OK', [])\nsr(bytearray(b'x'))", "TypeError: response body item must be bytes, not bytearray"},
      {"sr('200 OK', [])\nsr(b'x')", "RuntimeError: write() called outside its own request"},
  };
  for (const Case& c : cases) {
    PyRef sr = makeStartResponse();
    EXPECT_EQ(py(c.source, {{"sr", sr.borrowed()}}), c.expected) << c.source;
  }
}

// A second call with exc_info replaces the stored status and headers while the head is not yet
// marked sent. This holds whether exc_info is passed by position or by keyword, as None or as a
// real tuple.
TEST(WSGIStartResponse, ExcInfoReplacesTheHeadBeforeItIsSent) {
  struct Case {
    const char* source;  // ends with a second start_response call
  } cases[] = {
      {"sr('200 OK', [])\nsr('500 E', [('X', '1')], None)"},
      {"sr('200 OK', [])\nsr('500 E', [('X', '1')], exc_info=None)"},
      {"sr('200 OK', [])\ntry:\n  1/0\nexcept Exception:\n  import sys\n  sr('500 E', [('X', '1')], sys.exc_info())"},
      {"sr('200 OK', [])\ntry:\n  1/0\nexcept Exception:\n  import sys\n  sr('500 E', [('X', '1')], exc_info=sys.exc_info())"},
  };
  for (const Case& c : cases) {
    PyRef sr = makeStartResponse();
    // Appending result = 'done' proves that the snippet ran to its end without raising.
    std::string src = std::string(c.source) + "\nresult = 'done'";
    EXPECT_EQ(py(src.c_str(), {{"sr", sr.borrowed()}}), "'done'") << c.source;
    EXPECT_EQ(py("result = (s, h)", {{"s", WSGIStartResponse::status(sr.borrowed())},
                                     {"h", WSGIStartResponse::headers(sr.borrowed())}}),
              "('500 E', [('X', '1')])");
  }
}

// After markHeadersSent, a call with exc_info re-raises the application's own exception, and an
// exc_info that is not a 3-tuple raises TypeError.
TEST(WSGIStartResponse, ExcInfoAfterTheHeadWasSentIsReraised) {
  PyRef sr = makeStartResponse();
  py("sr('200 OK', [])", {{"sr", sr.borrowed()}});
  WSGIStartResponse::markHeadersSent(sr.borrowed());
  EXPECT_EQ(py("import sys\ntry:\n  raise ValueError('original')\nexcept ValueError:\n  sr('500 E', [], sys.exc_info())",
               {{"sr", sr.borrowed()}}),
            "ValueError: original");
  EXPECT_EQ(py("import sys\ntry:\n  raise KeyError('k')\nexcept KeyError:\n  sr('500 E', [], exc_info=sys.exc_info())",
               {{"sr", sr.borrowed()}}),
            "KeyError: 'k'");
  EXPECT_EQ(py("sr('500 E', [], (1, 2))", {{"sr", sr.borrowed()}}), "TypeError: exc_info must be a 3-tuple");
  // The head that went out stays recorded.
  EXPECT_EQ(py("result = s", {{"s", WSGIStartResponse::status(sr.borrowed())}}), "'200 OK'");
}

struct SinkLog {
  std::string data;  // bytes received
  int calls = 0;     // number of writes
  bool fail = false; // raise instead of accepting
};

// Matches the sink signature that setSink takes: context is the log, 0 accepts the data, and -1
// with an exception set refuses it. The shown writes pass only bytes, which at_bytes_data reads.
int recordingSink(void* context, PyObject* self, PyObject* data) {
  auto* log = static_cast<SinkLog*>(context);
  log->calls++;
  if (log->fail) {
    at_err_set_str(at_exc_os(), "sink refused");
    return -1;
  }
  log->data.append(reinterpret_cast<const char*>(at_bytes_data(data)), size_t(at_bytes_len(data)));
  return 0;
}

TEST(WSGIStartResponse, WriteGoesToTheInstalledSinkUntilItIsRemoved) {
  PyRef sr = makeStartResponse();
  SinkLog log;
  WSGIStartResponse::setSink(sr.borrowed(), &recordingSink, &log);
  // The empty write still reaches the sink, which is why the sink sees three calls.
  EXPECT_EQ(py("w = sr('200 OK', [])\nresult = (w(b'ab'), w(b''), w(b'c'))", {{"sr", sr.borrowed()}}),
            "(None, None, None)");
  EXPECT_EQ(log.data, "abc");
  EXPECT_EQ(log.calls, 3);

  log.fail = true;
  EXPECT_EQ(py("sr(b'x')", {{"sr", sr.borrowed()}}), "OSError: sink refused");

  // After clearSink a write raises before reaching the sink, so the count stays at the four
  // earlier calls.
  WSGIStartResponse::clearSink(sr.borrowed());
  EXPECT_EQ(py("sr(b'late')", {{"sr", sr.borrowed()}}), "RuntimeError: write() called outside its own request");
  EXPECT_EQ(log.calls, 4);
}

// The statuses are built by concatenation, giving fresh objects whose counts only this test
// changes. Replacing releases the first status and holds the second once; destroying sr releases
// both the second status and the headers.
TEST(WSGIStartResponse, ReplacedAndReleasedValuesAreNotLeaked) {
  PyRef status1 = test::pyValue("'200 ' + 'first'");
  PyRef status2 = test::pyValue("'500 ' + 'second'");
  PyRef headers = test::pyValue("[('A', 'b')]");
  const int64_t s1 = at_refcnt(status1.borrowed()), s2 = at_refcnt(status2.borrowed()),
                h = at_refcnt(headers.borrowed());
  {
    PyRef sr = makeStartResponse();
    EXPECT_EQ(py("sr(a, h)\nsr(b, h, None)\nresult = 1",
                 {{"sr", sr.borrowed()}, {"a", status1.borrowed()}, {"b", status2.borrowed()}, {"h", headers.borrowed()}}),
              "1");
    EXPECT_EQ(at_refcnt(status1.borrowed()), s1);
    EXPECT_EQ(at_refcnt(status2.borrowed()), s2 + 1);
  }
  EXPECT_EQ(at_refcnt(status2.borrowed()), s2);
  EXPECT_EQ(at_refcnt(headers.borrowed()), h);
}

// Only WSGIStartResponse::make() creates one; calling the type from Python raises TypeError.
TEST(WSGIStartResponse, TypeCannotBeInstantiatedFromPython) {
  PyRef sr = makeStartResponse();
  EXPECT_EQ(py("type(sr)()", {{"sr", sr.borrowed()}}).rfind("TypeError", 0), 0u);
}

}  // namespace
}  // namespace at
