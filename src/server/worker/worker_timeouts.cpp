// The once-a-second time-out sweep and graceful draining.
#include "core/log.h"
#include "server/worker/worker.h"

namespace at {

void Worker::sweepTimeouts() {
  uint64_t now = at_monotonic_ms();
  if (now - lastSweep < sweepPeriodMs) return;
  lastSweep = now;
  dates.refresh();

  if (draining && drainDeadline != 0 && now >= drainDeadline) {
    int64_t live = table.liveCount();
    if (live > 0) {
      Log::warn([&](LogLine& l) {
        l.str("graceful shutdown deadline reached with ");
        l.integer(live);
        l.str(" connections still in flight; closing them");
      });
      for (int64_t i = 0; i < table.capacity(); i++) closeConnection(int32_t(i));
    }
    drainDeadline = 0;
    running = false;
    return;
  }

  for (int64_t i = 0; i < table.capacity(); i++) {
    int32_t slot = int32_t(i);
    Connection& c = table[slot];
    if (!c.isLive()) continue;
    uint64_t idle = now > c.lastActivity ? now - c.lastActivity : 0;
    bool expired = false;
    switch (c.state) {
      case ConnState::readingHead:
        expired = idle > (c.read.isEmpty() ? config.keepAliveTimeoutMs : config.requestHeadTimeoutMs);
        break;
      case ConnState::readingBody:
      case ConnState::writing:
        expired = idle > config.requestHeadTimeoutMs;
        break;
      case ConnState::closing:
        // Stream slots belong to their protocols; a top-level connection here
        // is lingering after an error answer.
        expired = !c.isStream() && idle >= lingerMs;
        break;
      default:
        break;  // dispatching is the application's; the other protocols time out on their own terms
    }
    // Time-outs close without a word: no 408.
    if (expired) closeConnection(slot);
  }
}

void Worker::beginDraining() {
  if (draining) return;
  draining = true;
  uint64_t now = at_monotonic_ms();
  drainDeadline = config.gracefulShutdownMs == 0 ? 0 : now + config.gracefulShutdownMs;
  // The last resort when draining never ends; ending that way is a failure.
  if (ownsExitWatchdog) at_exit_after(watchdogSeconds(config.gracefulShutdownMs), 1);
  Log::info("worker draining");
  for (int64_t i = 0; i < table.capacity(); i++) {
    Connection& c = table[int32_t(i)];
    if (!c.isLive() || c.isStream()) continue;
    // Only kept-alive connections are idle. A connection accepted a moment
    // ago has its first request on the way: closing it would fail that
    // request, so it is served (or closed by the keep-alive time-out) like
    // the connections still queued on the listener.
    if (c.state == ConnState::readingHead && c.read.isEmpty() && c.requestCount > 0) {
      closeConnection(int32_t(i));
      continue;
    }
    // Responses not yet started announce the close that follows them.
    c.flags.remove(ConnFlags::keepAlive);
  }
  // Connections still queued on the listener are taken in as it closes and
  // served like the fresh ones above.
  stopListening();
  if (quiescent()) running = false;
}

}  // namespace at
