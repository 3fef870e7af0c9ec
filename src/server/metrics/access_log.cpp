// One access-log line and one metrics sample per response head or canned
// error, and the connection counters.
#include "core/log.h"
#include "core/metrics.h"
#include "http/access_line.h"
#include "server/worker/worker.h"

namespace at {

// The metrics sample is recorded whenever metricsPort is set, even when the access log is off.
// Metrics get -1 for the duration when no request start is known, while the log line shows 0.
void Worker::logAccess(int32_t slot, int status) {
  const Connection& c = table[slot];
  int64_t micros = c.requestStartUs != 0 ? int64_t(at_monotonic_us() - c.requestStartUs) : -1;
  if (config.metricsPort != 0) Metrics::requestFinished(status, micros);
  if (!config.accessLog || !Log::enabled(LogLevel::info)) return;
  // Without a stored head, method and target are empty spans, so the line is still written.
  const uint8_t* base = c.headBase();
  ByteSpan method = base ? ByteSpan(base + c.head.methodSlice.offset, c.head.methodSlice.length) : ByteSpan();
  ByteSpan target = base ? ByteSpan(base + c.head.target.offset, c.head.target.length) : ByteSpan();
  int64_t duration = micros < 0 ? 0 : micros;
  if (!config.accessLogJSON) {
    Log::info([&](LogLine& l) { writeAccessText(l, method, target, status, duration); });
    return;
  }
  uint8_t line[accessLineCapacity];
  // The protocol label is chosen from the HTTP/3 flag, whether the slot is a stream, and the
  // request's minor version.
  std::string_view proto = accessProto(c.flags.contains(ConnFlags::http3Stream), c.isStream(), c.head.httpMinor);
  int64_t length = composeAccessJSON(line, Log::pid, method, target, status, duration, proto);
  // JSON lines go straight to fd 2 rather than through Log; a short or failed write is ignored.
  ssize_t ignored = at_write(2, line, size_t(length));
  (void)ignored;
}

void Worker::countConnectionOpened() {
  // The count is kept even without metrics; the gauge is then set to the current value, not
  // incremented.
  openConnections++;
  if (config.metricsPort == 0) return;
  Metrics::add(Metrics::connectionsAccepted, 1);
  Metrics::set(Metrics::connectionsActive, uint64_t(openConnections));
}

void Worker::countConnectionClosed() {
  openConnections--;
  if (config.metricsPort == 0) return;
  Metrics::add(Metrics::connectionsClosed, 1);
  Metrics::set(Metrics::connectionsActive, uint64_t(openConnections));
}

}  // namespace at
