/*
 * Tests the at_ threading layer: joinable and detached threads, their signal mask, thread-local
 * worker pointer and stack size, and mutex and condition-variable behaviour, including timed
 * waits. Each test builds a Shared or Counter that owns one mutex and one condition. Worker
 * threads write their results into it under the mutex, and the test reads them back after a join
 * or a condition wait.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/at_sys.h"

namespace {

// The signals a started thread must have blocked; the same list checks afterwards that the
// creator's own mask did not change.
const int shutdownSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGALRM};

// Passing a null new set reads the calling thread's mask without changing it; true only if every
// listed signal is in it.
bool allSignalsBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int sig : shutdownSignals)
    if (!sigismember(&mask, sig)) return false;
  return true;
}

// Filled in by observe; worker starts as &done, a value the thread cannot report, so a null found
// later can only have come from the thread.
struct Shared {
  at_mutex* mutex = at_mutex_new();
  at_cond* cond = at_cond_new();
  bool done = false;         // set by the thread under mutex
  bool blocked = false;      // what the thread saw of its signal mask
  void* worker = &done;      // what the thread saw as its current worker
  size_t stack = 0;          // the thread's stack size
  ~Shared() {
    at_cond_free(cond);
    at_mutex_free(mutex);
  }
};

// The calling thread's stack size from pthread_getattr_np, or 0 if that call fails.
size_t currentStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

// Takes every measurement before locking, then publishes them with done under the mutex, so a
// waiter that sees done also sees the values.
void* observe(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  bool blocked = allSignalsBlocked();
  void* worker = at_worker_current();
  size_t stack = currentStackSize();
  at_mutex_lock(s->mutex);
  s->blocked = blocked;
  s->worker = worker;
  s->stack = stack;
  s->done = true;
  at_cond_signal(s->cond);
  at_mutex_unlock(s->mutex);
  return nullptr;
}

TEST(Threads, JoinableThreadRunsWithSignalsBlocked) {
  Shared s;
  ASSERT_NE(s.mutex, nullptr);
  ASSERT_NE(s.cond, nullptr);
  int marker = 0;
  // Set on the test thread to show the value does not carry over into threads it starts.
  at_worker_set_current(&marker);
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  at_thread* t = at_thread_start(observe, &s);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(at_thread_join(t), 0);
  EXPECT_TRUE(s.done);
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(s.worker, nullptr);  // thread-local: the new thread starts without one
  // At least 8 MiB: 8 << 20 = 8388608 bytes.
  EXPECT_GE(s.stack, size_t(8) << 20);
  EXPECT_EQ(at_worker_current(), &marker);
  at_worker_set_current(nullptr);

  // The creator's own mask is left as it was.
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig : shutdownSignals) EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig));
}

TEST(Threads, DetachedThreadReportsThroughCondition) {
  Shared s;
  ASSERT_EQ(at_thread_spawn(observe, &s), 0);
  at_mutex_lock(s.mutex);
  // Waits in 100 ms slices, at most 100 of them (about 10 s), rechecking done after each wakeup
  // because a wait can end by timeout or spuriously.
  for (int i = 0; i < 100 && !s.done; ++i) at_cond_wait_ms(s.cond, s.mutex, 100);
  bool done = s.done;
  at_mutex_unlock(s.mutex);
  ASSERT_TRUE(done);
  EXPECT_TRUE(s.blocked);
  // At least 2 MiB for a detached thread: 2 << 20 = 2097152 bytes.
  EXPECT_GE(s.stack, size_t(2) << 20);
  // The thread may still be leaving observe(); the lock makes sure it is past s.
  at_mutex_lock(s.mutex);
  at_mutex_unlock(s.mutex);
}

TEST(Threads, TimedWaitTimesOutWithoutSignal) {
  Shared s;
  at_mutex_lock(s.mutex);
  // Nothing signals the condition, so both waits time out and return 1; 0 ms times out at once
  // instead of waiting without limit.
  EXPECT_EQ(at_cond_wait_ms(s.cond, s.mutex, 10), 1);
  EXPECT_EQ(at_cond_wait_ms(s.cond, s.mutex, 0), 1);
  at_mutex_unlock(s.mutex);
}

struct Counter {
  at_mutex* mutex = at_mutex_new();
  at_cond* cond = at_cond_new();
  int value = 0;     // incremented by every thread
  int finished = 0;  // threads that are done
  ~Counter() {
    at_cond_free(cond);
    at_mutex_free(mutex);
  }
};

// Adds 10000 one locked step at a time, then counts itself finished and broadcasts so the waiting
// test wakes.
void* count(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  for (int i = 0; i < 10000; ++i) {
    at_mutex_lock(c->mutex);
    ++c->value;
    at_mutex_unlock(c->mutex);
  }
  at_mutex_lock(c->mutex);
  ++c->finished;
  at_cond_broadcast(c->cond);
  at_mutex_unlock(c->mutex);
  return nullptr;
}

TEST(Threads, MutexSerializesAndBroadcastWakes) {
  Counter c;
  at_thread* t[4];
  for (auto& th : t) {
    th = at_thread_start(count, &c);
    ASSERT_NE(th, nullptr);
  }
  at_mutex_lock(c.mutex);
  // Capped at 200 wakeups so the test cannot hang; each wakeup rechecks finished under the mutex.
  for (int i = 0; i < 200 && c.finished < 4; ++i) at_cond_wait(c.cond, c.mutex);
  at_mutex_unlock(c.mutex);
  for (auto* th : t) EXPECT_EQ(at_thread_join(th), 0);
  EXPECT_EQ(c.finished, 4);
  // 4 threads × 10000 increments = 40000; any increment lost to a race would lower this.
  EXPECT_EQ(c.value, 40000);
}

}  // namespace
