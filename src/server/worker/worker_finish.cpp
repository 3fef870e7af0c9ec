// Ending exchanges: keep-alive, canned errors, lingering closes and the
// release of a slot.
#include "core/log.h"
#include "http/response_writer.h"
#include "server/http2/h2_connection.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"
#include "server/worker/worker_peer.h"

namespace at {
namespace {

constexpr int64_t keptBodyBlocks = 4;

}  // namespace

void Worker::failRequest(int32_t slot, int status) {
  Connection& c = table[slot];
  if (!c.isLive()) return;
  // The application already has this request: an answer now could cross
  // its own, so the connection is closed instead.
  if (c.task != nullptr) {
    Log::warn("closing connection after a request error with a live task");
    closeConnection(slot);
    return;
  }
  if (c.isStream()) {
    h2FailRequest(*this, slot, status);
    return;
  }
  c.flags.remove(ConnFlags::keepAlive);
  dates.refresh();
  c.write.clear();
  takeWriteBlock(c);
  HTTPResponseWriter::writeError(c.write, status, true, dates);
  logAccess(slot, status);
  c.state = ConnState::writing;
  flush(slot);
}

bool Worker::discardRequestRemainder(int32_t slot) {
  Connection& c = table[slot];
  if (c.bodyRemaining == 0) return true;
  if (c.bodyRemaining < 0 || c.bodyRemaining > config.bodyHighWaterMark) return false;
  c.body.clear();
  if (!fill(slot, FillTarget::body, config.bodyHighWaterMark)) return false;
  c.body.clear();
  return c.bodyRemaining == 0;
}

void Worker::finishResponse(int32_t slot) {
  Connection& c = table[slot];
  if (c.isStream()) {
    h2FinishResponse(*this, slot);
    return;
  }
  uint32_t generation = c.generation;
  if (c.flags.contains(ConnFlags::keepAlive) && c.bodyRemaining != 0) {
    bool done = discardRequestRemainder(slot);
    if (!table.isCurrent(slot, generation)) return;
    if (!done) c.flags.remove(ConnFlags::keepAlive);
  }
  if (c.body.allocatedCapacity() > keptBodyBlocks * config.readBufferSize) {
    c.body.destroy();
  } else {
    c.body.clear();
  }
  releaseSpool(c);
  // A peer that has finished sending is still answered for the requests it
  // sent before: whether its end of stream was noticed before this response
  // ended is a matter of timing, which must not decide whether they are
  // served. While draining, only a response whose head promised keep-alive
  // before draining began leaves the connection open (briefly, see the sweep).
  bool peerDone = c.flags.contains(ConnFlags::peerClosed) && c.read.isEmpty();
  if (!c.flags.contains(ConnFlags::keepAlive) || peerDone) {
    closeOrLinger(slot);
    return;
  }
  c.state = ConnState::readingHead;
  c.requestStartUs = 0;
  c.head.reset();
  c.headInStore = false;
  c.headStartedMs = 0;
  c.headScanned = 0;
  c.bodyRemaining = 0;
  c.lastActivity = at_monotonic_ms();
  if (!setInterest(slot, restingInterest(c))) return;
  if (c.read.isEmpty()) {
    restIdle(slot);
  } else if (inputSlot_ != slot) {
    // A pipelined request already buffered is served now; inside
    // processInput its own loop picks it up.
    processInput(slot);
  }
}

void Worker::closeOrLinger(int32_t slot) {
  Connection& c = table[slot];
  bool unread = c.bodyRemaining != 0 || !c.read.isEmpty();
  if (unread && c.fd >= 0 && !c.isStream() && !c.flags.contains(ConnFlags::peerClosed)) {
    beginLinger(slot);
  } else {
    closeConnection(slot);
  }
}

// Closing a socket with unread bytes makes the kernel answer with a reset,
// which can destroy the response the client has not read yet. So the write
// side is shut down (the client sees the end of the response) and whatever
// still arrives is read and dropped for a bounded time and amount.
void Worker::beginLinger(int32_t slot) {
  Connection& c = table[slot];
  if (c.tls) {
    // The TLS stream ends with its close_notify; what still arrives is
    // dropped undecrypted.
    at_tls_shutdown(c.tls);
    at_tls_free(c.tls);
    c.tls = nullptr;
  }
  if (at_shutdown_write(c.fd) != 0) {
    closeConnection(slot);
    return;
  }
  c.state = ConnState::closing;
  c.read.clear();
  c.body.clear();
  releaseSpool(c);
  c.bodyRemaining = 0;
  c.bodyReceived = 0;                 // counts the bytes dropped while lingering
  c.lastActivity = at_monotonic_ms(); // start of the linger; events do not move it
  if (!setInterest(slot, PollMask::read)) return;
  lingerRead(slot);
}

void Worker::lingerRead(int32_t slot) {
  Connection& c = table[slot];
  for (;;) {
    int64_t budget = lingerMaxBytes - c.bodyReceived;
    if (budget <= 0) break;
    c.read.clear();
    takeReadBlock(c);
    int64_t room = c.read.writableBytes() < budget ? c.read.writableBytes() : budget;
    ssize_t n = at_read(c.fd, c.read.writePointer(), size_t(room));
    if (n > 0) {
      c.bodyReceived += n;
      continue;
    }
    if (n < 0) {
      int e = at_errno();
      if (at_err_is_intr(e)) continue;
      if (at_err_is_again(e)) return;
    }
    break;  // end of stream or an error
  }
  closeConnection(slot);
}

bool Worker::keepWebSocketMessages(int32_t slot) {
  Connection& c = table[slot];
  if (!c.ws || c.ws->queueCount == 0 || c.task == nullptr || c.fd < 0 || !running) return false;
  // Messages already received still reach the application before its
  // disconnect: the socket goes, the slot stays until the task has taken
  // them and ended.
  poller.remove(c.fd, c.interest);
  if (c.tls) {
    at_tls_free(c.tls);
    c.tls = nullptr;
  }
  at_close(c.fd);
  c.fd = -1;
  c.interest = 0;
  c.read.clear();
  c.write.clear();
  c.flags.insert(ConnFlags::peerClosed);
  c.ws->closeReceived = true;
  c.ws->closeSent = true;  // nothing can be sent any more
  resumeAccepting();
  return true;
}

void Worker::closeConnection(int32_t slot) {
  if (!table.contains(slot)) return;
  Connection& c = table[slot];
  if (!c.isLive()) return;
  if (keepWebSocketMessages(slot)) return;
  if (app.connectionClosing) app.connectionClosing(*this, slot);
  if (c.isStream()) h2StreamClosing(*this, slot);
  if (c.h2) h2ParentClosing(*this, slot);
  delete c.ws;
  c.ws = nullptr;
  idle.remove(table, slot);
  releaseSlotObjects(c);
  if (c.tls) {
    if (c.fd >= 0) at_tls_shutdown(c.tls);
    at_tls_free(c.tls);
    c.tls = nullptr;
  }
  if (c.fd >= 0) {
    poller.remove(c.fd, c.interest);
    at_close(c.fd);
    c.fd = -1;
  }
  releaseRead(c);
  releaseWrite(c);
  releaseSpool(c);
  c.body.destroy();
  c.h3Protocol.destroy();
  c.interest = 0;
  c.flags = ConnFlags();
  c.bodyRemaining = 0;
  c.headStartedMs = 0;
  c.headScanned = 0;
  c.requestStartUs = 0;
  if (c.parentSlot < 0) countConnectionClosed();
  c.parentSlot = -1;
  table.release(slot);
  resumeAccepting();
}

}  // namespace at
