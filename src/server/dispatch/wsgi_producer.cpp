// A WSGI response body driven by the loop: parked on its slot while the
// client is behind, continued once the output has drained or, after a turn
// that used its share, on the loop's next turn. Every step runs in the
// request's own contextvars context.
#include <utility>

#include "server/dispatch/wsgi_dispatch_internal.h"
#include "server/worker/worker.h"
#include "wsgi/wsgi_start_response.h"

namespace at {
namespace {

// Ends a producer's response on the application's side: the sink goes and
// the iterable is closed. The caller has entered the request's context.
void finish(WSGIProducer& p) {
  if (p.startResponse) WSGIStartResponse::clearSink(p.startResponse.borrowed());
  p.iterator.clear();
  if (p.result) closeResult(p.result.borrowed());
  p.result.clear();
}

// One turn; true when the body goes on later (the producer must be kept).
bool turn(WSGIProducer& p) {
  BodyProgress progress = produceWSGIBody(p);
  if (progress == BodyProgress::done) completeWSGIResponse(p.state);
  if ((progress == BodyProgress::waiting || progress == BodyProgress::yielded) && p.state.connectionLive()) {
    Worker& w = *p.state.worker;
    if (progress == BodyProgress::waiting) {
      w.table[p.state.slot].flags.insert(ConnFlags::outputWaiter);
    } else {
      w.scheduleContinuation(p.state.slot);
    }
    return true;
  }
  finish(p);
  return false;
}

}  // namespace

void runProducerTurn(WSGIProducer& producer) {
  if (!turn(producer)) return;
  Worker& w = *producer.state.worker;
  auto* kept = new WSGIProducer(std::move(producer));
  WSGIStartResponse::setSink(kept->startResponse.borrowed(), &inlineSink, &kept->state);
  w.table[kept->state.slot].wsgiProducer = kept;
}

void continueWSGIProducer(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  WSGIProducer* p = c.wsgiProducer;
  if (!p) return;
  // Detached while it runs: a close on the way is seen as a lost connection
  // by the turn itself, not handled twice.
  c.wsgiProducer = nullptr;
  bool keep = false;
  inRequestContext(p->context.borrowed(), [&] { keep = turn(*p); });
  if (keep) {
    worker.table[slot].wsgiProducer = p;
  } else {
    delete p;
  }
}

void abandonWSGIProducer(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  WSGIProducer* p = c.wsgiProducer;
  if (!p) return;
  c.wsgiProducer = nullptr;
  p->state.aborted = true;
  inRequestContext(p->context.borrowed(), [&] { finish(*p); });
  delete p;
}

}  // namespace at
