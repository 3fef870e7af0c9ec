// The once-a-second time-out sweep and graceful draining.
#include "core/log.h"
#include "server/http2/h2_connection.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"

namespace at {

void Worker::sweepTimeouts() {
  uint64_t now = at_monotonic_ms();
  // The drain deadline is kept to the moment, not to the sweep period.
  if (draining && drainDeadline != 0 && now >= drainDeadline) {
    // Idle kept-alive connections are simply closed; they hold no request.
    int64_t live = table.liveCount() - idle.count();
    refuseUndispatched();
    if (live > 0) {
      Log::warn([&](LogLine& l) {
        l.str("graceful shutdown deadline reached with ");
        l.integer(live);
        l.str(" connections still in flight; closing them");
      });
    }
    for (int64_t i = 0; i < table.capacity(); i++) closeConnection(int32_t(i));
    drainDeadline = 0;
    running = false;
    return;
  }
  if (now - lastSweep < sweepPeriodMs) return;
  lastSweep = now;
  dates.refresh();
  if (metricsFD >= 0) sweepScrapes(now);

  for (int64_t i = 0; i < table.capacity(); i++) {
    int32_t slot = int32_t(i);
    Connection& c = table[slot];
    if (!c.isLive()) continue;
    if (c.state == ConnState::http2 || c.isStream()) {
      h2Sweep(*this, slot, now);
      continue;
    }
    if (c.state == ConnState::websocket) {
      if (c.ws) websocketSweep(*this, slot, now);
      continue;
    }
    uint64_t idle = now > c.lastActivity ? now - c.lastActivity : 0;
    bool expired = false;
    switch (c.state) {
      case ConnState::readingHead:
        if (c.flags.contains(ConnFlags::tlsHandshake)) {
          // A handshake that stalls (nothing sent, or half a hello) must
          // not hold its slot.
          expired = now - c.headStartedMs > config.requestHeadTimeoutMs;
        } else if (!c.read.isEmpty()) {
          // A deadline from the head's first bytes, so a head dripped a
          // byte at a time cannot hold its slot for ever.
          expired = now - c.headStartedMs > config.requestHeadTimeoutMs;
        } else if (draining && c.requestCount > 0) {
          uint64_t since = c.lastActivity > drainStartedMs ? c.lastActivity : drainStartedMs;
          expired = now - since >= drainIdleMs || idle > config.keepAliveTimeoutMs;
        } else {
          expired = idle > config.keepAliveTimeoutMs;
        }
        break;
      case ConnState::readingBody:
        expired = idle > config.requestHeadTimeoutMs;
        break;
      case ConnState::writing:
        // A client that stopped reading; not a finished response whose task
        // still runs (work after the response, such as a background task).
        expired = idle > config.requestHeadTimeoutMs && !(c.task != nullptr && c.write.isEmpty());
        break;
      case ConnState::dispatching:
        // The application has the request, but a body it still waits for
        // must keep coming, unless the server itself paused the read.
        expired = c.task != nullptr && c.bodyRemaining != 0 && !c.isStream() &&
                  !c.flags.contains(ConnFlags::peerClosed) && c.body.readableBytes() < config.bodyHighWaterMark &&
                  idle > config.requestHeadTimeoutMs;
        // A response body waiting for a client that stopped reading.
        expired = expired || (c.flags.contains(ConnFlags::outputWaiter) && !c.isStream() &&
                              idle > config.requestHeadTimeoutMs);
        break;
      case ConnState::closing:
        // Stream slots belong to their protocols; a top-level connection here
        // is lingering after an error answer.
        expired = !c.isStream() && idle >= lingerMs;
        break;
      default:
        break;  // the other protocols time out on their own terms
    }
    if (!expired) continue;
    // The loop may have been busy past the time-out while the next bytes
    // waited unread: they are served, not cut off.
    if ((c.state == ConnState::readingHead || c.state == ConnState::readingBody ||
         c.state == ConnState::dispatching) && c.fd >= 0 && !c.flags.contains(ConnFlags::tlsHandshake)) {
      uint32_t generation = c.generation;
      if (serveWaitingInput(slot)) {
        if (!table.isCurrent(slot, generation)) continue;
        Connection& again = table[slot];
        bool headOverdue = again.state == ConnState::readingHead && !again.read.isEmpty() &&
                           now - again.headStartedMs > config.requestHeadTimeoutMs;
        if (!headOverdue) continue;
      }
    }
    // Time-outs close without a word: no 408.
    closeConnection(slot);
  }
}

void Worker::refuseUndispatched() {
  for (int64_t i = 0; i < table.capacity(); i++) {
    int32_t slot = int32_t(i);
    Connection& c = table[slot];
    if (!c.isLive() || c.isStream() || c.fd < 0) continue;
    if (c.state != ConnState::readingHead && c.state != ConnState::readingBody) continue;
    // A TLS handshake still running has no request to answer.
    if (c.flags.contains(ConnFlags::tlsHandshake)) continue;
    uint32_t generation = c.generation;
    // Whatever arrived is read first, so the close that follows the answer
    // is an orderly one, not a reset that could destroy it.
    if (c.state == ConnState::readingHead) {
      if (!fill(slot, FillTarget::read, config.maxHeadSize)) continue;
      if (table[slot].read.isEmpty()) continue;
    }
    if (!table.isCurrent(slot, generation)) continue;
    failRequest(slot, 503);
    if (table.isCurrent(slot, generation)) closeConnection(slot);
  }
}

void Worker::beginDraining() {
  if (draining) return;
  draining = true;
  uint64_t now = at_monotonic_ms();
  drainStartedMs = now;
  drainDeadline = config.gracefulShutdownMs == 0 ? 0 : now + config.gracefulShutdownMs;
  // The last resort when draining never ends; ending that way is a failure.
  if (ownsExitWatchdog) at_exit_after(watchdogSeconds(config.gracefulShutdownMs), 1);
  Log::info("worker draining");
  for (int64_t i = 0; i < table.capacity(); i++) {
    Connection& c = table[int32_t(i)];
    if (!c.isLive() || c.isStream()) continue;
    if (c.state == ConnState::http2) {
      // Clients stop opening streams; those in flight finish.
      h2BeginDraining(*this, int32_t(i));
      continue;
    }
    if (c.state == ConnState::websocket) {
      websocketGoingAway(*this, int32_t(i));
      continue;
    }
    // A head already on its way out keeps the keep-alive it promised: the
    // client may send its next request at once, and that one is served
    // (with a close). Idle kept-alive connections stay for drainIdleMs for
    // the same reason; the sweep closes them. Every other response announces
    // the close that follows it.
    if (c.state != ConnState::writing) c.flags.remove(ConnFlags::keepAlive);
  }
  // Connections still queued on the listener are taken in as it closes and
  // served like the fresh ones above.
  stopListening();
  if (drainingStarted) drainingStarted();
  if (quiescent()) running = false;
}

}  // namespace at
