/*
 * Holds the table of command-line options and the readers that turn a value text into a field of
 * the record. parseCommandLine finds an entry by exact name, sets state.option, and calls its
 * apply with the following argument, or with null for flags. apply either writes the record and
 * returns true, or leaves a message in state.error (and perhaps errorDetail) and returns false.
 * The numeric readers build on one another: readWhole refuses non-numbers, readAtLeast raises
 * values to a floor, and readWithin adds a ceiling.
 */
#include "server/config/option_table.h"

#include <cstring>
#include <optional>

#include "core/bytes.h"
#include "server/config/command_line.h"

namespace at {

namespace {

// The message stands complete on its own, so errorDetail stays unset on this path.
bool reject(OptionState& s, const char* message) {
  s.error = message;
  return false;
}

// The value as a whole number; otherwise the option is refused with
// "<option> needs a whole number".
std::optional<int64_t> readWhole(OptionState& s, const char* value) {
  std::optional<int64_t> n = parseInt(value);
  if (!n) {
    // The option name becomes the message and the fixed tail the detail, so "--port abc" reads
    // "--port needs a whole number". state.option must be set before apply runs.
    s.error = s.option;
    s.errorDetail = " needs a whole number";
  }
  return n;
}

// A whole number of which values below `floor` read as `floor`.
template <class Field>
bool readAtLeast(OptionState& s, const char* value, int64_t floor, Field& into) {
  std::optional<int64_t> n = readWhole(s, value);
  if (!n) return false;
  // Small values are clamped, not refused: --max-header-size 10 stores 1024, and --workers -3
  // stores 0, which resolvedWorkers reads as one worker per CPU. The conversion to Field happens
  // only after clamping, so with a floor of 0 a negative never reaches an unsigned field such as
  // keepAliveTimeoutMs.
  into = Field(*n < floor ? floor : *n);
  return true;
}

// A whole number of at least `floor` (smaller values read as `floor`) and at
// most `ceiling`, beyond which `tooLarge` is the error.
template <class Field>
bool readWithin(OptionState& s, const char* value, int64_t floor, int64_t ceiling, const char* tooLarge,
                Field& into) {
  int64_t n = 0;
  // Reads into a 64-bit local first, so the ceiling is checked before narrowing. For example,
  // --backlog 3000000000 is refused rather than stored in the 32-bit field.
  if (!readAtLeast(s, value, floor, n)) return false;
  if (n > ceiling) return reject(s, tooLarge);
  into = Field(n);
  return true;
}

bool readPort(OptionState& s, const char* value, uint16_t& into, const char* message) {
  std::optional<int64_t> v = readWhole(s, value);
  if (!v) return false;
  // Ports outside 1..65535 are refused, not clamped. Since 0 is refused as well, the 0 defaults of
  // quicPort and metricsPort come only from the record's initializers.
  if (*v < 1 || *v > 65535) return reject(s, message);
  into = uint16_t(*v);
  return true;
}

bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Largest backlog the listener's signed 32-bit field holds.
constexpr int64_t maxBacklog = 2147483647;
// Largest connection table: slot numbers are 24 bits wide.
constexpr int64_t maxConnectionSlots = 16777215;
// Most worker processes one supervisor runs.
constexpr int64_t maxWorkers = 1024;

using S = OptionState;
using V = const char*;

// findOption scans these entries in order, but no name appears twice, so order only matters for
// reading. Each lambda captures nothing and so converts to the plain function pointer OptionSpec
// holds.
const OptionSpec options[] = {
    {"--host", "--host needs a value",
     [](S& s, V v) {
       // The bind address also becomes the server name reported to the application.
       s.config.host = v;
       s.config.serverName = v;
       return true;
     }},
    {"--port", "--port needs a value",
     [](S& s, V v) {
       // A failed read returns before serverPortString and portSet are touched.
       if (!readPort(s, v, s.config.port, "--port must be between 1 and 65535")) return false;
       // The text is kept as typed, so --port 08080 binds 8080 but reports "08080".
       s.config.serverPortString = v;
       s.portSet = true;
       return true;
     }},
    {"--unix", "--unix needs a path", [](S& s, V v) { s.config.unixPath = v; return true; }},
    {"--workers", "--workers needs a value",
     [](S& s, V v) { return readWithin(s, v, 0, maxWorkers, "--workers must be at most 1024", s.config.workers); }},
    {"--protocol", "--protocol needs wsgi or asgi",
     [](S& s, V v) {
       if (equals(v, "wsgi")) s.config.appProtocol = AppProtocol::wsgi;
       else if (equals(v, "asgi")) s.config.appProtocol = AppProtocol::asgi;
       else return reject(s, "--protocol must be wsgi or asgi");
       return true;
     }},
    {"--root-path", "--root-path needs a value", [](S& s, V v) { s.config.rootPath = v; return true; }},
    {"--scheme", "--scheme needs a value",
     [](S& s, V v) {
       // Recorded so that enabling TLS after the walk does not replace an explicit scheme.
       s.config.scheme = v;
       s.schemeGiven = true;
       return true;
     }},
    {"--tls-cert", "--tls-cert needs a path", [](S& s, V v) { s.config.tlsCertPath = v; return true; }},
    {"--tls-key", "--tls-key needs a path", [](S& s, V v) { s.config.tlsKeyPath = v; return true; }},
    {"--tls-ciphers", "--tls-ciphers needs an OpenSSL cipher list",
     [](S& s, V v) { s.config.tlsCiphers = v; return true; }},
    {"--backlog", "--backlog needs a value",
     [](S& s, V v) {
       return readWithin(s, v, 1, maxBacklog, "--backlog must be at most 2147483647", s.config.backlog);
     }},
    {"--max-connections", "--max-connections needs a value",
     [](S& s, V v) {
       return readWithin(s, v, 1, maxConnectionSlots, "--max-connections must be at most 16777215",
                         s.config.maxConnections);
     }},
    {"--max-body", "--max-body needs a value",
     [](S& s, V v) { return readAtLeast(s, v, 0, s.config.maxBodySize); }},
    {"--max-header-size", "--max-header-size needs a value",
     [](S& s, V v) { return readAtLeast(s, v, 1024, s.config.maxHeadSize); }},
    {"--keep-alive", "--keep-alive needs milliseconds",
     [](S& s, V v) { return readAtLeast(s, v, 0, s.config.keepAliveTimeoutMs); }},
    {"--request-timeout", "--request-timeout needs milliseconds",
     [](S& s, V v) { return readAtLeast(s, v, 0, s.config.requestHeadTimeoutMs); }},
    {"--graceful-timeout", "--graceful-timeout needs milliseconds",
     [](S& s, V v) { return readAtLeast(s, v, 0, s.config.gracefulShutdownMs); }},
    {"--wsgi-threads", "--wsgi-threads needs a value",
     [](S& s, V v) { return readAtLeast(s, v, 1, s.config.wsgiThreads); }},
    {"--reload-interval", "--reload-interval needs milliseconds",
     [](S& s, V v) { return readAtLeast(s, v, 50, s.config.reloadIntervalMs); }},
    {"--forwarded-allow-ips", "--forwarded-allow-ips needs a list",
     [](S& s, V v) {
       // The whole text goes to ForwardedTrust::parse as one span. A false result refuses the
       // option with a single fixed message.
       if (!ForwardedTrust::parse(ByteSpan(v, int64_t(std::strlen(v))), s.config.trust))
         return reject(s, "--forwarded-allow-ips contains an address that is not valid");
       return true;
     }},
    {"--venv", "--venv needs a directory", [](S& s, V v) { s.config.venvPath = v; return true; }},
    {"--quic-port", "--quic-port needs a port",
     [](S& s, V v) { return readPort(s, v, s.config.quicPort, "--quic-port must be between 1 and 65535"); }},
    {"--ws-max-message", "--ws-max-message needs a byte count",
     [](S& s, V v) { return readAtLeast(s, v, 1024, s.config.maxWebsocketMessageSize); }},
    {"--ws-ping-interval", "--ws-ping-interval needs milliseconds",
     [](S& s, V v) { return readAtLeast(s, v, 0, s.config.websocketPingIntervalMs); }},
    {"--ws-ping-timeout", "--ws-ping-timeout needs milliseconds",
     [](S& s, V v) { return readAtLeast(s, v, 100, s.config.websocketPingTimeoutMs); }},
    {"--ws-max-queue", "--ws-max-queue needs a message count",
     [](S& s, V v) { return readAtLeast(s, v, 1, s.config.maxWebsocketQueue); }},
    {"--ws-max-queue-bytes", "--ws-max-queue-bytes needs a byte count",
     [](S& s, V v) { return readAtLeast(s, v, 1024, s.config.maxWebsocketQueueBytes); }},
    {"--python-path", "--python-path needs a directory",
     [](S& s, V v) { s.config.pythonPaths.append(v); return true; }},
    {"--python-home", "--python-home needs a directory", [](S& s, V v) { s.config.pythonHome = v; return true; }},
    {"--lifespan-scope", "--lifespan-scope needs worker or process",
     [](S& s, V v) {
       // "process" and "once" both select the single process-wide lifespan.
       if (equals(v, "worker")) s.config.lifespanScope = LifespanScope::perWorker;
       else if (equals(v, "process") || equals(v, "once")) s.config.lifespanScope = LifespanScope::once;
       else return reject(s, "unknown --lifespan-scope; use worker or process");
       return true;
     }},
    {"--metrics-port", "--metrics-port needs a value",
     [](S& s, V v) { return readPort(s, v, s.config.metricsPort, "--metrics-port must be between 1 and 65535"); }},
    {"--metrics-host", "--metrics-host needs a value", [](S& s, V v) { s.config.metricsHost = v; return true; }},
    {"--access-log-format", "--access-log-format needs a value",
     [](S& s, V v) {
       if (equals(v, "text")) s.config.accessLogJSON = false;
       else if (equals(v, "json")) s.config.accessLogJSON = true;
       else return reject(s, "unknown --access-log-format; use text or json");
       // Choosing a format also turns the access log on, so --access-log is not needed alongside
       // it.
       s.config.accessLog = true;
       return true;
     }},
    {"--log-level", "--log-level needs a value",
     [](S& s, V v) {
       // Every accepted branch assigns level before it is used; an unknown name returns first.
       // "warn" and "none" are accepted as aliases.
       LogLevel level;
       if (equals(v, "debug")) level = LogLevel::debug;
       else if (equals(v, "info")) level = LogLevel::info;
       else if (equals(v, "warning") || equals(v, "warn")) level = LogLevel::warning;
       else if (equals(v, "error")) level = LogLevel::error;
       else if (equals(v, "silent") || equals(v, "none")) level = LogLevel::silent;
       else return reject(s, "unknown --log-level");
       s.config.logLevel = level;
       return true;
     }},
    // Flags.
    {"--free-threaded", nullptr, [](S& s, V) { s.config.freeThreaded = true; return true; }},
    {"--factory", nullptr, [](S& s, V) { s.config.appIsFactory = true; return true; }},
    {"--reload", nullptr, [](S& s, V) { s.config.reload = true; return true; }},
    {"--no-auto-venv", nullptr, [](S& s, V) { s.config.noAutoVenv = true; return true; }},
    {"--http3", nullptr, [](S& s, V) { s.config.http3Enabled = true; return true; }},
    {"--no-http2", nullptr, [](S& s, V) { s.config.http2Enabled = false; return true; }},
    {"--http2-only", nullptr,
     [](S& s, V) {
       // Also turns HTTP/2 on, overriding an earlier --no-http2.
       s.config.http2Enabled = true;
       s.config.http2Only = true;
       return true;
     }},
    {"--no-websockets", nullptr, [](S& s, V) { s.config.websocketsEnabled = false; return true; }},
    {"--no-uvloop", nullptr, [](S& s, V) { s.config.preferUvloop = false; return true; }},
    {"--no-lifespan", nullptr, [](S& s, V) { s.config.callLifespan = false; return true; }},
    {"--access-log", nullptr, [](S& s, V) { s.config.accessLog = true; return true; }},
};

}  // namespace

// A linear scan with exact strcmp, so prefixes and forms such as "--port=8000" match nothing and
// yield null.
const OptionSpec* findOption(const char* arg) {
  for (const OptionSpec& option : options)
    if (equals(option.name, arg)) return &option;
  return nullptr;
}

}  // namespace at
