#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/at_sys.h"
#include "test_support.h"

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A connected loopback TCP pair: client is blocking, server came from at_accept.
struct TcpPair {
  Fd listener, client, server;
  TcpPair() {
    listener.fd = at_listen_tcp("127.0.0.1", 0, 16, 0, 0);
    int port = 0;
    char host[64];
    if (listener.fd < 0 || at_local_addr(listener.fd, host, sizeof host, &port) != 0) return;
    client.fd = at_test::connectTcp("127.0.0.1", port);
    if (at_poll_single(listener.fd, 0, 5000) != 1) return;
    server.fd = at_accept(listener.fd, nullptr, 0, nullptr);
  }
  bool ok() const { return client.fd >= 0 && server.fd >= 0; }
};

TEST(Poll, ReadinessAndReRegistration) {
  Fd ep(at_poll_create());
  ASSERT_GE(ep.fd, 0);
  int p[2];
  ASSERT_EQ(at_pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  at_event ev[4];

  ASSERT_EQ(at_poll_add(ep.fd, r.fd, AT_POLL_READ, 11), 0);
  EXPECT_EQ(at_poll_wait(ep.fd, ev, 4, 0), 0);  // nothing to read yet
  ASSERT_EQ(write(w.fd, "x", 1), 1);
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 4, 1000), 1);
  EXPECT_EQ(ev[0].token, 11u);
  EXPECT_EQ(ev[0].mask, AT_POLL_READ);
  EXPECT_EQ(ev[0]._pad, 0u);

  // Level-triggered: still ready; a modification changes the token it reports.
  ASSERT_EQ(at_poll_mod(ep.fd, r.fd, AT_POLL_READ, 0xFFFFFFFFFFFFFF01ull), 0);
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 4, 1000), 1);
  EXPECT_EQ(ev[0].token, 0xFFFFFFFFFFFFFF01ull);

  // Dropping read interest silences it although bytes are waiting.
  ASSERT_EQ(at_poll_mod(ep.fd, r.fd, 0, 12), 0);
  EXPECT_EQ(at_poll_wait(ep.fd, ev, 4, 0), 0);

  ASSERT_EQ(at_poll_add(ep.fd, w.fd, AT_POLL_WRITE, 20), 0);
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 4, 1000), 1);
  EXPECT_EQ(ev[0].token, 20u);
  EXPECT_EQ(ev[0].mask, AT_POLL_WRITE);

  EXPECT_EQ(at_poll_add(ep.fd, w.fd, AT_POLL_WRITE, 20), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(at_poll_del(ep.fd, w.fd, AT_POLL_WRITE), 0);
  EXPECT_EQ(at_poll_wait(ep.fd, ev, 4, 0), 0);
  EXPECT_EQ(at_poll_mod(ep.fd, w.fd, AT_POLL_WRITE, 20), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(at_poll_del(ep.fd, w.fd, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Poll, WaitHonoursMaxEvents) {
  Fd ep(at_poll_create());
  ASSERT_GE(ep.fd, 0);
  int p[3][2];
  for (auto& pp : p) ASSERT_EQ(at_pipe(pp), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(at_poll_add(ep.fd, p[i][1], AT_POLL_WRITE, uint64_t(i)), 0);
  at_event ev[3];
  EXPECT_EQ(at_poll_wait(ep.fd, ev, 2, 1000), 2);
  EXPECT_EQ(at_poll_wait(ep.fd, ev, 3, 1000), 3);
  for (auto& pp : p) {
    close(pp[0]);
    close(pp[1]);
  }
}

TEST(Poll, ClosedPipeWriterIsHangupWithRead) {
  Fd ep(at_poll_create());
  int p[2];
  ASSERT_EQ(at_pipe(p), 0);
  Fd r(p[0]);
  ASSERT_EQ(write(p[1], "ab", 2), 2);
  close(p[1]);
  ASSERT_EQ(at_poll_add(ep.fd, r.fd, AT_POLL_READ, 5), 0);
  at_event ev[2];
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 2, 1000), 1);
  EXPECT_EQ(ev[0].mask, AT_POLL_READ | AT_POLL_HANGUP);
  char buf[4];
  EXPECT_EQ(at_read(r.fd, buf, sizeof buf), 2);  // the bytes are still there
}

TEST(Poll, HalfClosedPeerAndRegistrationWithoutRdHup) {
  TcpPair c;
  ASSERT_TRUE(c.ok());
  Fd ep(at_poll_create());
  ASSERT_EQ(write(c.client.fd, "hi", 2), 2);
  ASSERT_EQ(at_shutdown_write(c.client.fd), 0);
  ASSERT_EQ(at_poll_add(ep.fd, c.server.fd, AT_POLL_READ, 7), 0);
  at_event ev[2];

  // The half-close shows as hangup together with read; the bytes are readable.
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 2, 5000), 1);
  EXPECT_EQ(ev[0].mask, AT_POLL_READ | AT_POLL_HANGUP);
  char buf[8];
  ASSERT_EQ(at_read(c.server.fd, buf, sizeof buf), 2);
  EXPECT_EQ(at_read(c.server.fd, buf, sizeof buf), 0);

  // Without read interest the half-close alone keeps reporting ...
  ASSERT_EQ(at_poll_mod(ep.fd, c.server.fd, 0, 7), 0);
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 2, 0), 1);
  EXPECT_EQ(ev[0].mask, AT_POLL_HANGUP);
  // ... unless it is registered without RDHUP: then the loop goes quiet.
  ASSERT_EQ(at_poll_mod(ep.fd, c.server.fd, AT_POLL_NO_RDHUP, 7), 0);
  EXPECT_EQ(at_poll_wait(ep.fd, ev, 2, 0), 0);

  // With read interest a drained half-closed socket still reads (EOF), but no hangup bit.
  ASSERT_EQ(at_poll_mod(ep.fd, c.server.fd, AT_POLL_READ | AT_POLL_NO_RDHUP, 8), 0);
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 2, 1000), 1);
  EXPECT_EQ(ev[0].token, 8u);
  EXPECT_EQ(ev[0].mask, AT_POLL_READ);
  EXPECT_EQ(at_read(c.server.fd, buf, sizeof buf), 0);

  // The same through at_poll_add on a fresh registration.
  ASSERT_EQ(at_poll_del(ep.fd, c.server.fd, AT_POLL_READ), 0);
  ASSERT_EQ(at_poll_add(ep.fd, c.server.fd, AT_POLL_NO_RDHUP, 9), 0);
  EXPECT_EQ(at_poll_wait(ep.fd, ev, 2, 0), 0);

  // Our side can still send; once both directions are shut down the kernel's
  // own hang-up is reported whatever the registration.
  ASSERT_EQ(at_write(c.server.fd, "ok", 2), 2);
  ASSERT_EQ(read(c.client.fd, buf, sizeof buf), 2);
  ASSERT_EQ(at_shutdown_write(c.server.fd), 0);
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 2, 5000), 1);
  EXPECT_TRUE(ev[0].mask & AT_POLL_HANGUP);
}

// The read, half-close and exclusive bits the kernel keeps for `fd` in epoll
// set `ep` (its fdinfo), or 0.
uint32_t registeredEvents(int ep, int fd) {
  std::string path = "/proc/self/fdinfo/" + std::to_string(ep);
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  unsigned events = 0;
  while (fgets(line, sizeof line, f)) {
    int tfd = -1;
    unsigned ev = 0;
    if (sscanf(line, "tfd: %d events: %x", &tfd, &ev) == 2 && tfd == fd) events = ev;
  }
  fclose(f);
  return events & (EPOLLIN | EPOLLRDHUP | EPOLLEXCLUSIVE);
}

TEST(Poll, ExclusiveListenerStaysExclusiveThroughModifications) {
  Fd listener(at_listen_tcp("127.0.0.1", 0, 16, 0, 0));
  ASSERT_GE(listener.fd, 0);
  int port = 0;
  char host[64];
  ASSERT_EQ(at_local_addr(listener.fd, host, sizeof host, &port), 0);
  Fd ep(at_poll_create());
  ASSERT_EQ(at_poll_add(ep.fd, listener.fd, AT_POLL_READ | AT_POLL_EXCLUSIVE, 3), 0);
  EXPECT_EQ(registeredEvents(ep.fd, listener.fd), uint32_t(EPOLLIN | EPOLLEXCLUSIVE));

  Fd client(at_test::connectTcp("127.0.0.1", port));
  ASSERT_GE(client.fd, 0);
  at_event ev[2];
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 2, 5000), 1);
  EXPECT_EQ(ev[0].token, 3u);
  EXPECT_EQ(ev[0].mask, AT_POLL_READ);

  // Paused and resumed like a worker out of descriptors: plain masks, and the
  // registration is still exclusive afterwards.
  ASSERT_EQ(at_poll_mod(ep.fd, listener.fd, 0, 3), 0);
  EXPECT_EQ(at_poll_wait(ep.fd, ev, 2, 0), 0);
  EXPECT_EQ(registeredEvents(ep.fd, listener.fd), uint32_t(EPOLLEXCLUSIVE));
  ASSERT_EQ(at_poll_mod(ep.fd, listener.fd, AT_POLL_READ, 4), 0);
  ASSERT_EQ(at_poll_wait(ep.fd, ev, 2, 1000), 1);
  EXPECT_EQ(ev[0].token, 4u);
  EXPECT_EQ(registeredEvents(ep.fd, listener.fd), uint32_t(EPOLLIN | EPOLLEXCLUSIVE));

  // A modification that fails for another reason still fails.
  ASSERT_EQ(at_poll_del(ep.fd, listener.fd, AT_POLL_READ), 0);
  EXPECT_EQ(at_poll_mod(ep.fd, listener.fd, AT_POLL_READ, 4), -1);
  EXPECT_EQ(errno, ENOENT);
}

void noteSignal(int) {}

TEST(Poll, InterruptedWaitReturnsZero) {
  struct sigaction sa{}, old{};
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // epoll_wait is never restarted, even so
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  sigset_t unblock, previous;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGUSR2);
  pthread_sigmask(SIG_UNBLOCK, &unblock, &previous);

  Fd ep(at_poll_create());
  int p[2];
  ASSERT_EQ(at_pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  ASSERT_EQ(at_poll_add(ep.fd, r.fd, AT_POLL_READ, 1), 0);

  // Signal the waiting thread until it returns; as a last resort release it
  // through the pipe so a broken wait fails the test instead of hanging it.
  std::atomic<bool> done{false};
  pthread_t waiter = pthread_self();
  std::thread kicker([&] {
    for (int i = 0; i < 500 && !done.load(); ++i) {
      pthread_kill(waiter, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done.load()) {
      ssize_t ignored = write(w.fd, "x", 1);
      (void)ignored;
    }
  });
  at_event ev[2];
  int n = at_poll_wait(ep.fd, ev, 2, -1);
  done = true;
  kicker.join();
  EXPECT_EQ(n, 0);

  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(Poll, SingleDescriptor) {
  int p[2];
  ASSERT_EQ(at_pipe(p), 0);
  Fd r(p[0]);
  EXPECT_EQ(at_poll_single(r.fd, 0, 0), 0);
  EXPECT_EQ(at_poll_single(p[1], 1, 1000), 1);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(at_poll_single(r.fd, 0, 1000), 1);
  close(p[1]);
  // Hang-up counts as a failure even with a byte left.
  EXPECT_EQ(at_poll_single(r.fd, 0, 1000), -1);
  EXPECT_EQ(at_poll_single(12345, 0, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Poll, SingleDescriptorReportsSocketError) {
  // A refused connect leaves its error on the socket.
  int lfd = at_listen_tcp("127.0.0.1", 0, 1, 0, 0);
  ASSERT_GE(lfd, 0);
  int port = 0;
  ASSERT_EQ(at_local_addr(lfd, nullptr, 0, &port), 0);
  close(lfd);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno == EINPROGRESS) {
    EXPECT_EQ(at_poll_single(fd, 1, 5000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  } else {
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  close(fd);
}

}  // namespace
