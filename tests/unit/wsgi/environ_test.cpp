/*
 * Builds WSGI environ dicts from raw request heads and checks the keys they hold. Each Request
 * parses its bytes with HTTPParser, passes the head, headers, body bytes and optional peer address
 * to WSGIRuntime::buildEnviron, and reads keys back through py, which returns repr text.
 * makeRuntime fixes the server name, port and scheme, so cases compare against those constants.
 * The cases cover root-path splitting, percent-decoding, request-line and header keys, the
 * runtime's header-key cache, the scheme and forwarded-client overrides, and reference counts
 * after environs are released.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request_parser.h"
#include "python/interned.h"
#include "python_env.h"
#include "wsgi/wsgi_environ_overrides.h"
#include "wsgi/wsgi_runtime.h"

namespace at {
namespace {

using test::py;

// A parsed request and the environ built from it.
struct Request {
  // Owned by the object because the base pointer into these bytes is passed both to the parser and
  // to buildEnviron.
  std::string bytes;                   // the raw head
  HTTPRequestHead head;                // parsed head
  // Sized to 100 in the constructor, the same header capacity passed to parse.
  std::vector<HTTPHeaderRef> headers;  // parsed headers
  PyRef environ;                       // the built environ

  // With the defaults (null addr, port -1) no peer address is given, and RequestLineValues shows
  // REMOTE_ADDR and REMOTE_PORT are then absent.
  Request(WSGIRuntime& rt, std::string raw, const char* body = "", PyObject* addr = nullptr, int64_t port = -1)
      : bytes(std::move(raw)), headers(100) {
    const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
    // The header capacity of 100 matches the length of headers.
    HTTPParseResult r = HTTPParser::parse(base, int64_t(bytes.size()), 65536, 100, headers.data(), head);
    EXPECT_TRUE(r.isComplete()) << bytes;
    // The length is taken up to the first NUL of body. b is released when the constructor ends, so
    // anything the environ needs from the body must be held by its own reference.
    PyRef b = PyRef::stealing(at_bytes(body, int64_t(std::char_traits<char>::length(body))));
    // buildEnviron returns a new reference, or null with a Python error set, which pendingError
    // turns into the failure message.
    environ = PyRef::stealing(rt.buildEnviron(base, head, headers.data(), b.borrowed(), addr, port));
    EXPECT_TRUE(environ) << test::pendingError();
  }
  // repr() of environ[key], or "MISSING".
  std::string get(const char* key) {
    // The default makes an absent key come back as the repr "'MISSING'", so absent keys compare
    // like any other value.
    std::string src = std::string("result = env.get(") + "'" + key + "', 'MISSING')";
    return py(src.c_str(), {{"env", environ.borrowed()}});
  }
};

// An empty rootPath gives an empty SCRIPT_NAME and leaves the whole path in PATH_INFO.
WSGIRuntime makeRuntime(const char* rootPath = "", bool multiprocess = false, bool multithread = false) {
  PyRef app = test::pyValue("lambda e, s: []");
  // The application object must outlive the runtime; tests keep it forever.
  PyObject* keep = app.take();
  auto rt = WSGIRuntime::init(keep, "example.org", "8080", "http", rootPath, multiprocess, multithread);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Builds a fresh runtime for each call. For example, get("/app/x", "/app") returns "'/app' '/x'".
std::string get(const char* target, const char* rootPath) {
  WSGIRuntime rt = makeRuntime(rootPath);
  Request r(rt, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return r.get("SCRIPT_NAME") + " " + r.get("PATH_INFO");
}

// SCRIPT_NAME is always the root path, and the prefix is stripped from PATH_INFO only when it ends
// at a segment boundary: "/app" is followed by the end or by "/". For "/app/%41?q=1" the prefix is
// removed first, then "%41" is decoded, and the query never reaches PATH_INFO.
TEST(WSGIEnviron, RootPathIsStrippedOnlyFromPathsBelowIt) {
  struct Case {
    const char* target;
    const char* root;
    const char* expected;  // SCRIPT_NAME and PATH_INFO
  } cases[] = {
      {"/app/x", "/app", "'/app' '/x'"},
      {"/app", "/app", "'/app' ''"},
      {"/app/", "/app", "'/app' '/'"},
      {"/ap", "/app", "'/app' '/ap'"},             // shorter than the root path
      {"/apple", "/app", "'/app' '/apple'"},       // shares bytes, not a segment
      {"/xyz/q", "/app", "'/app' '/xyz/q'"},       // same length, different bytes
      {"/app/%41?q=1", "/app", "'/app' '/A'"},     // decoded after stripping
      {"/app/x", "", "'' '/app/x'"},
      // Both halves show the path's bytes one character each.
      {"/caf\xc3\xa9/x", "/caf\xc3\xa9", "'/cafÃ©' '/x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.target, c.root), c.expected) << c.target << " under " << c.root;
}

// Malformed escapes such as "%zz" and a trailing "%2" pass through literally, "+" stays a plus,
// and both spellings of "%2F" decode to a real slash.
TEST(WSGIEnviron, PathIsPercentDecodedToLatin1) {
  struct Case {
    const char* target;
    const char* pathInfo;
  } cases[] = {
      {"/a%2Fb", "'/a/b'"},
      {"/a%2fb", "'/a/b'"},
      {"/a%zz", "'/a%zz'"},
      {"/a%2", "'/a%2'"},
      {"/a+b", "'/a+b'"},
      {"/caf%C3%A9", "'/cafÃ©'"},  // UTF-8 bytes, one character each
      {"/caf\xc3\xa9", "'/cafÃ©'"},
      {"/x?y=%20", "'/x'"},
  };
  // A new runtime per case, so no cache state carries over between targets.
  for (const Case& c : cases) {
    WSGIRuntime rt = makeRuntime();
    Request r(rt, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.get("PATH_INFO"), c.pathInfo) << c.target;
  }
}

// An uncommon method is kept as sent, the query string is not decoded ("%20" stays), and
// REMOTE_PORT is a string. The second request has no peer address, so both REMOTE keys are absent.
TEST(WSGIEnviron, RequestLineValues) {
  WSGIRuntime rt = makeRuntime();
  PyRef addr = PyRef::stealing(at_str_latin1("10.1.2.3", 8));
  Request r(rt, "PURGE /p?a=1&b=%20 HTTP/1.0\r\nHost: x\r\n\r\n", "", addr.borrowed(), 40000);
  EXPECT_EQ(r.get("REQUEST_METHOD"), "'PURGE'");
  EXPECT_EQ(r.get("QUERY_STRING"), "'a=1&b=%20'");
  EXPECT_EQ(r.get("SERVER_PROTOCOL"), "'HTTP/1.0'");
  EXPECT_EQ(r.get("REMOTE_ADDR"), "'10.1.2.3'");
  EXPECT_EQ(r.get("REMOTE_PORT"), "'40000'");

  Request g(rt, "GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(g.get("REQUEST_METHOD"), "'GET'");
  EXPECT_EQ(g.get("QUERY_STRING"), "''");
  EXPECT_EQ(g.get("SERVER_PROTOCOL"), "'HTTP/1.1'");
  EXPECT_EQ(g.get("REMOTE_ADDR"), "'MISSING'");
  EXPECT_EQ(g.get("REMOTE_PORT"), "'MISSING'");
  // The method text is the interned one.
  EXPECT_EQ(py("result = env['REQUEST_METHOD'] is m", {{"env", g.environ.borrowed()}, {"m", Interned::get(PyKey::mGET)}}),
            "True");
}

// The multiprocess and multithread flags passed to makeRuntime come back as wsgi.multiprocess and
// wsgi.multithread. The first request is then changed and its input drained, and the second must
// still see the original SERVER_NAME and the full body.
TEST(WSGIEnviron, ConstantKeysComeFromThePrototype) {
  WSGIRuntime rt = makeRuntime("/root", true, false);
  Request r(rt, "GET /root/a HTTP/1.1\r\nHost: x\r\n\r\n", "body");
  EXPECT_EQ(r.get("SERVER_NAME"), "'example.org'");
  EXPECT_EQ(r.get("SERVER_PORT"), "'8080'");
  EXPECT_EQ(r.get("wsgi.url_scheme"), "'http'");
  EXPECT_EQ(r.get("wsgi.version"), "(1, 0)");
  EXPECT_EQ(r.get("wsgi.multiprocess"), "True");
  EXPECT_EQ(r.get("wsgi.multithread"), "False");
  EXPECT_EQ(r.get("wsgi.run_once"), "False");
  EXPECT_EQ(r.get("wsgi.input_terminated"), "True");
  EXPECT_EQ(py("import sys\nresult = env['wsgi.errors'] is sys.stderr", {{"env", r.environ.borrowed()}}), "True");
  EXPECT_EQ(py("result = env['wsgi.file_wrapper'].__name__", {{"env", r.environ.borrowed()}}), "'FileWrapper'");
  EXPECT_EQ(py("result = env['wsgi.input'].read()", {{"env", r.environ.borrowed()}}), "b'body'");

  // Each request gets its own copy: changing one environ leaves the next alone.
  py("env['SERVER_NAME'] = 'changed'; env['wsgi.input'].read()", {{"env", r.environ.borrowed()}});
  Request next(rt, "GET /root/a HTTP/1.1\r\nHost: x\r\n\r\n", "body");
  EXPECT_EQ(next.get("SERVER_NAME"), "'example.org'");
  EXPECT_EQ(py("result = env['wsgi.input'].read()", {{"env", next.environ.borrowed()}}), "b'body'");
}

// Repeated Accept lines in any case join with ", " in order. Content-Type and Content-Length
// become CGI keys without the HTTP_ prefix. Cookie lines join with "; ". A header spelled with
// underscores and the Proxy header produce no key.
TEST(WSGIEnviron, HeadersBecomeKeys) {
  WSGIRuntime rt = makeRuntime();
  Request r(rt,
            "POST /h HTTP/1.1\r\n"
            "Host: example\r\n"
            "Accept: a\r\n"
            "accept: b\r\n"
            "ACCEPT: c\r\n"
            "X_Forwarded_For: 1.2.3.4\r\n"
            "X-Forwarded-For: 5.6.7.8\r\n"
            "Proxy: http://evil\r\n"
            "cOnTeNt-TyPe: text/plain\r\n"
            "Content-Length: 2\r\n"
            "X-Custom-Header9: v\xe9\r\n"
            "Cookie: a=1\r\n"
            "content-length: 2\r\n"
            "cookie: b=2; c=3\r\n"
            "\r\n");
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"HTTP_HOST", "'example'"},
      {"HTTP_ACCEPT", "'a, b, c'"},
      {"HTTP_X_FORWARDED_FOR", "'5.6.7.8'"},  // the underscore spelling is dropped, not merged
      {"HTTP_PROXY", "'MISSING'"},
      {"CONTENT_TYPE", "'text/plain'"},
      {"HTTP_CONTENT_TYPE", "'MISSING'"},
      {"CONTENT_LENGTH", "'2'"},  // a repeated length is still one number
      {"HTTP_COOKIE", "'a=1; b=2; c=3'"},  // cookies join as one cookie list
      {"HTTP_CONTENT_LENGTH", "'MISSING'"},
      {"HTTP_X_CUSTOM_HEADER9", "'vé'"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.get(c.key), c.value) << c.key;
  // Lists every key mentioning a forward or a proxy, in any case, to show the dash spelling is the
  // only one that survives.
  EXPECT_EQ(py("result = sorted(k for k in env if 'FORWARDED' in k.upper() or 'PROXY' in k.upper())",
               {{"env", r.environ.borrowed()}}),
            "['HTTP_X_FORWARDED_FOR']");
}

// An absolute-form target gives its path and query like an origin-form one,
// and its host replaces the Host header's.
TEST(WSGIEnviron, AbsoluteFormTargetsGiveTheirPathAndHost) {
  struct Case {
    const char* request;
    const char* root;
    const char* expected;  // SCRIPT_NAME, PATH_INFO, QUERY_STRING, HTTP_HOST
  } cases[] = {
      {"GET http://example.com:8080/env?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", "",
       "'' '/env' 'x=1' 'example.com:8080'"},
      {"GET HTTP://h/a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n", "", "'' '/a/b' '' 'h'"},
      {"GET https://[::1]/app/x?q HTTP/1.1\r\nHost: h\r\n\r\n", "/app", "'/app' '/x' 'q' '[::1]'"},
      {"GET http://h HTTP/1.1\r\nHost:\r\n\r\n", "", "'' '/' '' 'h'"},
      {"GET http://h?x HTTP/1.0\r\n\r\n", "", "'' '/' 'x' 'h'"},  // no Host header at all
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "", "'' '*' '' 'h'"},
      {"GET /p HTTP/1.1\r\nHost: h:81\r\n\r\n", "", "'' '/p' '' 'h:81'"},
  };
  // A new runtime per case because the root path differs.
  for (const Case& c : cases) {
    WSGIRuntime rt = makeRuntime(c.root);
    Request r(rt, c.request);
    EXPECT_EQ(r.get("SCRIPT_NAME") + " " + r.get("PATH_INFO") + " " + r.get("QUERY_STRING") + " " + r.get("HTTP_HOST"),
              c.expected)
        << c.request;
  }
}

// The cache is keyed by the exact spelling of the name. Repeating "Host" and "X-One" with other
// values adds nothing, while the lowercase "host" and "x-one" add two entries.
TEST(WSGIEnviron, HeaderKeysAreCachedPerNameSpelling) {
  WSGIRuntime rt = makeRuntime();
  Request a(rt, "GET / HTTP/1.1\r\nHost: x\r\nX-One: 1\r\n\r\n");
  const int64_t afterFirst = rt.cachedHeaderKeys();
  Request b(rt, "GET / HTTP/1.1\r\nHost: y\r\nX-One: 2\r\n\r\n");
  EXPECT_EQ(rt.cachedHeaderKeys(), afterFirst);
  Request c(rt, "GET / HTTP/1.1\r\nhost: z\r\nx-one: 3\r\n\r\n");
  EXPECT_EQ(rt.cachedHeaderKeys(), afterFirst + 2);
  // Both spellings give the same interned key.
  EXPECT_EQ(py("result = [k for k in a if k.startswith('HTTP_')] == [k for k in c if k.startswith('HTTP_')]",
               {{"a", a.environ.borrowed()}, {"c", c.environ.borrowed()}}),
            "True");
  EXPECT_EQ(c.get("HTTP_X_ONE"), "'3'");
}

// Four rounds of 90 names each give 360 distinct spellings besides Host. The checks afterwards
// only require the cache to stay between 200 and 256 entries while every round's last header is
// still found.
TEST(WSGIEnviron, ManyDistinctHeaderNamesStillWorkOnceTheCacheIsFull) {
  WSGIRuntime rt = makeRuntime();
  // 4 rounds of 90 names each, more than the cache keeps.
  for (char letter : {'a', 'b', 'c', 'd'}) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 90; i++) head += std::string(1, letter) + "-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    head += "\r\n";
    Request r(rt, head);
    // Subtracting 32 turns the lowercase ASCII letter into its uppercase form, so 'a' gives
    // "HTTP_A_H89".
    std::string key = std::string("HTTP_") + char(letter - 32) + "_H89";
    EXPECT_EQ(r.get(key.c_str()), "'89'");
  }
  EXPECT_LE(rt.cachedHeaderKeys(), 256);
  EXPECT_GE(rt.cachedHeaderKeys(), 200);
}

// setScheme(true) switches wsgi.url_scheme to https. applyForwarded then replaces the client
// address and, with https false, sets the scheme back to http.
TEST(WSGIEnviron, OverridesForSchemeAndForwardedClient) {
  WSGIRuntime rt = makeRuntime();
  PyRef addr = PyRef::stealing(at_str_latin1("10.0.0.1", 8));
  Request r(rt, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", addr.borrowed(), 1234);
  ASSERT_TRUE(WSGIEnvironOverrides::setScheme(r.environ.borrowed(), true));
  EXPECT_EQ(r.get("wsgi.url_scheme"), "'https'");

  ForwardedInfo info;
  info.client = ByteSpan(std::string_view("203.0.113.5"));
  info.https = false;
  ASSERT_TRUE(WSGIEnvironOverrides::applyForwarded(r.environ.borrowed(), info));
  EXPECT_EQ(r.get("REMOTE_ADDR"), "'203.0.113.5'");
  // No port comes with the forwarded client, so REMOTE_PORT becomes empty rather than keeping
  // 1234.
  EXPECT_EQ(r.get("REMOTE_PORT"), "''");
  EXPECT_EQ(r.get("wsgi.url_scheme"), "'http'");

  // Nothing forwarded: nothing changes.
  Request s(rt, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", addr.borrowed(), 1234);
  // A default ForwardedInfo leaves the peer address and port as built.
  ASSERT_TRUE(WSGIEnvironOverrides::applyForwarded(s.environ.borrowed(), ForwardedInfo{}));
  EXPECT_EQ(s.get("REMOTE_ADDR"), "'10.0.0.1'");
  EXPECT_EQ(s.get("REMOTE_PORT"), "'1234'");
}

// The head is parsed once and three environs are built from it. Each round reads the input through
// readline, iteration and read, then drops the environ, so any references it took to body and addr
// must have been returned by the end.
TEST(WSGIEnviron, ReleasingTheEnvironReleasesEverythingItHeld) {
  WSGIRuntime rt = makeRuntime();
  PyRef body = PyRef::stealing(at_bytes("a\nbody", 6));
  PyRef addr = PyRef::stealing(at_str_latin1("10.0.0.1", 8));
  // Counts are taken after the test's own references exist and before any environ is built.
  const int64_t bodyBefore = at_refcnt(body.borrowed()), addrBefore = at_refcnt(addr.borrowed());
  const std::string raw = "POST /x?q HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nX-A: 2\r\nContent-Length: 6\r\n\r\n";
  std::vector<HTTPHeaderRef> headers(100);
  HTTPRequestHead head;
  const auto* base = reinterpret_cast<const uint8_t*>(raw.data());
  ASSERT_TRUE(HTTPParser::parse(base, int64_t(raw.size()), 65536, 100, headers.data(), head).isComplete());
  for (int round = 0; round < 3; round++) {
    PyRef environ = PyRef::stealing(rt.buildEnviron(base, head, headers.data(), body.borrowed(), addr.borrowed(), 9));
    ASSERT_TRUE(environ);
    // Reading hands out slices or the body itself; both are released again.
    EXPECT_EQ(py("i = env['wsgi.input']\nresult = (i.readline(), list(i), i.read())", {{"env", environ.borrowed()}}),
              "(b'a\\n', [b'body'], b'')");
    // After the first script the stream is at its end, so a further read gives empty bytes.
    EXPECT_EQ(py("result = env['wsgi.input'].read()", {{"env", environ.borrowed()}}), "b''");
  }
  EXPECT_EQ(at_refcnt(body.borrowed()), bodyBefore);
  EXPECT_EQ(at_refcnt(addr.borrowed()), addrBefore);
}

}  // namespace
}  // namespace at
