// Writing responses: non-blocking flushes driven by the loop, blocking
// flushes for inline applications, and the back-pressure signals.
#include "server/http2/h2_connection.h"
#include "server/tls/transport.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// Output storage that grew past this many read blocks is released once it
// drains, so idle connections keep at most their read block.
constexpr int64_t keptOutputBlocks = 4;

}  // namespace

bool Worker::flush(int32_t slot) {
  Connection& c = table[slot];
  // A stream's output is framed into its connection's.
  if (c.isStream()) return flushStream(*this, slot);
  uint32_t generation = c.generation;
  bool wrote = false;
  while (!c.write.isEmpty()) {
    ssize_t n = transportWrite(c, c.write.readPointer(), size_t(c.write.readableBytes()));
    if (n > 0) {
      c.write.consume(n);
      wrote = true;
      continue;
    }
    int e = n < 0 ? at_errno() : 0;
    if (n < 0 && at_err_is_intr(e)) continue;
    if (n == 0 || at_err_is_again(e)) {
      if (wrote) c.lastActivity = at_monotonic_ms();
      uint32_t mask = PollMask::write;
      if (c.state != ConnState::writing && readAllowed(c)) mask |= PollMask::read;
      if (!setInterest(slot, mask)) return false;
      resumeWriterIfDrained(slot);
      return table.isCurrent(slot, generation);
    }
    closeConnection(slot);
    return false;
  }
  if (wrote) c.lastActivity = at_monotonic_ms();
  resumeWriterIfDrained(slot);
  if (!table.isCurrent(slot, generation)) return false;
  if (c.write.allocatedCapacity() > keptOutputBlocks * config.readBufferSize) {
    releaseWrite(c);
  } else {
    c.write.clear();
  }
  if (c.state == ConnState::http2) {
    if (!setInterest(slot, PollMask::read & (readAllowed(c) ? ~0u : 0u))) return false;
    h2ParentDrained(*this, slot);
    return table.isCurrent(slot, generation);
  }
  if (c.state == ConnState::websocket) {
    if (!setInterest(slot, readAllowed(c) ? uint32_t(PollMask::read) : 0u)) return false;
    websocketDrained(*this, slot);
    return table.isCurrent(slot, generation);
  }
  if (c.state == ConnState::writing) {
    // A response whose task still runs ends when the task does.
    if (c.task != nullptr) {
      setInterest(slot, c.interest & PollMask::read);  // read is dropped lazily, see below
      return table.isCurrent(slot, generation);
    }
    finishResponse(slot);
    return table.isCurrent(slot, generation);
  }
  setInterest(slot, lazyInterest(c, restingInterest(c)));
  return table.isCurrent(slot, generation);
}

bool Worker::flushWithBackpressure(int32_t slot, int64_t until) {
  Connection& c = table[slot];
  if (until < 0) until = 0;
  while (c.write.readableBytes() > until) {
    ssize_t n = transportWrite(c, c.write.readPointer(), size_t(c.write.readableBytes()));
    if (n > 0) {
      c.write.consume(n);
      c.lastActivity = at_monotonic_ms();
      continue;
    }
    int e = n < 0 ? at_errno() : 0;
    if (n < 0 && at_err_is_intr(e)) continue;
    if (n == 0 || at_err_is_again(e)) {
      int ready;
      do {
        // A TLS session may have to read before it can write.
        ready = at_poll_single(c.fd, c.tls ? at_tls_wants_write(c.tls) : 1, blockingWriteWaitMs);
      } while (ready < 0 && at_err_is_intr(at_errno()));
      if (ready > 0) continue;
    }
    // A write error, or a client that took nothing for the whole wait.
    closeConnection(slot);
    return false;
  }
  if (c.write.isEmpty() && c.write.allocatedCapacity() > keptOutputBlocks * config.readBufferSize) releaseWrite(c);
  return true;
}

bool Worker::writerShouldPause(int32_t slot) const {
  return table[slot].write.readableBytes() > config.writeHighWaterMark;
}

void Worker::resumeWriterIfDrained(int32_t slot) {
  Connection& c = table[slot];
  if (c.write.readableBytes() > config.writeLowWaterMark) return;
  if (c.flags.contains(ConnFlags::outputWaiter)) {
    // Continued after this event, not from inside the flush that drained it.
    c.flags.remove(ConnFlags::outputWaiter);
    scheduleContinuation(slot);
  }
  if (c.drainWaiter != nullptr && app.writerDrained) app.writerDrained(*this, slot);
}

void Worker::scheduleContinuation(int32_t slot) { continuations_.push_back(table.tokenOf(slot)); }

void Worker::runContinuations() {
  if (continuations_.empty() || !app.continueResponse) return;
  // What these calls schedule waits for the next turn.
  running_.swap(continuations_);
  for (uint64_t token : running_) {
    int32_t slot = table.resolve(token);
    if (slot >= 0) app.continueResponse(*this, slot);
  }
  running_.clear();
}

void Worker::updateBodyReadInterest(int32_t slot) {
  Connection& c = table[slot];
  if (c.state != ConnState::dispatching || c.poolJob != nullptr || c.isStream()) return;
  uint32_t mask = readAllowed(c) ? PollMask::read : 0;
  if (!c.write.isEmpty() || c.drainWaiter != nullptr) mask |= PollMask::write;
  if (!setInterest(slot, lazyInterest(c, mask))) return;
  // Body bytes a TLS session decrypted while reading was paused get no
  // readiness event: they are taken now that reading resumes.
  if ((mask & PollMask::read) && transportHasPending(c) && !takingPending_) {
    takingPending_ = true;
    handleReadable(slot);
    takingPending_ = false;
  }
}

void Worker::updateWebSocketInterest(int32_t slot) {
  Connection& c = table[slot];
  // Write interest is the flush's to set and clear.
  uint32_t mask = (readAllowed(c) ? PollMask::read : 0) | (c.interest & PollMask::write);
  setInterest(slot, mask);
}

uint32_t Worker::lazyInterest(const Connection& c, uint32_t wanted) const {
  // While a request is with the application, read interest it no longer
  // needs is kept until a readable event actually comes (handleReadable
  // drops it then): most requests have no body and no pipelined successor,
  // and the connection wants to read again as soon as they end, so this
  // saves two poller changes per request.
  if (c.state == ConnState::dispatching || c.state == ConnState::writing) wanted |= c.interest & PollMask::read;
  return wanted;
}

}  // namespace at
