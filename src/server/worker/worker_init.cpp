// Building and tearing down a worker, its listener and poll interest.
#include <cstdlib>
#include <utility>

#include "core/alloc.h"
#include "core/log.h"
#include "server/connection/poll_token.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// Read blocks kept for reuse: one per connection, but never more than this.
constexpr int64_t maxRetainedReadBlocks = 1024;
// Batches of queued connections taken in when the listener closes, at most.
constexpr int maxDrainAcceptRounds = 64;

}  // namespace

Worker::Worker(const ServerConfig& cfg, int32_t lfd, Poller p)
    : config(cfg),
      poller(std::move(p)),
      table(cfg.maxConnections),
      pool(cfg.readBufferSize, cfg.maxConnections < maxRetainedReadBlocks ? cfg.maxConnections : maxRetainedReadBlocks),
      listenFD(lfd) {
  int64_t entries = config.maxHeaders > 0 ? config.maxHeaders : 1;
  headers = static_cast<HTTPHeaderRef*>(
      checkedMalloc(entries * int64_t(sizeof(HTTPHeaderRef)), "the request header array"));
  dates.refresh(true);
  lastSweep = at_monotonic_ms();
  const char* tmp = std::getenv("TMPDIR");
  spoolDir = tmp && tmp[0] ? tmp : "/tmp";
  at_worker_set_current(this);
}

void Worker::destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // Draining has normally closed every connection; whatever is left (a loop
  // that ended on an error) is released rather than leaked.
  for (int64_t i = 0; i < table.capacity(); i++) closeConnection(int32_t(i));
  if (app.destroy) app.destroy(*this);
  app = ApplicationHooks();
  closeScrapes();
  if (metricsFD >= 0) at_close(metricsFD);
  metricsFD = -1;
  if (listenFD >= 0 && !listenerShared) at_close(listenFD);
  listenFD = -1;
  listenerPolled = false;
  std::free(headers);
  headers = nullptr;
  pool.destroy();
  table.destroy();
  poller.destroy();
  if (current() == this) at_worker_set_current(nullptr);
}

bool Worker::registerListener() {
  if (listenFD >= 0) {
    // On a shared listener a connection wakes one waiting worker, not all.
    uint32_t mask = listenerShared ? PollMask::read | PollMask::exclusive : PollMask::read;
    if (!poller.add(listenFD, mask, PollToken::listener)) {
      Log::error("failed to register the listening socket");
      return false;
    }
    listenerPolled = true;
  }
  if (signalFD >= 0 && !poller.add(signalFD, PollMask::read, PollToken::signals)) {
    Log::error("failed to register the signal pipe");
    return false;
  }
  return true;
}

void Worker::stopListening() {
  if (listenFD < 0) return;
  if (listenerPolled) poller.remove(listenFD, PollMask::read);
  listenerPolled = false;
  // What the kernel already queued is taken in first and served like the
  // requests in flight: on a socket of our own the close would reset it, and
  // on a shared one every worker may be draining (a shutdown), leaving it to
  // nobody. A socket of our own is then closed so the kernel stops queueing
  // connections that nobody would accept; a shared one stays open for the
  // other workers.
  if (!acceptSuspended) {
    for (int rounds = 0; rounds < maxDrainAcceptRounds; rounds++) {
      if (acceptPending(acceptBatch) < acceptBatch) break;
    }
  }
  if (!listenerShared) {
    at_close(listenFD);
    listenFD = -1;
  }
  acceptSuspended = false;
}

void Worker::resumeAccepting() {
  if (!acceptSuspended || draining || listenFD < 0) return;
  if (poller.modify(listenFD, PollMask::read, PollToken::listener)) acceptSuspended = false;
}

bool Worker::quiescent() {
  if (table.liveCount() > 0) return false;
  return !(app.hasPendingWork && app.hasPendingWork(*this));
}

void Worker::drain(int timeoutMillis) {
  void* saved = interpreter.release ? interpreter.release() : nullptr;
  int count = poller.wait(timeoutMillis);
  if (interpreter.reacquire) interpreter.reacquire(saved);
  if (count > 0) processEvents(count);
}

bool Worker::readAllowed(const Connection& c) const {
  // A peer that finished sending stays readable (end of stream) for ever;
  // asking for reads again would spin the level-triggered loop.
  if (c.flags.contains(ConnFlags::peerClosed)) return false;
  switch (c.state) {
    case ConnState::readingHead:
    case ConnState::readingBody:
    case ConnState::closing:
    case ConnState::http2:
      return true;
    case ConnState::websocket:
      return c.ws && websocketReadAllowed(*this, *c.ws);
    case ConnState::dispatching:
      return c.poolJob == nullptr && c.bodyRemaining != 0 && c.body.readableBytes() < config.bodyHighWaterMark;
    default:
      return false;
  }
}

uint32_t Worker::restingInterest(const Connection& c) const {
  uint32_t mask = readAllowed(c) ? PollMask::read : 0;
  if (c.state == ConnState::dispatching && c.drainWaiter != nullptr) mask |= PollMask::write;
  return mask;
}

bool Worker::setInterest(int32_t slot, uint32_t mask) {
  Connection& c = table[slot];
  if (c.fd < 0) return true;
  // Once the peer has half-closed, its hang-up must not be reported again
  // and again by the level-triggered poller.
  if (c.flags.contains(ConnFlags::peerClosed)) mask |= PollMask::noRdHup;
  if (mask == c.interest) return true;
  if (!poller.modify(c.fd, mask, table.tokenOf(slot))) {
    closeConnection(slot);
    return false;
  }
  c.interest = mask;
  return true;
}

}  // namespace at
