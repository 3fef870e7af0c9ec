// The worker's side of pool jobs.
#include "server/wsgi_pool/wsgi_pool_worker.h"

#include <vector>

#include "core/log.h"
#include "server/dispatch/wsgi_dispatch_internal.h"
#include "server/wsgi_pool/wsgi_pool.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// The job leaves its connection (which drops its reference).
void detach(Connection& c) {
  WSGIJob* job = c.poolJob;
  c.poolJob = nullptr;
  job->release();
}

// The head has reached the connection: its decisions apply to it.
void applyHead(Worker& worker, int32_t slot, const WSGIJobOutcome& o) {
  Connection& c = worker.table[slot];
  c.flags.set(ConnFlags::chunkedResponse, o.chunked);
  c.flags.set(ConnFlags::suppressBody, o.bodySuppressed);
  // A stream's staged head starts the response (and is logged) once it is encoded.
  if (!c.isStream()) {
    c.flags.insert(ConnFlags::responseStarted);
    worker.logAccess(slot, o.status);
  }
}

void finish(Worker& worker, int32_t slot, const WSGIJobOutcome& o) {
  Connection& c = worker.table[slot];
  detach(c);
  if (!o.failed) {
    if (!o.keepAlive) c.flags.remove(ConnFlags::keepAlive);
    if (o.limit.overflowed || o.limit.shortfall() > 0) c.responseRemaining = o.limit.shortfall();
    c.flags.insert(ConnFlags::responseComplete);
    c.state = ConnState::writing;
    worker.flush(slot);
    return;
  }
  if (!o.headersWritten) {
    worker.failRequest(slot, 500);
    return;
  }
  Log::warn("application failed after its response had started");
  uint32_t generation = c.generation;
  worker.flush(slot);
  if (worker.table.isCurrent(slot, generation)) worker.closeConnection(slot);
}

}  // namespace

void submitPoolJob(Worker& worker, WSGIPool& pool, int32_t slot, PyRef environ, PyRef startResponse) {
  Connection& c = worker.table[slot];
  auto* job = new WSGIJob();
  job->slot = slot;
  job->generation = c.generation;
  job->environ = environ.take();
  job->startResponse = startResponse.take();
  WSGIRequestSnapshot s = snapshotOf(worker, slot);
  job->httpMinor = s.httpMinor;
  job->keepAliveIn = s.keepAlive;
  job->suppressBody = s.suppressBody;
  job->altSvc = s.altSvc;
  job->multiplexed = s.multiplexed;
  job->date = worker.dates;
  c.poolJob = job;  // the creator's reference
  pool.submit(job);
}

void pumpPoolJob(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  WSGIJob* job = c.poolJob;
  if (!job) return;
  if (c.write.readableBytes() > worker.config.writeHighWaterMark) {
    // Taken again once the client has read down to the low-water mark.
    c.flags.insert(ConnFlags::outputWaiter);
    worker.flush(slot);
    return;
  }
  WSGIJobOutcome outcome;
  bool finished = job->pool->take(job, c.write, outcome);
  if (outcome.headersWritten && !job->headTaken) {
    job->headTaken = true;
    applyHead(worker, slot, outcome);
  }
  if (finished) {
    finish(worker, slot, outcome);
    return;
  }
  uint32_t generation = c.generation;
  if (!worker.flush(slot) || !worker.table.isCurrent(slot, generation)) return;
  if (worker.table[slot].write.readableBytes() > worker.config.writeHighWaterMark)
    worker.table[slot].flags.insert(ConnFlags::outputWaiter);
}

void takePoolOutput(Worker& worker, WSGIPool& pool) {
  pool.drainWakeup();
  static thread_local std::vector<WSGIJob*> jobs;
  jobs.clear();
  pool.takeReady(jobs);
  for (WSGIJob* job : jobs) {
    if (worker.table.isCurrent(job->slot, job->generation) && worker.table[job->slot].poolJob == job) {
      pumpPoolJob(worker, job->slot);
    } else {
      // Its connection went (a reused slot is not its connection).
      pool.cancel(job);
    }
    job->release();  // the ready list's reference
  }
  jobs.clear();
}

void cancelPoolJob(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  if (!c.poolJob) return;
  c.poolJob->pool->cancel(c.poolJob);
  detach(c);
}

}  // namespace at
