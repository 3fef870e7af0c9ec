// Readiness polling: level-triggered epoll plus a single-descriptor poll.
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/at_sys.h"

namespace {

// The kernel never hands back more than this many events per wait.
constexpr int maxEventsPerWait = 256;

uint32_t toEpoll(uint32_t mask) {
  uint32_t ev = 0;
  if (mask & AT_POLL_READ) ev |= EPOLLIN;
  if (mask & AT_POLL_WRITE) ev |= EPOLLOUT;
  // An exclusive registration takes no EPOLLRDHUP; a listener never half-closes.
  if (mask & AT_POLL_EXCLUSIVE) ev |= EPOLLEXCLUSIVE;
  else if (!(mask & AT_POLL_NO_RDHUP)) ev |= EPOLLRDHUP;
  return ev;
}

uint32_t fromEpoll(uint32_t ev) {
  uint32_t mask = 0;
  if (ev & EPOLLIN) mask |= AT_POLL_READ;
  if (ev & EPOLLOUT) mask |= AT_POLL_WRITE;
  if (ev & EPOLLERR) mask |= AT_POLL_ERROR;
  if (ev & (EPOLLHUP | EPOLLRDHUP)) mask |= AT_POLL_HANGUP;
  return mask;
}

int control(int pfd, int op, int fd, uint32_t mask, uint64_t token) {
  epoll_event ev{};
  ev.events = toEpoll(mask);
  ev.data.u64 = token;
  return epoll_ctl(pfd, op, fd, &ev);
}

}  // namespace

int at_poll_create() { return epoll_create1(EPOLL_CLOEXEC); }

int at_poll_add(int pfd, int fd, uint32_t mask, uint64_t token) {
  return control(pfd, EPOLL_CTL_ADD, fd, mask, token);
}

int at_poll_mod(int pfd, int fd, uint32_t mask, uint64_t token) {
  if (!(mask & AT_POLL_EXCLUSIVE)) {
    if (control(pfd, EPOLL_CTL_MOD, fd, mask, token) == 0) return 0;
    // epoll refuses to modify an exclusive registration with EINVAL, which
    // nothing else passed here causes: such a one is replaced instead.
    if (errno != EINVAL) return -1;
  }
  if (at_poll_del(pfd, fd, 0) != 0) return -1;
  return control(pfd, EPOLL_CTL_ADD, fd, mask | AT_POLL_EXCLUSIVE, token);
}

int at_poll_del(int pfd, int fd, uint32_t last_mask) {
  (void)last_mask;
  epoll_event ev{};  // kernels before 2.6.9 required a non-null event
  return epoll_ctl(pfd, EPOLL_CTL_DEL, fd, &ev);
}

int at_poll_wait(int pfd, at_event* out, int max_events, int timeout_ms) {
  epoll_event evs[maxEventsPerWait];
  int want = max_events < maxEventsPerWait ? max_events : maxEventsPerWait;
  if (want < 1) {
    errno = EINVAL;
    return -1;
  }
  int n = epoll_wait(pfd, evs, want, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    out[i].token = evs[i].data.u64;
    out[i].mask = fromEpoll(evs[i].events);
    out[i]._pad = 0;
  }
  return n;
}

int at_poll_single(int fd, int for_write, int timeout_ms) {
  pollfd p{};
  p.fd = fd;
  p.events = for_write ? POLLOUT : POLLIN;
  int n = poll(&p, 1, timeout_ms);
  if (n <= 0) return n;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  if (p.revents & (POLLERR | POLLHUP)) {
    // Report the socket's pending error when it has one.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0)
      err = (p.revents & POLLHUP) ? EPIPE : EIO;
    errno = err;
    return -1;
  }
  return 1;
}
