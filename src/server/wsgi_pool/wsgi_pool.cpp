// The pool's threads, queues and hand-offs.
#include "server/wsgi_pool/wsgi_pool.h"

#include "core/log.h"
#include "python/py_error.h"

namespace at {
namespace {

// Steps of the wait for threads to end at shutdown.
constexpr int shutdownStepMs = 20;
// shutdown raises any shorter wait to this floor: shutdown(0) still waits up to 100 ms, checking
// in 20 ms steps.
constexpr uint64_t minShutdownWaitMs = 100;

}  // namespace

// Builds the mutex, both conditions and the wake-up pipe, then starts the threads; threads already
// started are kept if a later start fails, so the pool may run fewer than `threads`.
WSGIPool* WSGIPool::create(int64_t threads, PyObject* app, int64_t highWaterMark, int64_t lowWaterMark) {
  auto* pool = new WSGIPool();
  pool->app_ = app;
  pool->highWaterMark_ = highWaterMark;
  pool->lowWaterMark_ = lowWaterMark;
  pool->mutex_ = at_mutex_new();
  pool->workCond_ = at_cond_new();
  pool->drainCond_ = at_cond_new();
  int fds[2];
  // Deleting here runs destroy, which frees only the primitives that were made; both pipe ends are
  // still -1, so nothing is closed.
  if (!pool->mutex_ || !pool->workCond_ || !pool->drainCond_ || !app || at_pipe(fds) != 0) {
    delete pool;
    return nullptr;
  }
  pool->wakeupFD_ = fds[0];
  pool->wakeWriteFD_ = fds[1];
  pool->pending_.reserve(64);
  pool->ready_.reserve(64);
  pool->threads_.reserve(size_t(threads));
  for (int64_t i = 0; i < threads; i++) {
    // The thread is counted before it starts, so its own decrement when it ends can never come
    // first.
    at_mutex_lock(pool->mutex_);
    pool->liveThreads_++;
    at_mutex_unlock(pool->mutex_);
    at_thread* t = at_thread_start(&WSGIPool::threadMain, pool);
    if (!t) {
      at_mutex_lock(pool->mutex_);
      pool->liveThreads_--;
      at_mutex_unlock(pool->mutex_);
      Log::error("could not start a WSGI pool thread");
      break;
    }
    pool->threads_.push_back(t);
  }
  // Records how many threads actually started; threadCount reports this count.
  pool->liveAtStart_ = int64_t(pool->threads_.size());
  if (pool->threads_.empty()) {
    delete pool;
    return nullptr;
  }
  return pool;
}

void WSGIPool::destroy() {
  // Each join blocks until that thread returns, so this waits for every started thread.
  for (at_thread* t : threads_) at_thread_join(t);
  threads_.clear();
  if (wakeupFD_ >= 0) at_close(wakeupFD_);
  if (wakeWriteFD_ >= 0) at_close(wakeWriteFD_);
  wakeupFD_ = wakeWriteFD_ = -1;
  if (drainCond_) at_cond_free(drainCond_);
  if (workCond_) at_cond_free(workCond_);
  if (mutex_) at_mutex_free(mutex_);
  drainCond_ = workCond_ = nullptr;
  mutex_ = nullptr;
}

void* WSGIPool::threadMain(void* pool) {
  static_cast<WSGIPool*>(pool)->runThread();
  return nullptr;
}

void WSGIPool::wake() {
  uint8_t one = 1;
  // A full pipe already holds a wake-up.
  while (at_write(wakeWriteFD_, &one, 1) < 0 && at_err_is_intr(at_errno())) {
  }
}

// running_ counts the job from here until its thread finishes it, which is what inFlight reports.
void WSGIPool::submit(WSGIJob* job) {
  job->pool = this;
  job->retain();
  at_mutex_lock(mutex_);
  running_++;
  pending_.push_back(job);
  at_mutex_unlock(mutex_);
  at_cond_signal(workCond_);
}

void WSGIPool::runThread() {
  // The thread stays attached to the interpreter for its whole life and
  // only lets go of the lock while it waits; it never takes the lock while
  // holding the pool's mutex.
  int attached = at_gil_ensure();
  // The interpreter lock is given up while the thread waits on workCond_, so the worker and other
  // threads can run Python meanwhile.
  void* state = at_gil_save();
  at_mutex_lock(mutex_);
  for (;;) {
    while (pendingHead_ == pending_.size() && !stopping_) at_cond_wait(workCond_, mutex_);
    // On stop, the wait ends only once pending_ is empty, so every queued job still runs before
    // the thread leaves.
    if (pendingHead_ == pending_.size()) break;  // stopping, and nothing is left to run
    WSGIJob* job = pending_[pendingHead_++];
    // Once the head reaches the end, the vector is emptied and reused: three jobs pushed and all
    // three taken gives head 3 == size 3, so both go back to 0.
    if (pendingHead_ == pending_.size()) {
      pending_.clear();
      pendingHead_ = 0;
    }
    at_mutex_unlock(mutex_);
    at_gil_restore(state);
    execute(job);
    state = at_gil_save();
    at_mutex_lock(mutex_);
    job->finished = true;
    running_--;
    // If an earlier hand-off already queued the job and the worker has not yet taken it, that
    // entry also reports completion; otherwise the job is queued with a reference for the ready
    // list.
    bool owed = !job->queued;
    if (owed) {
      job->queued = true;
      job->retain();
      ready_.push_back(job);
    }
    at_mutex_unlock(mutex_);
    if (owed) wake();
    // This may delete the job if the connection and the ready list have already let go, so the job
    // is not touched after it.
    job->release();  // the pool's own reference
    at_mutex_lock(mutex_);
  }
  at_mutex_unlock(mutex_);
  // Out of the interpreter before counting itself out: once no thread is
  // live, the worker joins them holding the interpreter lock.
  at_gil_restore(state);
  at_gil_release(attached);
  at_mutex_lock(mutex_);
  liveThreads_--;
  at_mutex_unlock(mutex_);
}

void WSGIPool::execute(WSGIJob* job) {
  at_mutex_lock(mutex_);
  // A cancelled job skips the application but still has its Python objects released below, with
  // the interpreter lock held.
  bool cancelled = job->cancelled;
  at_mutex_unlock(mutex_);
  if (!cancelled) {
    WSGIJobOutcome outcome = runPooledApplication(*this, app_, job);
    at_mutex_lock(mutex_);
    job->outcome = outcome;
    at_mutex_unlock(mutex_);
  }
  at_xdecref(job->environ);
  job->environ = nullptr;
  at_xdecref(job->startResponse);
  job->startResponse = nullptr;
}

bool WSGIPool::handoff(WSGIJob* job, ByteBuffer& staging, const WSGIJobOutcome& outcome) {
  at_mutex_lock(mutex_);
  if (job->cancelled) {
    at_mutex_unlock(mutex_);
    staging.clear();
    return false;
  }
  job->outcome = outcome;
  if (!staging.isEmpty()) {
    // An empty job buffer with no storage is swapped with staging rather than copied; otherwise
    // the staged bytes are appended.
    if (job->out.isEmpty() && !job->out.allocated()) {
      // The staged block becomes the output as it is: no copy.
      std::swap(job->out, staging);
    } else {
      job->out.write(staging.readPointer(), staging.readableBytes());
    }
    staging.clear();
  }
  bool owed = !job->queued;
  if (owed) {
    job->queued = true;
    job->retain();
    ready_.push_back(job);
  }
  int64_t held = job->out.readableBytes();
  at_mutex_unlock(mutex_);
  if (owed) wake();
  // With a high mark of 64 KiB and a low mark of 16 KiB, holding 70 KiB makes the producer wait
  // until the worker's take brings the output down to 16 KiB or less, or until a cancel or stop.
  if (held <= highWaterMark_) return true;
  // The interpreter lock is released during the wait so other pool threads can keep running
  // Python.
  void* state = at_gil_save();
  at_mutex_lock(mutex_);
  while (job->out.readableBytes() > lowWaterMark_ && !job->cancelled && !stopping_) at_cond_wait(drainCond_, mutex_);
  bool cancelled = job->cancelled;
  at_mutex_unlock(mutex_);
  at_gil_restore(state);
  return !cancelled;
}

void WSGIPool::takeReady(std::vector<WSGIJob*>& into) {
  at_mutex_lock(mutex_);
  for (WSGIJob* job : ready_) {
    // Clearing queued lets the next hand-off queue the job again; each entry's reference passes to
    // the caller.
    job->queued = false;
    into.push_back(job);
  }
  ready_.clear();
  at_mutex_unlock(mutex_);
}

bool WSGIPool::take(WSGIJob* job, ByteBuffer& into, WSGIJobOutcome& outcome) {
  at_mutex_lock(mutex_);
  bool took = !job->out.isEmpty();
  if (took) {
    into.write(job->out.readPointer(), job->out.readableBytes());
    job->out.clear();
  }
  outcome = job->outcome;
  // finished is read in the same locked step as the output, and it is set only after the final
  // hand-off, so true means nothing is left to take.
  bool finished = job->finished;
  at_mutex_unlock(mutex_);
  if (took) at_cond_broadcast(drainCond_);
  return finished;
}

void WSGIPool::cancel(WSGIJob* job) {
  at_mutex_lock(mutex_);
  job->cancelled = true;
  // The output buffer is freed at once; later hand-offs see cancelled and drop their staged bytes.
  job->out.destroy();
  at_mutex_unlock(mutex_);
  at_cond_broadcast(drainCond_);
}

void WSGIPool::drainWakeup() {
  uint8_t bytes[8];
  for (;;) {
    ssize_t n = at_read(wakeupFD_, bytes, sizeof bytes);
    if (n < 0 && at_err_is_intr(at_errno())) continue;
    if (n <= 0) return;
  }
}

int64_t WSGIPool::inFlight() {
  at_mutex_lock(mutex_);
  int64_t n = running_;
  at_mutex_unlock(mutex_);
  return n;
}

bool WSGIPool::shutdown(uint64_t waitMs) {
  at_mutex_lock(mutex_);
  stopping_ = true;
  at_mutex_unlock(mutex_);
  at_cond_broadcast(workCond_);
  at_cond_broadcast(drainCond_);
  if (waitMs < minShutdownWaitMs) waitMs = minShutdownWaitMs;
  uint64_t deadline = at_monotonic_ms() + waitMs;
  // The lock is released while waiting, because the threads need it to finish their jobs and to
  // leave; the poll on the wake-up pipe serves as a step of at most 20 ms.
  void* state = at_gil_save();
  for (;;) {
    at_mutex_lock(mutex_);
    int64_t alive = liveThreads_;
    at_mutex_unlock(mutex_);
    if (alive == 0 || at_monotonic_ms() >= deadline) break;
    at_poll_single(wakeupFD_, 0, shutdownStepMs);
  }
  at_gil_restore(state);
  at_mutex_lock(mutex_);
  int64_t alive = liveThreads_;
  at_mutex_unlock(mutex_);
  if (alive == 0) return true;
  Log::warn("WSGI pool threads did not stop within the grace period");
  return false;
}

}  // namespace at
