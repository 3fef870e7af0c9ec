// Accepting when descriptors run out: the worker pauses instead of spinning
// and resumes once a connection closes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "worker_harness.h"

namespace at_test {
namespace {

TEST(WorkerAccept, PausesWhenDescriptorsRunOutAndResumesAfterAClose) {
  WorkerHarness h;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(h.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Client sockets exist before the limit drops, so only the worker's
  // accepts compete for the one descriptor left.
  int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int probe = dup(0);
  close(probe);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = rlim_t(probe + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  bool connected = connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                   connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string first, second;
  if (connected) {
    sendAll(a, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    first = readUntilClosed(a).bytes;
    // b waits in the backlog until a's descriptor is free again.
    sendAll(b, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    second = readUntilClosed(b).bytes;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  close(a);
  close(b);
  ASSERT_TRUE(connected);
  EXPECT_NE(first.find("GET /a"), std::string::npos);
  EXPECT_NE(second.find("GET /b"), std::string::npos);
  h.stop();
  EXPECT_LT(h.cpuMs(), 1000.0);  // a paused listener is not polled in a loop
}

}  // namespace
}  // namespace at_test
