// Threads, mutexes and condition variables on the monotonic clock. New
// threads start with every signal blocked so only the main thread sees them.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include "platform/at_sys.h"

struct at_thread {
  pthread_t id;  // the joinable thread
};
struct at_mutex {
  pthread_mutex_t m;  // a default, non-recursive mutex
};
struct at_cond {
  pthread_cond_t c;  // waits measure time on CLOCK_MONOTONIC
};

namespace {

thread_local void* currentWorker = nullptr;  // the worker that owns this thread

// Creates the thread with all signals blocked in the creator for the moment,
// so the new thread inherits the full mask before it runs a single instruction.
int create(pthread_t* id, size_t stackSize, bool detached, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  pthread_attr_setstacksize(&attr, stackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  rc = pthread_create(id, &attr, fn, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

int at_thread_spawn(void* (*fn)(void*), void* arg) {
  pthread_t id;
  int rc = create(&id, size_t(2) << 20, true, fn, arg);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

at_thread* at_thread_start(void* (*fn)(void*), void* arg) {
  at_thread* t = static_cast<at_thread*>(malloc(sizeof(at_thread)));
  if (!t) {
    errno = ENOMEM;
    return nullptr;
  }
  int rc = create(&t->id, size_t(8) << 20, false, fn, arg);
  if (rc != 0) {
    free(t);
    errno = rc;
    return nullptr;
  }
  return t;
}

int at_thread_join(at_thread* t) {
  int rc = pthread_join(t->id, nullptr);
  free(t);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

at_mutex* at_mutex_new() {
  at_mutex* m = static_cast<at_mutex*>(malloc(sizeof(at_mutex)));
  if (!m) {
    errno = ENOMEM;
    return nullptr;
  }
  pthread_mutex_init(&m->m, nullptr);
  return m;
}

void at_mutex_free(at_mutex* m) {
  if (!m) return;
  pthread_mutex_destroy(&m->m);
  free(m);
}

void at_mutex_lock(at_mutex* m) { pthread_mutex_lock(&m->m); }
void at_mutex_unlock(at_mutex* m) { pthread_mutex_unlock(&m->m); }

at_cond* at_cond_new() {
  at_cond* c = static_cast<at_cond*>(malloc(sizeof(at_cond)));
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->c, &attr);
  pthread_condattr_destroy(&attr);
  return c;
}

void at_cond_free(at_cond* c) {
  if (!c) return;
  pthread_cond_destroy(&c->c);
  free(c);
}

void at_cond_wait(at_cond* c, at_mutex* m) { pthread_cond_wait(&c->c, &m->m); }

int at_cond_wait_ms(at_cond* c, at_mutex* m, uint64_t timeout_ms) {
  // Beyond a century the deadline is as good as never; this keeps tv_sec from overflowing.
  const uint64_t cap = uint64_t(100) * 365 * 24 * 3600 * 1000;
  if (timeout_ms > cap) timeout_ms = cap;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += time_t(timeout_ms / 1000);
  deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(&c->c, &m->m, &deadline) == ETIMEDOUT ? 1 : 0;
}

void at_cond_signal(at_cond* c) { pthread_cond_signal(&c->c); }
void at_cond_broadcast(at_cond* c) { pthread_cond_broadcast(&c->c); }

void* at_worker_current() { return currentWorker; }
void at_worker_set_current(void* worker) { currentWorker = worker; }
