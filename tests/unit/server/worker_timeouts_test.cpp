// Time-outs, half-closed peers and draining of a real worker loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A head dripped slowly enough to reset any idle timer still has to be
// complete within the time-out of its first byte.
TEST(WorkerTimeouts, HeadMustCompleteWithinTheTimeoutOfItsFirstByte) {
  WorkerHarness h([](ServerConfig& c) { c.requestHeadTimeoutMs = 1000; });
  int fd = h.connect();
  std::string head = "GET /drip HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n\r\n";
  bool closedEarly = false;
  for (size_t i = 0; i < head.size() && !closedEarly; i++) {
    if (send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) closedEarly = true;
    usleep(150000);  // the whole head would take about 8 s
  }
  Received r = readUntilClosed(fd, 3000);
  EXPECT_TRUE(closedEarly || r.closed || r.reset);
  EXPECT_EQ(r.bytes.find("GET /drip"), std::string::npos);
  close(fd);
}

// The loop was busy past the keep-alive time-out while a connection's next
// request waited unread: the sweep serves it instead of closing it.
TEST(WorkerTimeouts, RequestWaitingWhileTheLoopWasBusyIsServed) {
  WorkerHarness h([](ServerConfig& c) { c.keepAliveTimeoutMs = 1000; });
  int a = h.connect();
  std::string pending;
  sendAll(a, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(readResponse(a, pending).find("GET /first"), std::string::npos);
  int b = h.connect();
  sendAll(b, "GET /sleep-long HTTP/1.1\r\nHost: x\r\n\r\n");
  usleep(300000);  // the worker is inside /sleep-long now
  sendAll(a, "GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readResponse(a, pending, 8000).find("GET /second"), std::string::npos);
  EXPECT_NE(readResponse(b, 8000).find("GET /sleep-long"), std::string::npos);
  close(a);
  close(b);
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

// On a shared listener every worker may be draining (a shutdown): what is
// queued when this one begins is taken in rather than left to nobody.
TEST(WorkerDraining, ConnectionsQueuedOnASharedListenerAreServedToo) {
  WorkerHarness h(nullptr, true);
  int busy = h.connect();
  sendAll(busy, "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  usleep(50000);
  int queued = h.connect();  // queued while the worker is in the application
  ASSERT_GE(queued, 0);
  sendAll(queued, "GET /queued HTTP/1.1\r\nHost: x\r\n\r\n");
  h.signalTerm();
  Received second = readUntilClosed(queued, 5000);
  EXPECT_NE(second.bytes.find("GET /queued"), std::string::npos);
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

TEST(WorkerDraining, DeadlineAnswersUndispatchedRequestsWith503) {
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
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(r.bytes.find("Connection: close"), std::string::npos);
  close(stalled);
}

// Requests queued behind a slow one when the deadline comes are answered,
// not reset: the batch of events stops at the deadline.
TEST(WorkerDraining, RequestsQueuedPastTheDeadlineGet503NotAReset) {
  WorkerHarness h([](ServerConfig& c) { c.gracefulShutdownMs = 500; });
  std::vector<int> fds;
  for (int i = 0; i < 6; i++) fds.push_back(h.connect());
  usleep(100000);  // accepted
  sendAll(fds[0], "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  usleep(50000);  // the worker is inside the first request
  h.signalTerm();
  for (size_t i = 1; i < fds.size(); i++) sendAll(fds[i], "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  int served = 0, refused = 0;
  for (int fd : fds) {
    Received r = readUntilClosed(fd, 8000);
    EXPECT_FALSE(r.reset);
    if (statusLine(r.bytes) == "HTTP/1.1 200 OK") served++;
    if (statusLine(r.bytes) == "HTTP/1.1 503 Service Unavailable") refused++;
    close(fd);
  }
  EXPECT_EQ(served + refused, 6);
  EXPECT_GE(refused, 1);
  EXPECT_TRUE(h.waitFinished(8000));
}

// A kept-alive connection that was idle when draining began may already be
// sending its next request: it is served (with a close), not cut.
TEST(WorkerDraining, IdleConnectionsNextRequestIsServedWithAClose) {
  WorkerHarness h;
  int fd = h.connect();
  std::string pending;
  sendAll(fd, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(readResponse(fd, pending).find("GET /first"), std::string::npos);
  h.signalTerm();
  usleep(20000);
  sendAll(fd, "GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  Received r = readUntilClosed(fd, 5000);
  EXPECT_NE(r.bytes.find("GET /second"), std::string::npos);
  EXPECT_NE(r.bytes.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(h.waitFinished(5000));
  close(fd);
}

}  // namespace
}  // namespace at_test
