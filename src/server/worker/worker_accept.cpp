// Accepting connections from the listening socket.
#include <errno.h>

#include "core/log.h"
#include "core/metrics.h"
#include "http/canned_responses.h"
#include "server/connection/poll_token.h"
#include "server/worker/worker.h"

namespace at {

void Worker::acceptConnections() {
  if (draining) return;
  acceptPending(acceptBatch);
}

int Worker::acceptPending(int limit) {
  int accepted = 0;
  if (listenFD < 0) return accepted;
  for (int round = 0; round < limit; round++) {
    char peer[64];
    int peerPort = 0;
    int fd = at_accept(listenFD, peer, sizeof peer, &peerPort);
    if (fd < 0) {
      int e = at_errno();
      if (e == EMFILE || e == ENFILE) {
        // The pending connection stays queued; accepting again would fail at
        // once and spin the loop. A closed connection frees a descriptor and
        // re-arms the listener.
        Log::warn("out of file descriptors; pausing accepts");
        if (config.metricsPort != 0) Metrics::add(Metrics::connectionsRefused, 1);
        if (poller.modify(listenFD, 0, PollToken::listener)) acceptSuspended = true;
      }
      return accepted;
    }
    // A full table first closes its longest-idle kept-alive connection.
    if (table.isFull() && !reclaimIdleSlot()) {
      // A TLS client would read clear-text bytes as a broken record: it is
      // only closed.
      if (!tls) {
        ssize_t ignored = at_send(fd, CannedResponse::tableFull.data(), CannedResponse::tableFull.size());
        (void)ignored;
      }
      at_close(fd);
      if (config.metricsPort != 0) Metrics::add(Metrics::connectionsRefused, 1);
      accepted++;
      continue;
    }
    int32_t slot = table.allocate();
    countConnectionOpened();
    Connection& c = table[slot];
    c.fd = fd;
    c.state = ConnState::readingHead;
    c.flags = ConnFlags();
    c.interest = 0;
    // Buffers are taken when bytes arrive or a response is written.
    c.read.clear();
    c.write.clear();
    c.body.clear();
    c.head.reset();
    c.headStartedMs = 0;
    c.headScanned = 0;
    c.headOrigin = 0;
    c.headInStore = false;
    c.chunked.reset(Connection::initialTrailerLimit);
    c.bodyRemaining = 0;
    c.bodyReceived = 0;
    c.requestCount = 0;
    c.lastActivity = at_monotonic_ms();
    c.responseRemaining = -1;
    c.parentSlot = -1;
    if (config.tcpNoDelay) at_set_nodelay(fd, 1);  // fails harmlessly on Unix sockets
    if (app.connectionOpened) app.connectionOpened(*this, slot, peer, peerPort);
    if (!poller.add(fd, PollMask::read, table.tokenOf(slot))) {
      Log::error("failed to register an accepted connection");
      closeConnection(slot);
      continue;
    }
    c.interest = PollMask::read;
    if (tls) {
      c.tls = at_tls_new(tls->raw, fd);
      if (!c.tls) {
        Log::error("tls: cannot start a session");
        closeConnection(slot);
        continue;
      }
      c.flags.insert(ConnFlags::tlsHandshake);
      // The handshake must finish within the request time-out.
      c.headStartedMs = c.lastActivity;
    }
    accepted++;
  }
  return accepted;
}

}  // namespace at
