/*
 * Relays signal numbers from the process's signal pipe to a nonblocking pipe the worker polls, on
 * a thread that arms the exit watchdog at the first shutdown signal. start makes the pipes before
 * starting the thread; destroy wakes the thread through the stop pipe, joins it, then closes the
 * pipes the relay owns.
 */
#include "server/runtime/signal_relay.h"

#include <signal.h>

#include "core/log.h"
#include "platform/at_sys.h"

namespace at {
namespace {

// Poll tokens that tell the two watched descriptors apart.
constexpr uint64_t sourceToken = 1;
constexpr uint64_t stopToken = 2;

bool makePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (at_pipe(fds) != 0) return false;
  readEnd = fds[0];
  writeEnd = fds[1];
  // Nonblocking, so a full worker pipe makes the write fail rather than stall the relay.
  at_set_nonblock(readEnd);
  at_set_nonblock(writeEnd);
  return true;
}

void closeFD(int& fd) {
  if (fd >= 0) at_close(fd);
  fd = -1;
}

}  // namespace

bool SignalRelay::start(unsigned watchdogSeconds) {
  watchdogSeconds_ = watchdogSeconds;
  sourceFD_ = at_signal_pipe_init();
  if (sourceFD_ < 0 || !makePipe(workerRead_, workerWrite_) || !makePipe(stopRead_, stopWrite_)) {
    Log::error("cannot create the signal pipe");
    destroy();
    return false;
  }
  thread_ = at_thread_start(&SignalRelay::main, this);
  if (!thread_) {
    Log::error("cannot start the signal relay");
    destroy();
    return false;
  }
  return true;
}

void* SignalRelay::main(void* self) {
  static_cast<SignalRelay*>(self)->relay();
  return nullptr;
}

void SignalRelay::relay() {
  int epfd = at_poll_create();
  if (epfd < 0 || at_poll_add(epfd, sourceFD_, AT_POLL_READ, sourceToken) != 0 ||
      at_poll_add(epfd, stopRead_, AT_POLL_READ, stopToken) != 0) {
    if (epfd >= 0) at_close(epfd);
    return;
  }
  bool armed = false;
  for (;;) {
    at_event events[2];
    int n = at_poll_wait(epfd, events, 2, -1);
    if (n < 0) break;
    bool stop = false;
    for (int i = 0; i < n; i++) {
      if (events[i].token == stopToken) stop = true;
    }
    // A stop request ends the thread before any pending signals are read.
    if (stop) break;
    for (;;) {
      uint8_t numbers[8];
      ssize_t got = at_read(sourceFD_, numbers, sizeof numbers);
      if (got < 0 && at_err_is_intr(at_errno())) continue;
      if (got <= 0) break;
      // Only the first shutdown signal arms the watchdog, but every number read is still
      // forwarded.
      for (ssize_t i = 0; i < got && !armed; i++) {
        int sig = numbers[i];
        if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) {
          at_exit_after(watchdogSeconds_, 1);
          armed = true;
        }
      }
      // A full pipe means the worker has a backlog of these already.
      ssize_t ignored = at_write(workerWrite_, numbers, size_t(got));
      (void)ignored;
    }
  }
  at_close(epfd);
}

void SignalRelay::destroy() {
  if (thread_) {
    // The byte's value is never read, since any readiness of stopRead_ ends the loop.
    uint8_t byte = 0;
    ssize_t ignored = at_write(stopWrite_, &byte, 1);
    (void)ignored;
    at_thread_join(thread_);
    thread_ = nullptr;
  }
  closeFD(workerRead_);
  closeFD(workerWrite_);
  closeFD(stopRead_);
  closeFD(stopWrite_);
  // The source pipe is not owned, so it is only forgotten here, not closed.
  sourceFD_ = -1;
}

}  // namespace at
