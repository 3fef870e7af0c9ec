/*
 * Tests the ASGI scope builder by parsing raw request heads and reading the resulting scope dicts
 * through Python expressions. Head parses once and can rebuild under different Options. scopeOf
 * builds a scope and checks that it succeeded, and field shows one key's repr or MISSING. The
 * cases cover path decoding under a root path, query strings, header lowering and the name cache,
 * absolute-form targets, versions and extensions, and scope types. They also cover server
 * defaults, per-scope copies of lifespan state, moving the builder, and the reference and block
 * counts after release.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asgi/asgi_scope_builder.h"
#include "http/request_parser.h"
#include "python/interned.h"
#include "python_env.h"

namespace at {
namespace {

using test::show;

// What a caller passes to build besides the head.
struct Options {
  PyObject* client = nullptr;        // client tuple, or null
  PyObject* scheme = nullptr;        // scheme override, or null
  bool websocket = false;            // a WebSocket scope
  bool webtransport = false;         // a WebTransport scope
  PyObject* subprotocols = nullptr;  // WebSocket subprotocol list, or null
  uint8_t httpMajor = 1;             // 2 and 3 stand for a head rendered from a stream
};

// A parsed request head; its slices point into `bytes`.
struct Head {
  std::string bytes;                   // the raw head
  HTTPRequestHead head;                // parsed head
  std::vector<HTTPHeaderRef> headers;  // parsed headers

  // The header array is sized to the same 400 that is passed to the parser as its header count.
  explicit Head(std::string raw) : bytes(std::move(raw)), headers(400) {
    HTTPParseResult r = HTTPParser::parse(base(), int64_t(bytes.size()), 65536, 400, headers.data(), head);
    EXPECT_TRUE(r.isComplete()) << bytes;
  }
  const uint8_t* base() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  // The built scope (a new reference), or null with the exception pending.
  PyObject* build(ASGIScopeBuilder& builder, const Options& o = {}) {
    // The head is changed in place, so each build uses the httpMajor of its own Options, not the
    // one from the request line.
    head.httpMajor = o.httpMajor;
    return builder.build(base(), head, headers.data(), o.client, o.scheme, o.websocket, o.webtransport,
                         o.subprotocols);
  }
};

PyRef scopeOf(ASGIScopeBuilder& builder, const std::string& raw, const Options& o = {}) {
  Head h(raw);
  // Takes ownership of the new reference; on null, the pending error text is taken into the
  // failure message.
  PyRef scope = PyRef::stealing(h.build(builder, o));
  EXPECT_TRUE(scope) << test::takeError() << " for " << raw;
  return scope;
}

// repr() of scope[key], or "MISSING".
std::string field(const PyRef& scope, const char* key) {
  // E.g. key "path" gives s.get('path', 'MISSING'), so an absent key shows as 'MISSING' with
  // quotes.
  std::string expression = std::string("s.get('") + key + "', 'MISSING')";
  return show(expression.c_str(), {{"s", scope.borrowed()}});
}

// Scheme http and server example.org:8080 are fixed here; a failed init is recorded as a failure
// and then aborts, since no builder can be returned.
ASGIScopeBuilder makeBuilder(const char* rootPath = "", PyObject* state = nullptr,
                             int64_t scratchCapacity = ASGIScopeBuilder::defaultScratchCapacity) {
  auto b = ASGIScopeBuilder::init("http", rootPath, "example.org", 8080, state, scratchCapacity);
  if (!b) {
    ADD_FAILURE() << test::takeError();
    std::abort();
  }
  return std::move(*b);
}

// A minimal HTTP/1.1 GET with Host h, so every such scope's headers are [(b'host', b'h')].
std::string get(const char* target) { return std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

TEST(ASGIScope, HTTPRequestUnderARootPath) {
  ASGIScopeBuilder builder = makeBuilder("/api");
  PyRef client = test::value("('10.0.0.1', 5000)");
  // The path is decoded (%20 becomes a space) and cut below /api, while raw_path keeps the
  // received bytes, root included.
  PyRef scope = scopeOf(builder, get("/api/x%20y?q=1"), {.client = client.borrowed()});
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {
      {"type", "'http'"},
      {"asgi", "mappingproxy({'version': '3.0', 'spec_version': '2.3'})"},
      {"http_version", "'1.1'"},
      {"method", "'GET'"},
      {"scheme", "'http'"},
      {"path", "'/x y'"},
      {"raw_path", "b'/api/x%20y'"},
      {"query_string", "b'q=1'"},
      {"root_path", "'/api'"},
      {"headers", "[(b'host', b'h')]"},
      {"client", "('10.0.0.1', 5000)"},
      {"server", "('example.org', 8080)"},
      {"extensions", "'MISSING'"},
      {"state", "'MISSING'"},
      {"subprotocols", "'MISSING'"},
  };
  for (const Case& c : cases) EXPECT_EQ(field(scope, c.key), c.expected) << c.key;
  // Twelve keys: the fifteen cases above less the three shown as MISSING.
  EXPECT_EQ(show("len(s)", {{"s", scope.borrowed()}}), "12");
  // The client tuple is stored by reference, and the method is the interned GET object.
  EXPECT_EQ(show("s['client'] is c", {{"s", scope.borrowed()}, {"c", client.borrowed()}}), "True");
  EXPECT_EQ(show("s['method'] is m", {{"s", scope.borrowed()}, {"m", Interned::get(PyKey::mGET)}}), "True");

  // The version mapping is one read-only object shared by every scope, and
  // a scope changed by one application leaves the next alone.
  PyRef next = scopeOf(builder, get("/api/b"));
  EXPECT_EQ(show("a['asgi'] is b['asgi']", {{"a", scope.borrowed()}, {"b", next.borrowed()}}), "True");
  // The asgi mapping is a read-only proxy, so item assignment raises TypeError.
  EXPECT_EQ(show("__import__('operator').setitem(a['asgi'], 'version', '2.0')", {{"a", scope.borrowed()}}),
            "TypeError: 'mappingproxy' object does not support item assignment");
  // Only this scope's own dict is changed; the third scope shows the builder still gives the
  // original type and root path.
  show("[s.__setitem__('type', 'changed'), s.__setitem__('root_path', '/x')]", {{"s", scope.borrowed()}});
  PyRef third = scopeOf(builder, get("/api/c"));
  EXPECT_EQ(field(third, "type") + field(third, "root_path"), "'http''/api'");
}

TEST(ASGIScope, PathIsTheDecodedPathBelowTheRootPath) {
  struct Case {
    const char* target;
    const char* root;
    const char* path;
    const char* rawPath;
  } cases[] = {
      {"/api/x%20y", "/api", "'/x y'", "b'/api/x%20y'"},
      {"/api", "/api", "''", "b'/api'"},
      {"/api/", "/api", "'/'", "b'/api/'"},
      {"/apiary/x", "/api", "'/apiary/x'", "b'/apiary/x'"},  // shares bytes, not a segment
      {"/ap", "/api", "'/ap'", "b'/ap'"},                    // shorter than the root path
      {"/api%2Fx", "/api", "'/api/x'", "b'/api%2Fx'"},       // compared before decoding
      {"/x/api/y", "/api", "'/x/api/y'", "b'/x/api/y'"},
      {"/a%2Fb", "", "'/a/b'", "b'/a%2Fb'"},
      {"/a%2fb%zz%2", "", "'/a/b%zz%2'", "b'/a%2fb%zz%2'"},
      {"/a+b?c+d", "", "'/a+b'", "b'/a+b'"},
      {"/caf%C3%A9", "", "'/café'", "b'/caf%C3%A9'"},
      {"/caf\xc3\xa9", "", "'/café'", "b'/caf\\xc3\\xa9'"},
      {"/x%FF", "", "'/x\\udcff'", "b'/x%FF'"},  // not UTF-8: a surrogate escape
      {"/x\xff", "", "'/x\\udcff'", "b'/x\\xff'"},
      {"*", "", "'*'", "b'*'"},
  };
  // Each case needs a builder of its own because the root path is fixed at init.
  for (const Case& c : cases) {
    ASGIScopeBuilder builder = makeBuilder(c.root);
    PyRef scope = scopeOf(builder, get(c.target));
    EXPECT_EQ(field(scope, "path") + " " + field(scope, "raw_path"), std::string(c.path) + " " + c.rawPath)
        << c.target << " under " << c.root;
  }
}

// An absent query (/p) and an empty one after ? (/p?) both give the shared interned empty bytes; a
// non-empty query stays undecoded.
TEST(ASGIScope, QueryStringIsRawBytesAndSharedWhenEmpty) {
  ASGIScopeBuilder builder = makeBuilder();
  PyRef a = scopeOf(builder, get("/p"));
  PyRef b = scopeOf(builder, get("/p?"));
  PyRef c = scopeOf(builder, get("/p?a=1&b=%20&c=\xc3\xa9"));
  EXPECT_EQ(field(a, "query_string"), "b''");
  EXPECT_EQ(show("a['query_string'] is e and b['query_string'] is e",
                 {{"a", a.borrowed()}, {"b", b.borrowed()}, {"e", Interned::emptyBytes}}),
            "True");
  EXPECT_EQ(field(c, "query_string"), "b'a=1&b=%20&c=\\xc3\\xa9'");
}

// Names are lower-cased and repeats are kept as separate pairs in order; underscores and non-ASCII
// value bytes pass unchanged, and an empty value gives b''.
TEST(ASGIScope, HeadersArePairsOfLowerCasedNamesAndRawValues) {
  ASGIScopeBuilder builder = makeBuilder();
  PyRef scope = scopeOf(builder,
                        "POST /h HTTP/1.1\r\n"
                        "Host: example\r\n"
                        "X-Custom: v\xe9\r\n"
                        "Accept: a\r\n"
                        "ACCEPT: b\r\n"
                        "X_Under_Score: 1\r\n"
                        "Cookie: a=1\r\n"
                        "cookie: b=2\r\n"
                        "Empty:\r\n"
                        "Content-Length: 0\r\n"
                        "\r\n");
  EXPECT_EQ(field(scope, "headers"),
            "[(b'host', b'example'), (b'x-custom', b'v\\xe9'), (b'accept', b'a'), (b'accept', b'b'), "
            "(b'x_under_score', b'1'), (b'cookie', b'a=1'), (b'cookie', b'b=2'), (b'empty', b''), "
            "(b'content-length', b'0')]");
  EXPECT_EQ(show("all(type(p) is tuple and len(p) == 2 for p in s['headers'])", {{"s", scope.borrowed()}}), "True");
}

TEST(ASGIScope, HeaderNamesAreCachedPerSpelling) {
  ASGIScopeBuilder builder = makeBuilder();
  PyRef a = scopeOf(builder, "GET / HTTP/1.1\r\nHost: x\r\nX-One: 1\r\n\r\n");
  const int64_t afterFirst = builder.cachedHeaderNames();
  // Host and X-One fill two entries on the first build.
  EXPECT_EQ(afterFirst, 2);
  PyRef b = scopeOf(builder, "GET / HTTP/1.1\r\nHost: y\r\nX-One: 2\r\n\r\n");
  // The same spellings hit the cache, so the count stays the same and the second scope reuses the
  // same name objects, as the identity check shows.
  EXPECT_EQ(builder.cachedHeaderNames(), afterFirst);
  EXPECT_EQ(show("[p[0] for p in a['headers']] == [p[0] for p in b['headers']] and "
                 "all(x[0] is y[0] for x, y in zip(a['headers'], b['headers']))",
                 {{"a", a.borrowed()}, {"b", b.borrowed()}}),
            "True");
  // Another spelling is another entry with the same lower-cased name.
  PyRef c = scopeOf(builder, "GET / HTTP/1.1\r\nhost: z\r\nx-ONE: 3\r\n\r\n");
  // host and x-ONE are new spellings, so they add two entries even though they lower to the same
  // bytes as before.
  EXPECT_EQ(builder.cachedHeaderNames(), afterFirst + 2);
  EXPECT_EQ(field(c, "headers"), "[(b'host', b'z'), (b'x-one', b'3')]");
}

TEST(ASGIScope, ManyDistinctHeaderNamesStillWorkOnceTheCacheIsFull) {
  ASGIScopeBuilder builder = makeBuilder();
  // 4 rounds of 90 names each, more than the cache keeps.
  for (char letter : {'A', 'B', 'C', 'D'}) {
    std::string raw = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 90; i++) raw += std::string(1, letter) + "-Name-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    raw += "\r\n";
    // Each head is built twice, so names met a second time give the same result whether or not
    // they were cached.
    for (int repeat = 0; repeat < 2; repeat++) {
      PyRef scope = scopeOf(builder, raw);
      // letter | 0x20 lowers the ASCII letter, e.g. 'A' (0x41) becomes 'a' (0x61).
      std::string expected = std::string("(b'") + char(letter | 0x20) + "-name-89', b'89')";
      EXPECT_EQ(show("s['headers'][-1]", {{"s", scope.borrowed()}}), expected);
      EXPECT_EQ(show("len(s['headers'])", {{"s", scope.borrowed()}}), "91");
    }
  }
  // The cache holds 256 names after 361 distinct spellings (4 × 90 plus Host), yet every build
  // still gave the right last header.
  EXPECT_EQ(builder.cachedHeaderNames(), 256);
}

TEST(ASGIScope, AHeaderNameLongerThanTheScratchBufferFailsTheBuild) {
  // A 16-byte scratch buffer, so the 16-byte name below fits exactly.
  ASGIScopeBuilder builder = makeBuilder("", nullptr, 16);
  const std::string fits = "X-Sixteen-Bytes!";  // 16 bytes
  PyRef ok = scopeOf(builder, "GET / HTTP/1.1\r\nHost: x\r\n" + fits + ": 1\r\n\r\n");
  EXPECT_EQ(show("s['headers'][1]", {{"s", ok.borrowed()}}), "(b'x-sixteen-bytes!', b'1')");

  // X-Sixteen-Bytes!X is 17 bytes, one over the scratch size, so the build fails with ValueError.
  Head tooLong("GET / HTTP/1.1\r\nHost: x\r\n" + fits + "X: 1\r\n\r\n");
  EXPECT_EQ(tooLong.build(builder), nullptr);
  EXPECT_EQ(test::takeError(), "ValueError: a header name is longer than the scratch buffer");

  // A path that does not fit is left as received rather than failing.
  PyRef longPath = scopeOf(builder, get("/aaaaaaaaaaaaaaa%41"));
  EXPECT_EQ(field(longPath, "path"), "'/aaaaaaaaaaaaaaa%41'");
  PyRef shortPath = scopeOf(builder, get("/aaaaaaaaaaaa%41"));
  EXPECT_EQ(field(shortPath, "path"), "'/aaaaaaaaaaaaA'");
}

// An absolute-form target gives its path like an origin-form one, and its
// host is what the application sees as the Host header.
TEST(ASGIScope, AbsoluteFormTargetsGiveTheirPathAndHost) {
  // A Host header is answered with the target's authority in its place, matched
  // case-insensitively, and is added at the end when the request has none. The brackets of an IPv6
  // literal are kept, and a target with no path gives /.
  struct Case {
    const char* request;
    const char* root;
    const char* expected;  // path, raw_path, query_string, headers
  } cases[] = {
      {"GET http://example.com:8080/env?x=1 HTTP/1.1\r\nHost: other\r\nX-A: 1\r\n\r\n", "",
       "'/env' b'/env' b'x=1' [(b'host', b'example.com:8080'), (b'x-a', b'1')]"},
      {"GET http://h/a HTTP/1.1\r\nX-A: 1\r\nhOsT: other\r\n\r\n", "",
       "'/a' b'/a' b'' [(b'x-a', b'1'), (b'host', b'h')]"},
      {"GET https://[::1]/app/x%20y?q HTTP/1.1\r\nHost: h\r\n\r\n", "/app",
       "'/x y' b'/app/x%20y' b'q' [(b'host', b'[::1]')]"},
      {"GET http://h?x HTTP/1.0\r\nX-A: 1\r\n\r\n", "", "'/' b'/' b'x' [(b'x-a', b'1'), (b'host', b'h')]"},
      {"GET /p HTTP/1.1\r\nHost: h:81\r\n\r\n", "", "'/p' b'/p' b'' [(b'host', b'h:81')]"},
  };
  for (const Case& c : cases) {
    ASGIScopeBuilder builder = makeBuilder(c.root);
    PyRef scope = scopeOf(builder, c.request);
    EXPECT_EQ(field(scope, "path") + " " + field(scope, "raw_path") + " " + field(scope, "query_string") + " " +
                  field(scope, "headers"),
              c.expected)
        << c.request;
  }
}

// httpMajor 2 or 3 sets http_version to '2' or '3' whatever the request line says; only HTTP/3
// scopes carry the webtransport extension, and the flag changes only the type.
TEST(ASGIScope, VersionsAndExtensions) {
  struct Case {
    const char* version;  // of the request line
    uint8_t httpMajor;
    bool webtransport;
    const char* expected;  // type, http_version, extensions
  } cases[] = {
      {"HTTP/1.0", 1, false, "'http' '1.0' 'MISSING'"},
      {"HTTP/1.1", 1, false, "'http' '1.1' 'MISSING'"},
      {"HTTP/1.1", 2, false, "'http' '2' 'MISSING'"},
      {"HTTP/1.1", 3, false, "'http' '3' {'webtransport': {}}"},
      {"HTTP/1.1", 3, true, "'webtransport' '3' {'webtransport': {}}"},
  };
  ASGIScopeBuilder builder = makeBuilder();
  for (const Case& c : cases) {
    PyRef scope = scopeOf(builder, std::string("GET / ") + c.version + "\r\nHost: h\r\n\r\n",
                          {.webtransport = c.webtransport, .httpMajor = c.httpMajor});
    // The extension's inner mapping is shown through dict() because it is a read-only proxy.
    std::string extensions = show("{k: dict(v) for k, v in s['extensions'].items()} if 'extensions' in s else 'MISSING'",
                                  {{"s", scope.borrowed()}});
    EXPECT_EQ(field(scope, "type") + " " + field(scope, "http_version") + " " + extensions, c.expected)
        << c.version << " " << int(c.httpMajor);
  }
  // The extensions cannot be changed by one application for the others.
  PyRef scope = scopeOf(builder, get("/"), {.httpMajor = 3});
  EXPECT_EQ(show("__import__('operator').setitem(s['extensions']['webtransport'], 'x', 1)", {{"s", scope.borrowed()}}),
            "TypeError: 'mappingproxy' object does not support item assignment");
}

// PURGE shows that a method outside the common set passes through; websocket and webtransport
// scopes have no method, and subprotocols appear only when a list is given.
TEST(ASGIScope, MethodsAndScopeTypes) {
  ASGIScopeBuilder builder = makeBuilder();
  PyRef purge = scopeOf(builder, "PURGE /p HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(field(purge, "method"), "'PURGE'");

  PyRef subprotocols = test::value("['chat', 'superchat']");
  PyRef ws = scopeOf(builder, get("/ws"), {.websocket = true, .subprotocols = subprotocols.borrowed()});
  EXPECT_EQ(field(ws, "type") + " " + field(ws, "method") + " " + field(ws, "subprotocols"),
            "'websocket' 'MISSING' ['chat', 'superchat']");
  PyRef plainWS = scopeOf(builder, get("/ws"), {.websocket = true});
  EXPECT_EQ(field(plainWS, "type") + " " + field(plainWS, "subprotocols"), "'websocket' 'MISSING'");
  PyRef wt = scopeOf(builder, get("/wt"), {.webtransport = true, .httpMajor = 3});
  EXPECT_EQ(field(wt, "type") + " " + field(wt, "method"), "'webtransport' 'MISSING'");

  PyRef https = test::value("'https'");
  PyRef secure = scopeOf(builder, get("/"), {.scheme = https.borrowed()});
  PyRef plain = scopeOf(builder, get("/"));
  // The scheme option overrides the builder's default for that one scope only.
  EXPECT_EQ(field(secure, "scheme") + " " + field(plain, "scheme"), "'https' 'http'");
}

// A null scheme gives http, a null root path gives '', a null host leaves server out, and port -1
// gives a None port.
TEST(ASGIScope, ServerAndDefaultsFromInit) {
  struct Case {
    const char* scheme;
    const char* rootPath;
    const char* host;
    int port;
    const char* expected;  // scheme, root_path, server
  } cases[] = {
      {"https", "/r", "::1", 443, "'https' '/r' ('::1', 443)"},
      {nullptr, nullptr, nullptr, 80, "'http' '' 'MISSING'"},
      {"http", "", "/run/app.sock", -1, "'http' '' ('/run/app.sock', None)"},
  };
  for (const Case& c : cases) {
    auto builder = ASGIScopeBuilder::init(c.scheme, c.rootPath, c.host, c.port, nullptr, 1024);
    ASSERT_TRUE(builder) << test::takeError();
    PyRef scope = scopeOf(*builder, get("/"));
    EXPECT_EQ(field(scope, "scheme") + " " + field(scope, "root_path") + " " + field(scope, "server"), c.expected);
  }
}

TEST(ASGIScope, EachScopeGetsItsOwnCopyOfTheLifespanState) {
  PyRef db = test::value("object()");
  PyRef state = test::value("{}");
  show("st.__setitem__('db', db)", {{"st", state.borrowed()}, {"db", db.borrowed()}});
  // The baseline is taken after the helper call, so the next check counts only the builder's
  // reference.
  const int64_t stateRefs = at_refcnt(state.borrowed());
  {
    ASGIScopeBuilder builder = makeBuilder("", state.borrowed());
    EXPECT_EQ(at_refcnt(state.borrowed()), stateRefs + 1);  // the builder's own reference
    PyRef first = scopeOf(builder, get("/"));
    // Each scope gets a new dict equal to the state and holding the same value objects, i.e. a
    // shallow copy.
    EXPECT_EQ(show("s['state'] is not st and s['state'] == st and s['state']['db'] is db",
                   {{"s", first.borrowed()}, {"st", state.borrowed()}, {"db", db.borrowed()}}),
              "True");
    show("s['state'].__setitem__('user', 1)", {{"s", first.borrowed()}});
    PyRef second = scopeOf(builder, get("/"));
    // A key added to one scope's copy reaches neither the state nor the next scope.
    EXPECT_EQ(show("sorted(s['state']), sorted(st)", {{"s", second.borrowed()}, {"st", state.borrowed()}}),
              "(['db'], ['db'])");
    // What start-up stores later still reaches the next connections.
    show("st.__setitem__('late', 2)", {{"st", state.borrowed()}});
    // The copy is taken at each build, so keys added to the state later show up in later scopes.
    PyRef third = scopeOf(builder, get("/"));
    EXPECT_EQ(show("sorted(s['state'])", {{"s", third.borrowed()}}), "['db', 'late']");
  }
  // Leaving the block destroys the builder, which gives back its reference to the state.
  EXPECT_EQ(at_refcnt(state.borrowed()), stateRefs);

  PyRef notADict = test::value("[]");
  // init rejects a state that is not a dict and leaves a TypeError pending.
  EXPECT_FALSE(ASGIScopeBuilder::init("http", "", "h", 80, notADict.borrowed(), 1024));
  EXPECT_EQ(test::takeError(), "TypeError: the lifespan state must be a dict");
}

TEST(ASGIScope, AMovedBuilderKeepsWorking) {
  ASGIScopeBuilder first = makeBuilder("/r");
  PyRef a = scopeOf(first, get("/r/a"));
  ASGIScopeBuilder second = std::move(first);
  // A moved-from builder has nothing left, so destroy releases nothing and it can still be
  // assigned to.
  first.destroy();  // nothing left to release
  PyRef b = scopeOf(second, get("/r/b"));
  // The header-name cache moved with the builder: one name, Host, from the first build.
  EXPECT_EQ(field(b, "path") + " " + std::to_string(second.cachedHeaderNames()), "'/b' 1");
  // Moving back into the destroyed builder works as well.
  first = std::move(second);
  PyRef c = scopeOf(first, get("/r/c"));
  EXPECT_EQ(field(c, "path"), "'/c'");
}

TEST(ASGIScope, ReleasingScopesReleasesEverythingTheyHeld) {
  PyRef state = test::value("{'db': object()}");
  PyRef client = test::value("('10.0.0.1', 5000)");
  PyRef scheme = test::value("'https'");
  PyRef subprotocols = test::value("['chat']");
  // Every object passed in, plus the shared empty bytes, has its count compared once the builder
  // is gone.
  PyObject* watched[] = {state.borrowed(), client.borrowed(), scheme.borrowed(), subprotocols.borrowed(),
                         Interned::emptyBytes};
  int64_t before[5];
  for (int i = 0; i < 5; i++) before[i] = at_refcnt(watched[i]);

  ASGIScopeBuilder builder = makeBuilder("/r", state.borrowed());
  // More distinct names than the cache keeps, so some are made per build;
  // an absolute-form target adds its host.
  std::string raw = "GET http://h/r/x%20y HTTP/1.0\r\n";
  for (int i = 0; i < 300; i++) raw += "X-" + std::to_string(i) + ": v\r\n";
  raw += "\r\n";
  // One head is parsed once and built under all three option sets, each of which sets httpMajor in
  // turn.
  Head head(raw);
  const Options options[] = {
      {.client = client.borrowed(), .scheme = scheme.borrowed()},
      {.websocket = true, .subprotocols = subprotocols.borrowed()},
      {.webtransport = true, .httpMajor = 3},
  };
  PyRef sys = PyRef::stealing(at_py_import("sys"));
  PyRef blocks = PyRef::stealing(at_getattr(sys.borrowed(), "getallocatedblocks"));
  // sys.getallocatedblocks gives the interpreter's count of allocated memory blocks.
  auto allocatedBlocks = [&] { return at_int_as_long(PyRef::stealing(at_call0(blocks.borrowed())).borrowed()); };
  int64_t blocksBefore = 0;
  for (int round = 0; round < 60; round++) {
    if (round == 10) blocksBefore = allocatedBlocks();  // after the cache and free lists have filled
    for (const Options& o : options) {
      // Each scope is released at the end of its iteration, so whatever it held should be freed
      // before the next build.
      PyRef scope = PyRef::stealing(head.build(builder, o));
      ASSERT_TRUE(scope) << test::takeError();
    }
  }
  // Each round makes over 900 objects; a leak of one per build would show.
  EXPECT_LT(allocatedBlocks() - blocksBefore, 50);
  // After destroy, the builder holds none of the watched objects, so every count should be back at
  // its baseline.
  builder.destroy();
  for (int i = 0; i < 5; i++) EXPECT_EQ(at_refcnt(watched[i]), before[i]) << i;
}

}  // namespace
}  // namespace at
