/*
 * Tests how the command line becomes a ServerConfig or a help, version or failure action, and also
 * covers whole-number parsing, the version line, config copies and worker resolution. Each case
 * goes through the parse helper, which adds a program name in front and passes interpreter facts,
 * so the free-threading check can be driven from the test. Assertions first pin the resulting
 * action, because config fields are only checked for serve results. Failures are checked through
 * the exit status, the first error line plus the optional detail, and a null second line.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/config/command_line.h"
#include "server/config/server_config.h"
#include "server/config/version_line.h"

namespace at {
namespace {

// The second field marks a free-threaded runtime: noGILPython is the one accepted for
// --free-threaded, and its version line gains "free-threaded".
const InterpreterFacts standardPython{"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", false};
const InterpreterFacts noGILPython{"3.14.0 experimental free-threading build", true};

// The vector is taken by value, so inserting argv[0] never touches the caller's list, and
// args.data() stays valid for the whole call; {"app:x"} becomes argc 2 with "ambertail" first.
CommandLineResult parse(std::vector<const char*> args, const InterpreterFacts& python = standardPython) {
  args.insert(args.begin(), "ambertail");
  return parseCommandLine(int(args.size()), args.data(), python);
}

// The view is copied into a std::string so that EXPECT_EQ compares text rather than pointers.
std::string altSvcOf(const ServerConfig& c) { return std::string(c.altSvcValue().view()); }

// Only an app spec is given, so every other field shows its default; pythonPath() is null because
// no --python-path was passed, and the scheme stays http because TLS is off.
TEST(CommandLine, Defaults) {
  CommandLineResult r = parse({"app:x"});
  ASSERT_EQ(r.action, CommandLineAction::serve);
  const ServerConfig& c = r.config;
  EXPECT_STREQ(c.appSpec, "app:x");
  EXPECT_STREQ(c.host, "127.0.0.1");
  EXPECT_STREQ(c.serverName, "localhost");
  EXPECT_EQ(c.port, 8000);
  EXPECT_STREQ(c.serverPortString, "8000");
  EXPECT_STREQ(c.scheme, "http");
  EXPECT_EQ(c.backlog, 2048);
  EXPECT_EQ(c.maxConnections, 4096);
  EXPECT_EQ(c.maxHeadSize, 32768);
  EXPECT_EQ(c.maxBodySize, 16777216);
  EXPECT_FALSE(c.appProtocol.has_value());
  EXPECT_TRUE(c.trust.isEmpty());
  EXPECT_FALSE(c.hasAltSvc());
  EXPECT_TRUE(c.http2Enabled);
  EXPECT_FALSE(c.http2Only);
  EXPECT_EQ(c.logLevel, LogLevel::info);
  EXPECT_EQ(c.lifespanScope, LifespanScope::perWorker);
  EXPECT_EQ(c.pythonPath(), nullptr);
  EXPECT_FALSE(c.tlsEnabled());
}

// A single leading sign and decimal digits are accepted, leading zeros included, and the whole
// text must be consumed; anything outside int64_t fails, so INT64_MIN parses but
// "9223372036854775808", one past INT64_MAX, does not.
TEST(CommandLine, ParseIntTakesWholeDecimalNumbersOnly) {
  struct Row {
    const char* text;
    std::optional<int64_t> expected;
  };
  const Row rows[] = {
      {"0", 0},
      {"8080", 8080},
      {"+12", 12},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"10MB", std::nullopt},
      {"5s", std::nullopt},
      {"8080abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
  };
  // The quoted text names the failing row, so empty or space-padded inputs stay visible in the
  // output.
  for (const Row& row : rows) EXPECT_EQ(parseInt(row.text), row.expected) << '"' << row.text << '"';
}

// How each numeric option reads its value: a whole number, then the floor.
TEST(CommandLine, NumericValues) {
  using Get = std::function<int64_t(const ServerConfig&)>;
  // field is an accessor, so one table can cover fields of different types, each widened to
  // int64_t for comparison.
  struct Row {
    const char* option;
    const char* value;
    Get field;
    int64_t expected;
  };
  const Get workers = [](const ServerConfig& c) { return c.workers; };
  const Get headSize = [](const ServerConfig& c) { return c.maxHeadSize; };
  const Get keepAlive = [](const ServerConfig& c) { return int64_t(c.keepAliveTimeoutMs); };
  const Get backlog = [](const ServerConfig& c) { return int64_t(c.backlog); };
  const Get maxConnections = [](const ServerConfig& c) { return c.maxConnections; };
  // Whole numbers below an option's floor are raised to it rather than refused: --max-header-size
  // 10 becomes 1024 while 1025 is kept, --workers -3 becomes 0, and --backlog -5 becomes 1;
  // ceilings are covered by the failure test.
  const Row rows[] = {
      {"--workers", "-3", workers, 0},
      {"--workers", "0", workers, 0},
      {"--workers", "4", workers, 4},
      {"--workers", "1024", workers, 1024},
      {"--max-header-size", "10", headSize, 1024},
      {"--max-header-size", "1025", headSize, 1025},
      {"--keep-alive", "-5", keepAlive, 0},
      {"--keep-alive", "+7000", keepAlive, 7000},
      {"--keep-alive", "9223372036854775807", keepAlive, INT64_MAX},
      {"--backlog", "-5", backlog, 1},
      {"--backlog", "2147483647", backlog, 2147483647},
      {"--max-connections", "0", maxConnections, 1},
      {"--max-connections", "16777215", maxConnections, 16777215},
      {"--max-body", "-1", [](const ServerConfig& c) { return c.maxBodySize; }, 0},
      {"--max-body", "10485760", [](const ServerConfig& c) { return c.maxBodySize; }, 10485760},
      {"--request-timeout", "0", [](const ServerConfig& c) { return int64_t(c.requestHeadTimeoutMs); }, 0},
      {"--graceful-timeout", "2500", [](const ServerConfig& c) { return int64_t(c.gracefulShutdownMs); }, 2500},
      {"--wsgi-threads", "0", [](const ServerConfig& c) { return c.wsgiThreads; }, 1},
      {"--reload-interval", "1", [](const ServerConfig& c) { return int64_t(c.reloadIntervalMs); }, 50},
      {"--reload-interval", "51", [](const ServerConfig& c) { return int64_t(c.reloadIntervalMs); }, 51},
      {"--ws-max-message", "10", [](const ServerConfig& c) { return c.maxWebsocketMessageSize; }, 1024},
      {"--ws-ping-interval", "0", [](const ServerConfig& c) { return int64_t(c.websocketPingIntervalMs); }, 0},
      {"--ws-ping-timeout", "5", [](const ServerConfig& c) { return int64_t(c.websocketPingTimeoutMs); }, 100},
      {"--ws-ping-timeout", "101", [](const ServerConfig& c) { return int64_t(c.websocketPingTimeoutMs); }, 101},
      {"--ws-max-queue", "0", [](const ServerConfig& c) { return c.maxWebsocketQueue; }, 1},
      {"--ws-max-queue-bytes", "1", [](const ServerConfig& c) { return c.maxWebsocketQueueBytes; }, 1024},
      {"--port", "8080", [](const ServerConfig& c) { return int64_t(c.port); }, 8080},
      {"--quic-port", "4433", [](const ServerConfig& c) { return int64_t(c.quicPort); }, 4433},
      {"--metrics-port", "65535", [](const ServerConfig& c) { return int64_t(c.metricsPort); }, 65535},
  };
  // Because ASSERT_EQ returns from the whole test, the first row that does not serve stops all
  // later rows, and SCOPED_TRACE names that row.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.option) + " " + row.value);
    CommandLineResult r = parse({row.option, row.value, "app:x"});
    ASSERT_EQ(r.action, CommandLineAction::serve);
    EXPECT_EQ(row.field(r.config), row.expected);
  }
}

// A value that is not a whole number is refused before any range applies.
TEST(CommandLine, NumericValuesThatAreNotWholeNumbers) {
  struct Row {
    const char* option;
    const char* value;
    std::string error;
  };
  // The message is errorLines[0] followed by errorDetail, for example "--port" plus " needs a
  // whole number". "99999999999999999999" overflows int64_t and so counts as not a whole number,
  // while "3000000000" parses and then fails the --workers range.
  const Row rows[] = {
      {"--max-body", "10MB", "--max-body needs a whole number"},
      {"--workers", "abc", "--workers needs a whole number"},
      {"--keep-alive", "5s", "--keep-alive needs a whole number"},
      {"--keep-alive", " 7000", "--keep-alive needs a whole number"},
      {"--port", "8080abc", "--port needs a whole number"},
      {"--port", "--help", "--port needs a whole number"},
      {"--quic-port", "", "--quic-port needs a whole number"},
      {"--metrics-port", "9090.0", "--metrics-port needs a whole number"},
      {"--backlog", "99999999999999999999", "--backlog needs a whole number"},
      {"--max-connections", "1e6", "--max-connections needs a whole number"},
      {"--max-header-size", "32K", "--max-header-size needs a whole number"},
      {"--request-timeout", "0x10", "--request-timeout needs a whole number"},
      {"--graceful-timeout", "+-1", "--graceful-timeout needs a whole number"},
      {"--wsgi-threads", "four", "--wsgi-threads needs a whole number"},
      {"--reload-interval", "1.5", "--reload-interval needs a whole number"},
      {"--ws-max-message", "1 MiB", "--ws-max-message needs a whole number"},
      {"--ws-ping-interval", "20s", "--ws-ping-interval needs a whole number"},
      {"--ws-ping-timeout", "-", "--ws-ping-timeout needs a whole number"},
      {"--ws-max-queue", "many", "--ws-max-queue needs a whole number"},
      {"--ws-max-queue-bytes", "4MiB", "--ws-max-queue-bytes needs a whole number"},
      // Ranges still apply to whole numbers.
      {"--workers", "1025", "--workers must be at most 1024"},
      {"--workers", "3000000000", "--workers must be at most 1024"},
      {"--port", "0", "--port must be between 1 and 65535"},
      {"--backlog", "2147483648", "--backlog must be at most 2147483647"},
      {"--max-connections", "16777216", "--max-connections must be at most 16777215"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.option) + " '" + row.value + "'");
    CommandLineResult r = parse({row.option, row.value, "app:x"});
    // Every refusal here exits with status 2.
    ASSERT_EQ(r.action, CommandLineAction::fail);
    EXPECT_EQ(r.exitStatus(), 2);
    // errorDetail can be null, so it is replaced with empty text before the concatenation; the
    // null second line shows the message has one line.
    EXPECT_EQ(std::string(r.errorLines[0]) + (r.errorDetail ? r.errorDetail : ""), row.error);
    EXPECT_EQ(r.errorLines[1], nullptr);
  }
}

// --port "08080" stores the number 8080 but keeps serverPortString exactly as typed, and
// serverName follows --host. --python-path accumulates in order and pythonPath() returns the first
// entry, while --access-log-format json turns on both the access log and JSON output.
TEST(CommandLine, TextAndEnumValues) {
  CommandLineResult r = parse({"--port", "08080", "--host", "0.0.0.0", "--protocol", "asgi", "--lifespan-scope",
                               "once", "--log-level", "warn", "--python-path", "/a", "--python-path", "/b",
                               "--access-log-format", "json", "--root-path", "/api", "app:x"});
  ASSERT_EQ(r.action, CommandLineAction::serve);
  const ServerConfig& c = r.config;
  EXPECT_EQ(c.port, 8080);
  EXPECT_STREQ(c.serverPortString, "08080");
  EXPECT_STREQ(c.host, "0.0.0.0");
  EXPECT_STREQ(c.serverName, "0.0.0.0");
  EXPECT_EQ(c.appProtocol, AppProtocol::asgi);
  EXPECT_EQ(c.lifespanScope, LifespanScope::once);
  EXPECT_EQ(c.logLevel, LogLevel::warning);
  ASSERT_EQ(c.pythonPaths.count, 2);
  EXPECT_STREQ(c.pythonPaths[0], "/a");
  EXPECT_STREQ(c.pythonPaths[1], "/b");
  EXPECT_STREQ(c.pythonPath(), "/a");
  EXPECT_TRUE(c.accessLog);
  EXPECT_TRUE(c.accessLogJSON);
  EXPECT_STREQ(c.rootPath, "/api");

  // The aliases "none" and "process" map to silent and once, just as "warn" maps to warning above.
  EXPECT_EQ(parse({"--log-level", "none", "a:b"}).config.logLevel, LogLevel::silent);
  EXPECT_EQ(parse({"--lifespan-scope", "process", "a:b"}).config.lifespanScope, LifespanScope::once);
}

// --http2-only sets both http2Enabled and http2Only, while --no-http2 clears only http2Enabled, so
// the order of the two decides the outcome. The last positional app spec replaces earlier ones.
TEST(CommandLine, LaterOptionsOverrideEarlierOnes) {
  CommandLineResult a = parse({"--http2-only", "--no-http2", "first:app", "second:app"});
  EXPECT_FALSE(a.config.http2Enabled);
  EXPECT_TRUE(a.config.http2Only);
  EXPECT_STREQ(a.config.appSpec, "second:app");
  CommandLineResult b = parse({"--no-http2", "--http2-only", "--access-log-format", "json", "--access-log-format",
                               "text", "a:b"});
  EXPECT_TRUE(b.config.http2Enabled);
  EXPECT_TRUE(b.config.http2Only);
  // "text" after "json" leaves the access log on but clears JSON.
  EXPECT_TRUE(b.config.accessLog);
  EXPECT_FALSE(b.config.accessLogJSON);
  // Both lists add to one trust.
  CommandLineResult c = parse({"--forwarded-allow-ips", "10.0.0.0/8", "--forwarded-allow-ips", "unix", "a:b"});
  EXPECT_EQ(c.config.trust.netCount, 1);
  EXPECT_TRUE(c.config.trust.trustUnix);
  EXPECT_TRUE(c.config.trust.trusts(ByteSpan("10.2.3.4")));
}

// A cert and key switch the scheme to https unless --scheme is given. --scheme applies in any
// position, even after the app spec.
TEST(CommandLine, TLSSchemeAndAltSvc) {
  EXPECT_STREQ(parse({"--tls-cert", "c.pem", "--tls-key", "k.pem", "a:b"}).config.scheme, "https");
  EXPECT_STREQ(parse({"--scheme", "http", "--tls-cert", "c.pem", "--tls-key", "k.pem", "a:b"}).config.scheme, "http");
  EXPECT_STREQ(parse({"--tls-cert", "c.pem", "--tls-key", "k.pem", "a:b", "--scheme", "wss"}).config.scheme, "wss");

  CommandLineResult same = parse({"--http3", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--port", "8443", "a:b"});
  ASSERT_EQ(same.action, CommandLineAction::serve);
  // Without --quic-port, quicPort stays 0 and Alt-Svc advertises the TCP port.
  EXPECT_EQ(altSvcOf(same.config), "h3=\":8443\"; ma=86400");
  // The fixed part h3=":" plus "; ma=86400" is 16 bytes, and the four digits of 8443 bring it to
  // 20.
  EXPECT_EQ(same.config.altSvcLength, 16 + 4);
  EXPECT_EQ(same.config.quicPort, 0);
  CommandLineResult other =
      parse({"--http3", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--port", "8443", "--quic-port", "4433", "a:b"});
  EXPECT_EQ(altSvcOf(other.config), "h3=\":4433\"; ma=86400");
  // Without --http3 no Alt-Svc value is built, so its length stays 0.
  EXPECT_EQ(parse({"--tls-cert", "c.pem", "--tls-key", "k.pem", "a:b"}).config.altSvcLength, 0);
}

// Parsing ends at whichever comes first: a null argv entry, an unknown option, -h, or --version;
// anything after that point is never examined, so "--port 0" after --version is not range-checked.
TEST(CommandLine, WalkEndsAtTheFirstDecision) {
  // A null entry inside argc ends the walk.
  const char* argv[] = {"ambertail", "a:b", nullptr, "--bogus"};
  CommandLineResult stopped = parseCommandLine(4, argv, standardPython);
  EXPECT_EQ(stopped.action, CommandLineAction::serve);

  EXPECT_EQ(parse({"--bogus", "-h"}).action, CommandLineAction::fail);
  EXPECT_EQ(parse({"-h", "--bogus"}).action, CommandLineAction::showHelp);
  EXPECT_EQ(parse({"--version", "--port", "0"}).action, CommandLineAction::showVersion);
  // An option's value is taken whatever it looks like.
  CommandLineResult port = parse({"--port", "--help"});
  EXPECT_EQ(port.action, CommandLineAction::fail);
  EXPECT_STREQ(port.errorLines[0], "--port");
  EXPECT_STREQ(port.errorDetail, " needs a whole number");
  CommandLineResult root = parse({"--root-path", "--version", "a:b"});
  EXPECT_EQ(root.action, CommandLineAction::serve);
  EXPECT_STREQ(root.config.rootPath, "--version");
}

// With a standard interpreter the refusal spans two error lines, while a free-threaded runtime
// accepts the flag and sets freeThreaded.
TEST(CommandLine, FreeThreadedNeedsAFreeThreadedRuntime) {
  CommandLineResult refused = parse({"--free-threaded", "a:b"});
  ASSERT_EQ(refused.action, CommandLineAction::fail);
  EXPECT_EQ(refused.exitStatus(), 2);
  EXPECT_STREQ(refused.errorLines[0], "--free-threaded needs a CPython built without the GIL (PEP 703):");
  EXPECT_STREQ(refused.errorLines[1], "python3.13t or newer. This binary is linked against a standard build.");
  CommandLineResult accepted = parse({"--free-threaded", "a:b"}, noGILPython);
  EXPECT_EQ(accepted.action, CommandLineAction::serve);
  EXPECT_TRUE(accepted.config.freeThreaded);
}

// The line reads "ambertail 1.0.0 (CPython <version>[ free-threaded])" plus a newline, and only
// the leading version number of each interpreter string appears in it.
TEST(VersionLine, PiecesAndTruncation) {
  char buf[versionLineCapacity];
  int64_t n = composeVersionLine(standardPython, buf);
  EXPECT_EQ(std::string(buf, size_t(n)), "ambertail 1.0.0 (CPython 3.11.2)\n");
  n = composeVersionLine(noGILPython, buf);
  EXPECT_EQ(std::string(buf, size_t(n)), "ambertail 1.0.0 (CPython 3.14.0 free-threaded)\n");

  // A 400-digit version overflows the buffer. The result fills it exactly, keeps the 25-byte
  // prefix and a final newline, and the byte before that newline is still a digit, so the closing
  // text after the version is cut off.
  std::string longVersion(400, '9');
  n = composeVersionLine(InterpreterFacts{longVersion.c_str(), true}, buf);
  ASSERT_EQ(n, versionLineCapacity);
  EXPECT_EQ(buf[n - 1], '\n');
  EXPECT_EQ(std::string(buf, 25), "ambertail 1.0.0 (CPython ");
  EXPECT_EQ(buf[n - 2], '9');
}

// Destroying the original's path list and trust after copying leaves the copy's entries intact, so
// a copy owns its own storage.
TEST(ServerConfig, CopiesAreIndependent) {
  CommandLineResult r = parse({"--python-path", "/a", "--forwarded-allow-ips", "10.0.0.0/8", "a:b"});
  ServerConfig copy = r.config;
  r.config.pythonPaths.destroy();
  r.config.trust.destroy();
  ASSERT_EQ(copy.pythonPaths.count, 1);
  EXPECT_STREQ(copy.pythonPaths[0], "/a");
  EXPECT_TRUE(copy.trust.trusts(ByteSpan("10.0.0.1")));
}

// A positive worker count is used as given, while 0 resolves to some count of at least 1.
TEST(ServerConfig, ResolvedWorkers) {
  ServerConfig c;
  c.workers = 3;
  EXPECT_EQ(c.resolvedWorkers(), 3);
  c.workers = 0;
  EXPECT_GE(c.resolvedWorkers(), 1);
}

}  // namespace
}  // namespace at
