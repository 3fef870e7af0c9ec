#pragma once
// Running a worker's WSGI application on a pool of threads. The worker
// thread keeps every connection: it builds the environ and hands the request
// over as a WSGIJob. A pool thread calls the application and stages the
// response bytes privately, then moves them into the job's `out` under the
// pool's mutex; the worker moves them on into the connection when the
// connection can take them. A pipe wakes the worker when a job has output; a
// condition makes a producing thread wait while its job holds more than the
// connection can absorb.
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/byte_buffer.h"
#include "core/date_cache.h"
#include "core/byte_span.h"
#include "platform/at_py.h"
#include "platform/at_sys.h"
#include "wsgi/wsgi_body_limit.h"

namespace at {

class WSGIPool;

// What the pool thread has decided about a job's response so far. Written
// by the pool thread into the job under the pool's mutex (with each
// hand-off), read by the worker under the same mutex (with each take).
struct WSGIJobOutcome {
  bool headersWritten = false;  // the head is in the output (or already taken)
  bool failed = false;          // the application failed: a 500 or a closed connection follows
  bool chunked = false;         // the body goes out chunked
  bool keepAlive = true;        // the connection may stay open afterwards
  bool bodySuppressed = false;  // no body bytes are sent
  int status = 0;               // the response status, once the head is written
  WSGIBodyLimit limit;          // what the declared length still allows
};

// One request handed to the pool. Shared by the worker and one pool thread,
// so it is reference-counted: the connection holds one reference, the pool
// one while the job is pending or running, and the ready list one per entry.
class WSGIJob {
 public:
  WSGIJob() = default;
  WSGIJob(const WSGIJob&) = delete;
  WSGIJob& operator=(const WSGIJob&) = delete;

  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one deletes the job (its Python objects
  // are gone by then: the pool thread releases them).
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // ---- set by the worker before submission, then read-only
  int32_t slot = -1;               // the connection it answers
  uint32_t generation = 0;         // that slot's generation: a reused slot is not this job's
  PyObject* environ = nullptr;     // the environ (owned); released by the pool thread
  PyObject* startResponse = nullptr;  // start_response (owned); its sink is the pool's
  uint8_t httpMinor = 1;           // the request's HTTP minor version
  bool keepAliveIn = true;         // the connection could be kept open
  bool suppressBody = false;       // a HEAD request
  DateCache date;                  // a private copy of the worker's Date value at dispatch
  ByteSpan altSvc;                 // Alt-Svc value to advertise (the worker's configuration), empty for none
  bool multiplexed = false;        // an HTTP/2 or HTTP/3 stream: the head is a staged block

  // ---- guarded by the pool's mutex
  ByteBuffer out;                  // response bytes produced and not yet taken by the worker
  bool finished = false;           // the pool thread is done with the job
  bool queued = false;             // the job is in the pool's ready list
  bool cancelled = false;          // the connection went away: output is dropped, the application stopped

  WSGIJobOutcome outcome;          // the response as the pool thread last published it

  // ---- the worker's own
  bool headTaken = false;          // the worker has taken the head (and logged it)

  WSGIPool* pool = nullptr;        // set on submission

 private:
  ~WSGIJob() { out.destroy(); }
  std::atomic<int> refs{1};        // references held; the creator's is the first
};

class WSGIPool {
 public:
  // Bytes a list or tuple body gathers before a hand-off.
  static constexpr int64_t stageThreshold = 32768;

  // Starts `threads` threads running `app` (borrowed; it outlives the pool)
  // with the given water marks. Nothing when no thread could start or a
  // primitive could not be made (logged).
  static WSGIPool* create(int64_t threads, PyObject* app, int64_t highWaterMark, int64_t lowWaterMark);
  WSGIPool(const WSGIPool&) = delete;
  WSGIPool& operator=(const WSGIPool&) = delete;
  // Frees the primitives; only once no thread runs (shutdown returned true).
  ~WSGIPool() { destroy(); }
  void destroy();

  // The read end of the wake-up pipe, for the worker's poller.
  int32_t wakeupFD() const { return wakeupFD_; }
  int64_t threadCount() const { return liveAtStart_; }

  // ---- worker thread
  // Queues the job (the pool takes a reference).
  void submit(WSGIJob* job);
  // The jobs with output or completion, each with one reference the caller
  // must release; the list is emptied.
  void takeReady(std::vector<WSGIJob*>& into);
  // Moves the job's output to the end of `into` and wakes a waiting
  // producer; true when the job is finished (everything is taken).
  bool take(WSGIJob* job, ByteBuffer& into, WSGIJobOutcome& outcome);
  // The connection went away: output is dropped and the producer released.
  void cancel(WSGIJob* job);
  // Reads the wake-up pipe empty.
  void drainWakeup();
  // Jobs submitted and not finished.
  int64_t inFlight();
  // Asks the threads to end once the pending jobs are run and waits (with
  // the interpreter released) until they have or `waitMs` has passed (at
  // least 100 ms). False, after the warning, when threads remain.
  bool shutdown(uint64_t waitMs);

  // ---- pool threads
  // Moves the staged bytes into the job's output and publishes `outcome`,
  // waking the worker, then waits while the job holds more than the
  // high-water mark. False when the job was cancelled.
  bool handoff(WSGIJob* job, ByteBuffer& staging, const WSGIJobOutcome& outcome);

 private:
  WSGIPool() = default;
  static void* threadMain(void* pool);
  void runThread();
  void execute(WSGIJob* job);
  void wake();

  at_mutex* mutex_ = nullptr;      // guards everything below and each job's shared fields
  at_cond* workCond_ = nullptr;    // a job was added to pending, or stop
  at_cond* drainCond_ = nullptr;   // a job's output was taken, a job was cancelled, or stop
  std::vector<WSGIJob*> pending_;  // jobs waiting for a thread, first in first out (from pendingHead_)
  size_t pendingHead_ = 0;         // index of the first pending job
  std::vector<WSGIJob*> ready_;    // jobs with output or completion for the worker
  bool stopping_ = false;          // shutdown has begun
  int64_t liveThreads_ = 0;        // threads started and not yet ended
  int64_t liveAtStart_ = 0;        // threads that started
  int64_t running_ = 0;            // jobs submitted and not finished
  int32_t wakeupFD_ = -1;          // read end of the wake-up pipe
  int32_t wakeWriteFD_ = -1;       // write end
  PyObject* app_ = nullptr;        // the application (borrowed)
  int64_t highWaterMark_ = 0;      // job output above which a producer waits
  int64_t lowWaterMark_ = 0;       // job output at which it goes on
  std::vector<at_thread*> threads_;  // the started threads
};

// Runs the application for `job` on the calling pool thread (attached to
// the interpreter) and stages its response through handoff; the last bytes
// are handed off before it returns. Returns the final outcome.
WSGIJobOutcome runPooledApplication(WSGIPool& pool, PyObject* app, WSGIJob* job);

}  // namespace at
