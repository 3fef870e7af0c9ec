// Signals reach the event loop as single bytes on a non-blocking pipe; the
// handler does nothing else.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/at_sys.h"

namespace {

std::atomic<int> signalWriteFd{-1};  // where the handler writes; -1 while no pipe exists
int signalReadFd = -1;                // the end handed to the event loop
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

void onSignal(int sig) {
  int saved = errno;
  int fd = signalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char byte = (unsigned char)sig;
    ssize_t ignored = write(fd, &byte, 1);  // a full pipe drops the byte
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

int at_signal_pipe_init() {
  if (signalReadFd >= 0) return signalReadFd;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  signalReadFd = fds[0];
  signalWriteFd.store(fds[1]);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1}) sigaction(sig, &sa, nullptr);
  return signalReadFd;
}

void at_signal_pipe_reset() {
  // Detach the handler first so a recycled descriptor number never gets a byte.
  int w = signalWriteFd.exchange(-1);
  int r = signalReadFd;
  signalReadFd = -1;
  if (w >= 0) close(w);
  if (r >= 0) close(r);
}

void at_ignore_sigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

volatile sig_atomic_t watchdogExitCode = 1;  // status used when the watchdog fires

void onWatchdog(int) {
  static const char line[] = "[error] shutdown exceeded its deadline; exiting immediately\n";
  static_assert(sizeof line - 1 == 60, "the watchdog line is 60 bytes");
  ssize_t ignored = write(2, line, sizeof line - 1);
  (void)ignored;
  _exit(watchdogExitCode);
}

}  // namespace

void at_exit_after(unsigned seconds, int code) {
  watchdogExitCode = code;
  struct sigaction sa{};
  sa.sa_handler = onWatchdog;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(seconds);
}

void at_cancel_exit_timer() { alarm(0); }
