/*
 * Checks the poll mask helpers and the poller that owns a readiness descriptor. A registration
 * carries a 64-bit token that comes back unchanged in each event. wait fills at most maxEvents
 * entries, read back through event(i). Moving hands the descriptor to the target and leaves -1
 * behind; destroy closes it.
 */
#include "core/poller.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace at {
namespace {

// isFailed is set by error or hangup and does not hide the read or write bits that come with them.
TEST(PollMask, DerivedTests) {
  const struct {
    uint32_t bits;
    bool read, write, failed;
  } cases[] = {
      {0, false, false, false},
      {PollMask::read, true, false, false},
      {PollMask::write, false, true, false},
      {PollMask::read | PollMask::write, true, true, false},
      {PollMask::error, false, false, true},
      {PollMask::hangup | PollMask::read, true, false, true},
      {PollMask::error | PollMask::hangup | PollMask::write, false, true, true},
  };
  for (const auto& c : cases) {
    PollMask m(c.bits);
    EXPECT_EQ(m.wantsRead(), c.read) << c.bits;
    EXPECT_EQ(m.wantsWrite(), c.write) << c.bits;
    EXPECT_EQ(m.isFailed(), c.failed) << c.bits;
  }
}

TEST(Poller, ReportsTokensAndMasks) {
  auto poller = Poller::create(8);
  ASSERT_TRUE(poller.has_value());
  EXPECT_EQ(poller->maxEvents(), 8);
  // The poller's descriptor is created close-on-exec.
  EXPECT_TRUE(fcntl(poller->fd(), F_GETFD) & FD_CLOEXEC);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);

  const uint64_t token = (uint64_t(3) << 24) | 17;  // generation 3, slot 17
  ASSERT_TRUE(poller->add(sv[0], PollMask::read, token));
  // Adding a descriptor that is already registered fails instead of replacing the registration.
  EXPECT_FALSE(poller->add(sv[0], PollMask::read, token));  // already registered
  // A zero timeout returns at once; nothing is readable yet.
  EXPECT_EQ(poller->wait(0), 0);

  ASSERT_EQ(write(sv[1], "x", 1), 1);
  ASSERT_EQ(poller->wait(1000), 1);
  PollEvent e = poller->event(0);
  EXPECT_EQ(e.token, token);
  EXPECT_TRUE(e.mask.wantsRead());
  EXPECT_FALSE(e.mask.wantsWrite());
  EXPECT_FALSE(e.mask.isFailed());

  // modify replaces both the interest and the token; the socket is writable and the byte is still
  // unread, so both bits arrive under the new token.
  ASSERT_TRUE(poller->modify(sv[0], PollMask::read | PollMask::write, token + 1));
  ASSERT_EQ(poller->wait(1000), 1);
  e = poller->event(0);
  EXPECT_EQ(e.token, token + 1);
  EXPECT_EQ(e.mask, PollMask(PollMask::read | PollMask::write));

  // Peer gone: hangup comes with the read, so the last bytes can still be taken.
  close(sv[1]);
  ASSERT_EQ(poller->wait(1000), 1);
  e = poller->event(0);
  EXPECT_TRUE(e.mask.wantsRead());
  EXPECT_TRUE(e.mask.isFailed());

  // A peer gone in both directions is a hang-up the registration cannot mask.
  ASSERT_TRUE(poller->modify(sv[0], PollMask::noRdHup, token));
  char buf[4];
  // Reading the last byte clears readability, leaving hangup as the only bit reported.
  ASSERT_EQ(read(sv[0], buf, sizeof buf), 1);
  ASSERT_EQ(poller->wait(0), 1);
  EXPECT_EQ(poller->event(0).mask, PollMask(PollMask::hangup));

  ASSERT_TRUE(poller->remove(sv[0], PollMask::read));
  // Once removed, the descriptor cannot be removed or modified again, and no events remain.
  EXPECT_FALSE(poller->remove(sv[0], PollMask::read));
  EXPECT_FALSE(poller->modify(sv[0], PollMask::read, token));
  EXPECT_EQ(poller->wait(0), 0);
  close(sv[0]);
}

TEST(Poller, WaitStopsAtMaxEvents) {
  auto poller = Poller::create(2);
  ASSERT_TRUE(poller);
  int p[3][2];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pipe2(p[i], O_CLOEXEC), 0);
    ASSERT_TRUE(poller->add(p[i][1], PollMask::write, uint64_t(i)));
  }
  // All three pipes are writable, but one wait returns at most maxEvents, here 2.
  EXPECT_EQ(poller->wait(1000), 2);
  for (auto& pp : p) {
    close(pp[0]);
    close(pp[1]);
  }
  auto tiny = Poller::create(0);  // clamped to one entry
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->maxEvents(), 1);
}

TEST(Poller, MoveTransfersOwnershipAndDestroyCloses) {
  auto made = Poller::create(4);
  ASSERT_TRUE(made);
  int fd = made->fd();
  Poller a = std::move(*made);
  // The moved-from poller no longer holds the descriptor; the same descriptor stays open through
  // both moves.
  EXPECT_EQ(made->fd(), -1);
  EXPECT_EQ(a.fd(), fd);
  Poller b = std::move(a);
  EXPECT_EQ(a.fd(), -1);
  EXPECT_EQ(b.maxEvents(), 4);
  EXPECT_GE(fcntl(fd, F_GETFD), 0);
  b.destroy();
  EXPECT_EQ(b.fd(), -1);
  // destroy closes the descriptor, so fcntl now fails with EBADF; wait afterwards returns -1.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  b.destroy();  // a second destroy is harmless
  EXPECT_EQ(b.wait(0), -1);
}

}  // namespace
}  // namespace at
