// Turning poller events into work: the listener, the signal pipe and
// connection readiness.
#include <signal.h>

#include "core/log.h"
#include "core/signal_numbers.h"
#include "server/connection/poll_token.h"
#include "server/http2/h2_connection.h"
#include "server/tls/transport.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"

namespace at {

void Worker::processEvents(int count) {
  // A shutdown signal is taken before the rest of its batch, so draining
  // (and its deadline) starts before a queue of slow requests is served.
  for (int i = 0; i < count; i++) {
    if (poller.event(i).token == PollToken::signals) handleSignals();
  }
  for (int i = 0; i < count; i++) {
    // Past the drain deadline the rest of the batch waits: the sweep must
    // run now, not after every queued request was served.
    if (draining && drainDeadline != 0 && at_monotonic_ms() >= drainDeadline) break;
    PollEvent event = poller.event(i);
    switch (event.token) {
      case PollToken::listener:
        acceptConnections();
        break;
      case PollToken::signals:
        break;  // taken first, above
      case PollToken::pool:
        if (app.wakeup) app.wakeup(*this);
        break;
      case PollToken::metrics:
        acceptMetricsScrapes();
        break;
      case PollToken::quic:
        break;  // a source that a later layer registers and serves
      default: {
        if (std::optional<int> scrape = PollToken::metricsPendingIndex(event.token)) {
          handleScrapeReadable(*scrape);
          break;
        }
        if (std::optional<int> linger = PollToken::metricsLingerIndex(event.token)) {
          handleLingerReadable(*linger);
          break;
        }
        int32_t slot = table.resolve(event.token);
        if (slot >= 0) handleConnectionEvent(slot, event.mask);
        break;
      }
    }
  }
}

void Worker::handleSignals() {
  if (signalFD < 0) return;
  readSignalNumbers(signalFD, [&](int sig) {
    if (isShutdownSignal(sig)) beginDraining();
  });
}

void Worker::handleConnectionEvent(int32_t slot, PollMask mask) {
  Connection& c = table[slot];
  uint32_t generation = c.generation;
  auto gone = [&] { return !table.isCurrent(slot, generation); };

  if (isLingering(c)) {
    // Lingering after an error answer: events only feed the discard, they
    // do not extend its time limit.
    if (mask.bits & PollMask::error) {
      closeConnection(slot);
      return;
    }
    lingerRead(slot);
    return;
  }
  // Only real readiness counts as activity: a hang-up alone must not keep a
  // connection that stopped reading away from its time-out.
  if (mask.bits & (PollMask::read | PollMask::write)) c.lastActivity = at_monotonic_ms();
  if (mask.bits & PollMask::error) {
    closeConnection(slot);
    return;
  }
  if (c.flags.contains(ConnFlags::tlsHandshake)) {
    if (!driveHandshake(slot)) return;
    handleReadable(slot);
    if (gone()) return;
    mask.bits &= ~uint32_t(PollMask::read);
  }
  if (mask.bits & PollMask::write) {
    if (!flush(slot) || gone()) return;
  }
  if (mask.bits & PollMask::read) {
    handleReadable(slot);
    if (gone()) return;
  }
  if ((mask.bits & PollMask::hangup) && !(mask.bits & PollMask::read)) {
    if (c.state == ConnState::http2) {
      // Streams already received are still answered.
      c.flags.insert(ConnFlags::peerClosed);
      if (c.h2 && c.h2->streams.count() == 0 && c.read.isEmpty()) {
        closeConnection(slot);
        return;
      }
    }
    if (c.state == ConnState::readingHead && c.read.isEmpty()) {
      closeConnection(slot);
      return;
    }
    c.flags.insert(ConnFlags::peerClosed);
    if (c.state == ConnState::websocket && app.bodyProgress) {
      app.bodyProgress(*this, slot);
      if (gone()) return;
    }
    if (c.state == ConnState::dispatching) {
      c.flags.insert(ConnFlags::disconnected);
      // A task waiting in receive() learns of it now.
      if (app.bodyProgress) app.bodyProgress(*this, slot);
      if (gone()) return;
    }
    // A head or body that can never be completed: nothing to wait for.
    if ((c.state == ConnState::readingHead || c.state == ConnState::readingBody) && c.write.isEmpty()) {
      closeConnection(slot);
      return;
    }
  }
  if (c.flags.contains(ConnFlags::peerClosed) && !(c.interest & PollMask::noRdHup)) {
    // Re-register without half-close reports and without reads.
    setInterest(slot, c.interest & ~uint32_t(PollMask::read));
  }
  // Records the session already decrypted get no readiness event of their
  // own: they are read now, while the connection still wants input.
  for (int round = 0; round < 16 && !gone() && transportHasPending(table[slot]) && readAllowed(table[slot]); round++)
    handleReadable(slot);
}

bool Worker::driveHandshake(int32_t slot) {
  Connection& c = table[slot];
  char error[256];
  int r = at_tls_handshake(c.tls, error, sizeof error);
  if (r == -1) {
    setInterest(slot, PollMask::read | PollMask::write);
    return false;
  }
  if (r == 0) {
    setInterest(slot, PollMask::read);
    return false;
  }
  if (r == -2) {
    Log::debug([&](LogLine& l) {
      l.str("tls: ");
      l.cstr(error);
    });
    closeConnection(slot);
    return false;
  }
  c.flags.remove(ConnFlags::tlsHandshake);
  if (at_tls_is_h2(c.tls)) c.flags.insert(ConnFlags::alpnH2);
  c.headStartedMs = 0;
  return setInterest(slot, PollMask::read);
}

void Worker::handleReadable(int32_t slot) {
  Connection& c = table[slot];
  uint32_t generation = c.generation;
  switch (c.state) {
    case ConnState::readingHead:
      if (!fill(slot, FillTarget::read, config.maxHeadSize)) return;
      processInput(slot);
      break;
    case ConnState::readingBody: {
      // A body bound for the spool file is read one staging run at a time.
      int64_t limit = c.head.contentLength > spoolThreshold ? spoolStageSize : config.maxBodySize;
      bool ok = c.bodyRemaining < 0 ? fill(slot, FillTarget::read, config.readBufferSize)
                                    : fill(slot, FillTarget::body, limit);
      if (!ok) return;
      processInput(slot);
      break;
    }
    case ConnState::dispatching: {
      if (c.poolJob != nullptr) {
        // The application thread has the request; nothing more is read.
        setInterest(slot, c.interest & ~uint32_t(PollMask::read));
        return;
      }
      if (!readAllowed(c)) {
        // The read interest kept lazily: nothing is wanted from the peer now.
        setInterest(slot, c.interest & ~uint32_t(PollMask::read));
        return;
      }
      int64_t limit = config.maxBodySize < config.bodyHighWaterMark ? config.maxBodySize : config.bodyHighWaterMark;
      bool ok = c.bodyRemaining < 0 ? fill(slot, FillTarget::read, limit) : fill(slot, FillTarget::body, limit);
      if (!ok) return;
      if (app.bodyProgress) {
        app.bodyProgress(*this, slot);
      } else {
        updateBodyReadInterest(slot);
      }
      break;
    }
    case ConnState::http2:
      readHTTP2(*this, slot);
      return;
    case ConnState::websocket: {
      // Room for a whole frame of the largest message.
      if (!fill(slot, FillTarget::read, config.maxWebsocketMessageSize + WebSocketCodec::maxHeaderSize)) return;
      pumpWebSocket(*this, slot);
      if (!table.isCurrent(slot, generation)) return;
      // The peer stopped sending: the application learns it once the queue is taken.
      if (table[slot].flags.contains(ConnFlags::peerClosed) && app.bodyProgress) app.bodyProgress(*this, slot);
      return;
    }
    case ConnState::writing:
    case ConnState::closing:
      setInterest(slot, PollMask::write);
      break;
    default:
      break;
  }
  if (!table.isCurrent(slot, generation)) return;
  Connection& after = table[slot];
  if ((after.state == ConnState::readingHead || after.state == ConnState::readingBody) &&
      after.flags.contains(ConnFlags::peerClosed) && after.write.isEmpty()) {
    closeConnection(slot);
  }
}

}  // namespace at
