// Time-outs, half-closed peers and draining of a real worker loop.
#include <gtest/gtest.h>

#include <string>

#include "worker_harness.h"

namespace at_test {
namespace {

TEST(WorkerTimeouts, IdleAndStalledConnectionsAreClosedWithoutAWord) {
  WorkerHarness h([](ServerConfig& c) {
    c.keepAliveTimeoutMs = 500;
    c.requestHeadTimeoutMs = 500;
  });
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"new connection sending nothing", ""},
      {"kept-alive connection after a response", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"half a head", "GET /a HTTP/1.1\r\nHo"},
      {"half a body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    int fd = h.connect();
    sendAll(fd, c.sent);
    Received r = readUntilClosed(fd, 8000);
    EXPECT_TRUE(r.closed) << c.name;
    if (c.sent.find("\r\n\r\n") != std::string::npos && c.sent.find("POST") == std::string::npos) {
      EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 200 OK") << c.name;
    } else {
      EXPECT_EQ(r.bytes, "") << c.name;  // no 408
    }
    close(fd);
  }
}

// A client that sends its request, shuts down its sending side and never
// reads: the worker must not spin on the half-close, and the stalled write
// must still time out.
TEST(WorkerTimeouts, HalfClosedClientThatNeverReadsNeitherSpinsNorEscapes) {
  WorkerHarness h([](ServerConfig& c) { c.requestHeadTimeoutMs = 1000; });
  int fd = h.connect();
  sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  shutdown(fd, SHUT_WR);
  // Without reading, wait long enough for the write time-out to pass.
  sleep(3);
  Received r = readUntilClosed(fd, 10000);
  EXPECT_LT(int64_t(r.bytes.size()), bigResponseSize);  // cut off: the write timed out
  EXPECT_TRUE(r.closed || r.reset);
  close(fd);
  h.stop();
  // A spinning loop would have burnt most of those seconds.
  EXPECT_LT(h.cpuMs(), 1500.0);
}

TEST(WorkerTimeouts, HalfClosedClientStillGetsItsResponse) {
  WorkerHarness h;
  int fd = h.connect();
  sendAll(fd, "POST /hc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  shutdown(fd, SHUT_WR);
  Received r = readUntilClosed(fd);
  EXPECT_NE(r.bytes.find("POST /hc 2 ok"), std::string::npos);
  EXPECT_TRUE(r.closed);
  close(fd);
}

TEST(WorkerDraining, IdleConnectionsCloseInFlightOnesFinishAndTheListenerCloses) {
  WorkerHarness h;
  // Idle: kept alive after a response, waiting for a next request.
  int idle = h.connect();
  std::string pending;
  sendAll(idle, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readResponse(idle, pending).find("GET /first"), std::string::npos);
  // Accepted just before the signal, its first request still on the way:
  // not idle, so it is served rather than closed.
  int fresh = h.connect();
  int busy = h.connect();
  sendAll(busy, "POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  usleep(100000);
  h.signalTerm();
  EXPECT_TRUE(readUntilClosed(idle, 5000).closed);
  sendAll(busy, "cd");
  Received r = readUntilClosed(busy, 5000);
  EXPECT_NE(r.bytes.find("POST /late 4 abcd"), std::string::npos);
  EXPECT_NE(r.bytes.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(r.closed);
  sendAll(fresh, "GET /late-first HTTP/1.1\r\nHost: x\r\n\r\n");
  Received f = readUntilClosed(fresh, 5000);
  EXPECT_NE(f.bytes.find("GET /late-first"), std::string::npos);
  EXPECT_NE(f.bytes.find("Connection: close"), std::string::npos);
  // The worker's own listener is closed: nobody is left to accept.
  EXPECT_LT(h.connect(), 0);
  EXPECT_TRUE(h.waitFinished(5000));
  close(idle);
  close(fresh);
  close(busy);
}

// Connections the kernel queued on the worker's own listener before it
// closes would be reset by the close: they are taken in and served.
TEST(WorkerDraining, ConnectionsQueuedOnTheListenerAreServedNotReset) {
  WorkerHarness h;
  int busy = h.connect();
  sendAll(busy, "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  usleep(50000);
  // While the worker is inside the application: the signal first, then a
  // client the kernel queues on the listener.
  h.signalTerm();
  usleep(10000);
  int queued = h.connect();
  ASSERT_GE(queued, 0);
  sendAll(queued, "GET /queued HTTP/1.1\r\nHost: x\r\n\r\n");
  Received first = readUntilClosed(busy, 5000);
  Received second = readUntilClosed(queued, 5000);
  EXPECT_NE(first.bytes.find("GET /sleep"), std::string::npos);
  EXPECT_NE(second.bytes.find("GET /queued"), std::string::npos);
  EXPECT_NE(second.bytes.find("Connection: close"), std::string::npos);
  EXPECT_FALSE(second.reset);
  EXPECT_TRUE(h.waitFinished(5000));
  close(busy);
  close(queued);
}

TEST(WorkerDraining, SharedListenerStaysOpenForOtherWorkers) {
  WorkerHarness h(nullptr, true);
  h.signalTerm();
  EXPECT_TRUE(h.waitFinished(5000));
  // The socket still accepts into its queue: another worker would serve it.
  int fd = h.connect();
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(WorkerDraining, DeadlineClosesWhatIsStillInFlight) {
  WorkerHarness h([](ServerConfig& c) {
    c.gracefulShutdownMs = 1000;
    c.requestHeadTimeoutMs = 60000;
  });
  int stalled = h.connect();
  sendAll(stalled, "POST /never HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  usleep(100000);
  h.signalTerm();
  EXPECT_TRUE(h.waitFinished(8000));
  Received r = readUntilClosed(stalled, 2000);
  EXPECT_TRUE(r.closed || r.reset);
  EXPECT_EQ(r.bytes, "");
  close(stalled);
}

}  // namespace
}  // namespace at_test
