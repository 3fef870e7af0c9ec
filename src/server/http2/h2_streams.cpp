// Stream slots and the ends of streams and connections: opening, closing,
// resets, connection errors, draining and the idle sweep.
#include "core/log.h"
#include "platform/at_py.h"
#include "server/http2/h2_internal.h"
#include "server/tls/transport.h"

namespace at {
namespace {

void logReset(uint32_t streamID, H2Error code) {
  Log::debug([&](LogLine& l) {
    l.str("h2 stream ");
    l.integer(streamID);
    l.str(" reset, code ");
    l.integer(uint32_t(code));
  });
}

// Writes as much of the parent's output as the socket takes now.
void writeOutNow(Worker& worker, int32_t parent) {
  // Writes the parent's output until it is empty, the socket would block, or an error occurs;
  // EINTR is retried. Callers close the connection right afterwards, so whatever the socket does
  // not take now is never sent.
  Connection& c = worker.table[parent];
  while (!c.write.isEmpty() && c.fd >= 0) {
    ssize_t n = transportWrite(c, c.write.readPointer(), size_t(c.write.readableBytes()));
    if (n > 0) {
      c.write.consume(n);
      continue;
    }
    if (n < 0 && at_err_is_intr(at_errno())) continue;
    break;
  }
}

}  // namespace

// Only appends to the parent's output; the caller decides when to flush.
void h2WriteReset(Worker& worker, int32_t parent, uint32_t streamID, H2Error code) {
  H2Connection& h2 = h2Of(worker, parent);
  HTTP2::writeRstStream(streamID, code, worker.table[parent].write);
  h2.rememberReset(streamID);
  logReset(streamID, code);
}

void h2StreamError(Worker& worker, int32_t parent, uint32_t streamID, H2Error code) {
  uint32_t generation = worker.table[parent].generation;
  int32_t slot = h2Of(worker, parent).streams.find(streamID);
  if (slot >= 0) {
    // The stream is erased from the map before its slot closes, so h2StreamClosing finds no match
    // and writes no reset of its own; only the reset with `code` goes out.
    h2Of(worker, parent).streams.erase(streamID);
    worker.closeConnection(slot);
    // Closing the stream slot can tear down the parent, which the generation taken at the start
    // detects.
    if (!h2Alive(worker, parent, generation)) return;
  }
  h2WriteReset(worker, parent, streamID, code);
  h2FlushParent(worker, parent);
}

// GOAWAY carries lastPeerStream and the code and is written at most once per connection, guarded
// by sentGoaway. The output is then pushed out as far as the socket takes it, just before the
// close.
void h2ConnectionError(Worker& worker, int32_t slot, H2Error code) {
  Connection& c = worker.table[slot];
  Log::debug([&](LogLine& l) {
    l.str("h2 connection error, code ");
    l.integer(uint32_t(code));
  });
  if (c.h2 && !c.h2->sentGoaway) {
    c.h2->sentGoaway = true;
    HTTP2::writeGoaway(c.h2->lastPeerStream, code, c.write);
  }
  writeOutNow(worker, slot);
  worker.closeConnection(slot);
}

int32_t h2OpenStream(Worker& worker, int32_t parent, uint32_t streamID) {
  int32_t slot = worker.table.allocate();
  if (slot < 0) return -1;
  Connection& p = worker.table[parent];
  H2Connection& h2 = *p.h2;
  Connection& s = worker.table[slot];
  // With an fd of -1 and no interest, the stream slot is never polled; all its I/O passes through
  // the parent.
  s.fd = -1;
  s.parentSlot = parent;
  s.streamID = streamID;
  s.state = ConnState::readingBody;
  s.interest = 0;
  s.flags = ConnFlags::keepAlive;
  // Only the parent's two trust bits are copied; every other parent flag stays off on the stream.
  s.flags.insert(ConnFlags{p.flags.rawValue & (ConnFlags::trustEvaluated | ConnFlags::trustedPeer).rawValue});
  s.read.clear();
  s.write.clear();
  s.body.clear();
  s.chunked.reset(Connection::initialTrailerLimit);
  s.head.reset();
  s.headInStore = true;
  s.headOrigin = 0;
  s.headStartedMs = 0;
  s.headScanned = 0;
  s.bodyRemaining = -1;
  s.bodyReceived = 0;
  s.requestCount = 1;
  s.lastActivity = at_monotonic_ms();
  s.responseRemaining = -1;
  // The send window starts from the peer's announced initial window size, and the receive window
  // from this side's own.
  s.sendWindow = h2.peerInitialWindowSize;
  s.recvWindow = h2.initialWindowSize;
  s.pendingRecvUpdate = 0;
  s.h2Scheme = false;
  s.remoteAddrObj = p.remoteAddrObj;
  s.remotePortObj = p.remotePortObj;
  // The stream takes its own reference to each shared address object, so the parent and the stream
  // each hold one.
  if (s.remoteAddrObj) at_incref(s.remoteAddrObj);
  if (s.remotePortObj) at_incref(s.remotePortObj);
  h2.streams.insert(streamID, slot);
  return slot;
}

// Closes the parent only when it has no streams left, and either the peer is done (it sent GOAWAY,
// or it closed its side with no input left unprocessed) or the server is draining and has already
// sent GOAWAY.
void h2CloseParentIfDone(Worker& worker, int32_t parent) {
  Connection& p = worker.table[parent];
  if (p.state != ConnState::http2 || !p.h2 || p.h2->streams.count() > 0) return;
  bool peerDone = p.h2->peerGoneAway || (p.flags.contains(ConnFlags::peerClosed) && p.read.isEmpty());
  // A draining server said GOAWAY itself: its last stream ended.
  if (!peerDone && !(worker.draining && p.h2->sentGoaway)) return;
  writeOutNow(worker, parent);
  worker.closeConnection(parent);
}

// With a null resetWith the stream is closed silently. Otherwise RST_STREAM with that code is
// written after the slot is released, and then flushed. Afterwards the parent may be closed too.
void h2CloseStream(Worker& worker, int32_t slot, const H2Error* resetWith) {
  // A slot that was already released makes this call do nothing.
  if (!worker.table.contains(slot) || !worker.table[slot].isLive()) return;
  Connection& s = worker.table[slot];
  int32_t parent = s.parentSlot;
  H2Connection* h2 = h2ParentOf(worker, slot);
  if (!h2) {
    worker.closeConnection(slot);
    return;
  }
  uint32_t parentGeneration = worker.table[parent].generation;
  uint32_t id = s.streamID;
  // Erasing before closeConnection leaves any reset to this function and keeps h2StreamClosing
  // from writing one.
  h2->streams.erase(id);
  worker.closeConnection(slot);
  if (!h2Alive(worker, parent, parentGeneration)) return;
  if (resetWith) {
    h2WriteReset(worker, parent, id, *resetWith);
    h2FlushParent(worker, parent);
    if (!h2Alive(worker, parent, parentGeneration)) return;
  }
  h2CloseParentIfDone(worker, parent);
}

// Release hook for a stream slot. It returns early when the stream was already erased by
// h2CloseStream, h2StreamError or h2ParentClosing, or when the map entry belongs to another slot.
void h2StreamClosing(Worker& worker, int32_t slot) {
  Connection& s = worker.table[slot];
  H2Connection* h2 = h2ParentOf(worker, slot);
  if (!h2 || h2->streams.find(s.streamID) != slot) return;
  // Released while still open (a failed response, a time-out): the peer
  // must not wait for an end that never comes.
  h2->streams.erase(s.streamID);
  // A stream with the disconnected flag is being released by h2ParentClosing, so no reset is
  // written to that parent.
  if (!s.flags.contains(ConnFlags::endStreamSent) && !s.flags.contains(ConnFlags::disconnected))
    h2WriteReset(worker, s.parentSlot, s.streamID, H2Error::internalError);
}

// Each stream is erased from the map and given a parentSlot of -1 before its slot closes, so
// h2StreamClosing neither finds it nor reaches the parent. The H2Connection is deleted only after
// the map is empty.
void h2ParentClosing(Worker& worker, int32_t slot) {
  Connection& p = worker.table[slot];
  if (!p.h2) return;
  // Each stream slot is released without touching its parent.
  while (p.h2->streams.count() > 0) {
    H2StreamMap::Entry e = p.h2->streams.at(p.h2->streams.count() - 1);
    p.h2->streams.erase(e.streamID);
    if (worker.table.contains(e.slot) && worker.table[e.slot].isLive()) {
      worker.table[e.slot].parentSlot = -1;
      worker.table[e.slot].flags.insert(ConnFlags::disconnected);
      worker.closeConnection(e.slot);
    }
  }
  delete p.h2;
  p.h2 = nullptr;
}

// Sends GOAWAY NO_ERROR once. Streams that are already open go on, and the connection closes when
// the last one ends, through h2CloseParentIfDone under worker.draining.
void h2BeginDraining(Worker& worker, int32_t slot) {
  Connection& p = worker.table[slot];
  if (!p.h2 || p.h2->sentGoaway) return;
  p.h2->sentGoaway = true;
  HTTP2::writeGoaway(p.h2->lastPeerStream, H2Error::noError, p.write);
  uint32_t generation = p.generation;
  // Flushing can close the connection, hence the generation check before looking at its streams.
  worker.flush(slot);
  if (h2Alive(worker, slot, generation)) h2CloseParentIfDone(worker, slot);
}

void h2Sweep(Worker& worker, int32_t slot, uint64_t now) {
  Connection& c = worker.table[slot];
  // A lastActivity that lies ahead of now gives an idle time of 0 rather than a wrapped-around
  // value.
  uint64_t idle = now > c.lastActivity ? now - c.lastActivity : 0;
  if (c.state == ConnState::http2) {
    // Only a parent with no streams is closed for idleness after keepAliveTimeoutMs; its busy
    // streams are checked on their own slots.
    if (c.h2 && c.h2->streams.count() == 0 && idle > worker.config.keepAliveTimeoutMs) {
      // The client learns that the connection was closed on purpose and
      // that nothing it sent was left unprocessed.
      if (!c.h2->sentGoaway) {
        c.h2->sentGoaway = true;
        HTTP2::writeGoaway(c.h2->lastPeerStream, H2Error::noError, c.write);
      }
      writeOutNow(worker, slot);
      worker.closeConnection(slot);
    }
    return;
  }
  if (!c.isStream()) return;
  bool expired = false;
  H2Error code = H2Error::noError;
  switch (c.state) {
    case ConnState::closing:
      // A stream that is draining its request body closes with RST_STREAM NO_ERROR, because code
      // stays at its default.
      expired = idle > worker.config.requestHeadTimeoutMs;
      break;
    case ConnState::readingBody:
      // A body that stopped coming.
      expired = idle > worker.config.requestHeadTimeoutMs;
      code = H2Error::cancel;
      break;
    case ConnState::writing:
      // A client that stopped opening its window; not a finished response
      // whose task still runs.
      expired = idle > worker.config.requestHeadTimeoutMs && !(c.task != nullptr && c.write.isEmpty());
      code = H2Error::cancel;
      break;
    default:
      break;
  }
  if (!expired) return;
  c.flags.insert(ConnFlags::endStreamSent);  // the reset below ends it
  h2CloseStream(worker, slot, &code);
}

}  // namespace at
