#pragma once
// The one configuration record of the server. Filled once from the command
// line, then read-only; every worker keeps its own copy. Text fields point
// into the argument vector or constant storage and are never freed.
#include <cstdint>
#include <optional>

#include "core/app_protocol.h"
#include "core/byte_span.h"
#include "core/log.h"
#include "http/forwarded_trust.h"
#include "server/config/text_list.h"

namespace at {

// With worker threads, whether the ASGI lifespan runs per worker or once.
enum class LifespanScope : uint8_t { perWorker = 0, once = 1 };

struct ServerConfig {
  const char* host = "127.0.0.1";           // address the TCP listener binds; default metrics address
  uint16_t port = 8000;                     // TCP port; also the default UDP port for HTTP/3
  const char* unixPath = nullptr;           // Unix-domain socket path to listen on instead of TCP, or null
  int32_t backlog = 2048;                   // listen backlog
  bool tcpNoDelay = true;                   // disable Nagle's algorithm on accepted connections
  bool ipv6Only = false;                    // an IPv6 listener accepts IPv6 only
  int64_t workers = 1;                      // worker count; 0 means one per online CPU
  bool freeThreaded = false;                // workers are threads of one process
  int64_t maxConnections = 4096;            // connection table capacity per worker
  int64_t readBufferSize = 16384;           // size of per-connection read buffer blocks
  int64_t maxHeadSize = 32768;              // largest request head in bytes
  int64_t maxHeaders = 100;                 // most header lines in one request head
  int64_t maxBodySize = 16777216;           // largest request body in bytes
  int64_t writeHighWaterMark = 524288;      // pending output above which the producer pauses
  int64_t writeLowWaterMark = 131072;       // pending output below which a paused producer resumes
  int64_t bodyHighWaterMark = 262144;       // unconsumed request body above which reading stops
  uint32_t maxRequestsPerConnection = 0;    // requests per keep-alive connection; 0 means no limit
  uint64_t keepAliveTimeoutMs = 5000;       // idle time allowed between requests
  uint64_t requestHeadTimeoutMs = 30000;    // time a request may stall mid-head or mid-body
  uint64_t gracefulShutdownMs = 10000;      // time in-flight requests get once shutdown begins
  const char* appSpec = "app:application";  // MODULE:ATTRIBUTE naming the application
  std::optional<AppProtocol> appProtocol;   // forced protocol; empty means detect
  bool appIsFactory = false;                // call the named object to get the application
  const char* rootPath = "";                // SCRIPT_NAME / ASGI root_path prefix
  const char* scheme = "http";              // URL scheme reported to the application
  const char* serverName = "localhost";     // server name reported to the application
  const char* serverPortString = "8000";    // server port reported to the application, as typed
  const char* pythonHome = nullptr;         // home directory of the embedded interpreter, or null
  TextList pythonPaths;                     // directories added to the module search path, in order
  bool preferUvloop = true;                 // use uvloop for ASGI when installed
  bool callLifespan = true;                 // run the ASGI lifespan protocol
  LifespanScope lifespanScope = LifespanScope::perWorker;  // lifespan per worker thread or once
  const char* venvPath = nullptr;           // virtual environment to activate, or null
  bool noAutoVenv = false;                  // ignore VIRTUAL_ENV
  int64_t wsgiThreads = 1;                  // WSGI application threads per worker; 1 runs inline
  ForwardedTrust trust;                     // peers whose forwarding headers are honoured
  const char* tlsCertPath = nullptr;        // PEM certificate chain file, or null
  const char* tlsKeyPath = nullptr;         // PEM private key file, or null
  const char* tlsCiphers = nullptr;         // OpenSSL cipher list for TLS 1.2, or null
  bool http3Enabled = false;                // also serve HTTP/3 over QUIC
  uint16_t quicPort = 0;                    // UDP port for HTTP/3; 0 means the same as `port`
  uint8_t altSvc[32] = {};                  // Alt-Svc value advertised on TCP responses (first altSvcLength bytes)
  int64_t altSvcLength = 0;                 // length of altSvc; 0 when nothing is advertised
  bool http2Enabled = true;                 // accept HTTP/2
  bool http2Only = false;                   // serve only HTTP/2, no HTTP/1 fallback
  int64_t h2MaxConcurrentStreams = 128;     // advertised SETTINGS_MAX_CONCURRENT_STREAMS
  int64_t h2MaxFrameSize = 16384;           // advertised SETTINGS_MAX_FRAME_SIZE
  bool websocketsEnabled = true;            // accept WebSocket upgrades (else 501)
  int64_t maxWebsocketMessageSize = 16777216;  // largest accepted WebSocket message
  uint64_t websocketPingIntervalMs = 20000; // keep-alive ping period; 0 disables pings
  uint64_t websocketPingTimeoutMs = 20000;  // how long a ping may stay unanswered
  int64_t maxWebsocketQueue = 32;           // received messages buffered for a slow application
  int64_t maxWebsocketQueueBytes = 4194304; // received bytes buffered for a slow application
  bool reload = false;                      // restart workers when source files change
  uint64_t reloadIntervalMs = 500;          // poll period of the reload watcher
  LogLevel logLevel = LogLevel::info;       // threshold of the process log
  bool accessLog = false;                   // one access-log line per request
  bool accessLogJSON = false;               // access-log lines are JSON objects
  uint16_t metricsPort = 0;                 // Prometheus listener port; 0 means no metrics
  const char* metricsHost = nullptr;        // metrics bind address; null means `host`

  // `workers` when 1 or more, else the number of online processors (at least 1).
  int64_t resolvedWorkers() const;
  bool tlsEnabled() const { return tlsCertPath != nullptr && tlsKeyPath != nullptr; }
  // The first entry of pythonPaths, or null.
  const char* pythonPath() const { return pythonPaths.isEmpty() ? nullptr : pythonPaths[0]; }
  bool hasAltSvc() const { return altSvcLength > 0; }
  ByteSpan altSvcValue() const { return ByteSpan(altSvc, altSvcLength); }
};

// Writes the Alt-Svc value advertising HTTP/3 on `udpPort` into the record.
void makeAltSvc(ServerConfig& config, uint16_t udpPort);

}  // namespace at
