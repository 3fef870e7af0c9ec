// Requests through a real worker loop: keep-alive, pipelining, bodies,
// interim responses and the canned errors.
#include <gtest/gtest.h>

#include <string>

#include "server/worker/preface_sniff.h"
#include "worker_harness.h"

namespace at_test {
namespace {

TEST(WorkerRequests, KeepAliveServesSeveralRequestsInOrder) {
  WorkerHarness h;
  int fd = h.connect();
  ASSERT_GE(fd, 0);
  std::string pending;
  sendAll(fd, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = readResponse(fd, pending);
  EXPECT_EQ(statusLine(first), "HTTP/1.1 200 OK");
  EXPECT_NE(first.find("GET /one 0"), std::string::npos);
  // Two requests in one segment, answered in order.
  sendAll(fd, "GET /two HTTP/1.1\r\nHost: x\r\n\r\nPOST /three HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  std::string second = readResponse(fd, pending);
  std::string third = readResponse(fd, pending);
  EXPECT_NE(second.find("GET /two 0"), std::string::npos);
  EXPECT_NE(third.find("POST /three 3 abc"), std::string::npos);
  close(fd);
}

TEST(WorkerRequests, BodiesArriveWholeHoweverTheyAreSplit) {
  WorkerHarness h;
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"declared", "POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", "hello world", "POST /d 11 hello world"},
      {"chunked", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n", "POST /c 11 hello world"},
  };
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      int fd = h.connect();
      ASSERT_GE(fd, 0);
      sendAll(fd, c.head);
      if (byteByByte) {
        for (char ch : c.body) {
          sendAll(fd, std::string(1, ch));
          usleep(1000);
        }
      } else {
        sendAll(fd, c.body);
      }
      std::string r = readResponse(fd);
      EXPECT_NE(r.find(c.expected), std::string::npos) << c.name << " split=" << byteByByte << ": " << r;
      close(fd);
    }
  }
}

TEST(WorkerRequests, ContinueIsSentToHttp11OnlyBeforeTheBody) {
  WorkerHarness h;
  int fd = h.connect();
  sendAll(fd, "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  char buf[64];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_EQ(std::string(buf, size_t(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, "ok");
  EXPECT_NE(readResponse(fd).find("POST /e 2 ok"), std::string::npos);
  close(fd);

  // HTTP/1.0 has no interim responses: the first bytes are the final answer.
  fd = h.connect();
  sendAll(fd, "POST /e HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
  Received r = readUntilClosed(fd);
  EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.bytes.find("100 Continue"), std::string::npos);
  close(fd);
}

TEST(WorkerRequests, ConnectionsThatMustNotBeReusedAreClosed) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\n"},
      {"HTTP/1.0 with a chunked body", "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
      {"Connection: close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
  };
  WorkerHarness h;
  for (const Case& c : cases) {
    int fd = h.connect();
    sendAll(fd, c.request);
    Received r = readUntilClosed(fd);
    EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 200 OK") << c.name;
    EXPECT_NE(r.bytes.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
    close(fd);
  }
}

// A client that pipelines its requests and then shuts down its sending side
// is answered for every request it sent, however late the worker notices the
// end of stream (here while a response still waits for the socket); then the
// connection closes.
TEST(WorkerRequests, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
  WorkerHarness h;
  int fd = h.connect();
  std::string requests;
  const int count = 3;
  for (int i = 0; i < count; i++) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /last HTTP/1.1\r\nHost: x\r\n\r\n";
  sendAll(fd, requests);
  shutdown(fd, SHUT_WR);
  // The worker sees the end of stream while the socket is full.
  usleep(300000);
  Received r = readUntilClosed(fd, 20000);
  size_t answers = 0;
  for (size_t at = r.bytes.find("HTTP/1.1 200 OK"); at != std::string::npos; at = r.bytes.find("HTTP/1.1 200 OK", at + 1))
    answers++;
  EXPECT_EQ(answers, size_t(count + 1));
  EXPECT_NE(r.bytes.find("GET /last 0"), std::string::npos);
  EXPECT_TRUE(r.closed);
  close(fd);

  // An unfinished request after the complete ones can never be completed:
  // once the answers are out the connection closes at once instead of
  // waiting for the rest of a head that cannot come.
  for (const char* first : {"GET /done", "GET /big"}) {
    fd = h.connect();
    sendAll(fd, std::string(first) + " HTTP/1.1\r\nHost: x\r\n\r\nGET /cut HTTP/1.1\r\nHo");
    shutdown(fd, SHUT_WR);
    usleep(300000);
    r = readUntilClosed(fd, 5000);
    EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 200 OK") << first;
    EXPECT_EQ(r.bytes.find("/cut"), std::string::npos) << first;
    EXPECT_TRUE(r.closed) << first;
    close(fd);
  }
}

TEST(WorkerRequests, RequestLimitPerConnectionClosesAfterTheLast) {
  WorkerHarness h([](ServerConfig& c) { c.maxRequestsPerConnection = 2; });
  int fd = h.connect();
  std::string pending;
  sendAll(fd, "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readResponse(fd, pending).find("keep-alive"), std::string::npos);
  sendAll(fd, "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readResponse(fd, pending).find("Connection: close"), std::string::npos);
  EXPECT_TRUE(readUntilClosed(fd).closed);
  close(fd);
}

TEST(WorkerRequests, MalformedRequestsGetTheirCannedErrorAndAClose) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::string longTarget(40000, 'a');
  const std::string bigHeader = "X-Big: " + std::string(40000, 'b') + "\r\n";
  const Case cases[] = {
      {"bad request line", "GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"target too long", "GET /" + longTarget + " HTTP/1.1\r\n", "HTTP/1.1 414 URI Too Long"},
      {"head too large", "GET / HTTP/1.1\r\nHost: x\r\n" + bigHeader, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"declared body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'c'),
       "HTTP/1.1 413 Content Too Large"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"application failure", "GET /fail HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
  };
  WorkerHarness h([](ServerConfig& c) { c.maxBodySize = 1000; });
  for (const Case& c : cases) {
    int fd = h.connect();
    sendAll(fd, c.request);
    Received r = readUntilClosed(fd);
    EXPECT_EQ(statusLine(r.bytes), c.status) << c.name;
    EXPECT_NE(r.bytes.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
    close(fd);
  }
}

// A client that sent more than the worker reads before refusing it must read
// the refusal, not a reset: the worker shuts down its side and drains what
// is left instead of closing on unread bytes.
TEST(WorkerRequests, RefusalReachesAClientThatSentMore) {
  WorkerHarness h([](ServerConfig& c) { c.maxBodySize = 1 << 20; });
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"oversized declared body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n", "HTTP/1.1 413"},
      {"bad chunk mid-body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdXX", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    int fd = h.connect();
    // Fits the loopback buffers, so it is all sent before the answer comes.
    sendAll(fd, c.head + std::string(100000, 'z'));
    Received r = readUntilClosed(fd);
    EXPECT_EQ(statusLine(r.bytes).substr(0, 12), c.status) << c.name << ": " << r.bytes;
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_FALSE(r.reset) << c.name;
    close(fd);
  }
}

TEST(WorkerRequests, FullTableAnswersTheCanned503WhenNoConnectionIsIdle) {
  WorkerHarness h([](ServerConfig& c) { c.maxConnections = 1; });
  // A connection in the middle of its head, and one that has sent nothing
  // yet: neither is idle, so neither gives its slot away.
  for (const char* opener : {"GET /a HTTP/1.1\r\nHo", ""}) {
    int first = h.connect();
    sendAll(first, opener);
    usleep(100000);
    int second = h.connect();
    Received r = readUntilClosed(second);
    EXPECT_EQ(r.bytes.size(), 94u) << opener;
    EXPECT_EQ(statusLine(r.bytes), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(r.closed || r.reset);
    close(second);
    close(first);
    usleep(100000);
  }
}

TEST(WorkerRequests, FullTableClosesTheLongestIdleKeptAliveConnection) {
  WorkerHarness h([](ServerConfig& c) { c.maxConnections = 2; });
  int older = h.connect();
  int newer = h.connect();
  std::string pendingOlder, pendingNewer;
  sendAll(older, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(readResponse(older, pendingOlder).empty());
  usleep(50000);
  sendAll(newer, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(readResponse(newer, pendingNewer).empty());
  int third = h.connect();
  sendAll(third, "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readResponse(third).find("GET /c"), std::string::npos);
  EXPECT_TRUE(readUntilClosed(older, 2000).closed);  // the longest idle made room
  // The other idle one still serves its next request.
  sendAll(newer, "GET /d HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readResponse(newer, pendingNewer).find("GET /d"), std::string::npos);
  close(older);
  close(newer);
  close(third);
}

TEST(WorkerRequests, HeadArrivingInPiecesIsParsedOnceItIsComplete) {
  WorkerHarness h;
  int fd = h.connect();
  std::string head = "GET /parses HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4000, 'p') + "\r\n\r\n";
  int pieces = 0;
  for (size_t at = 0; at < head.size(); at += 50, pieces++) {
    sendAll(fd, head.substr(at, 50));
    usleep(2000);
  }
  std::string response = readResponse(fd);
  std::string body = response.substr(response.find("\r\n\r\n") + 4);
  // A parse on the first look and one once the end is there, not one per read.
  EXPECT_LE(std::stoll(body), 3) << "pieces sent: " << pieces;
  close(fd);
}

// The preface opens HTTP/2 (tests/e2e/test_http2_frames.py); everything
// else, even what starts like it, is HTTP/1.1's to answer.
TEST(WorkerRequests, OpenersOtherThanThePrefaceStayHTTP1) {
  struct Case {
    std::string opener;
    const char* expected;  // the status line
  };
  const Case cases[] = {
      {"\r\nGET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"PRI * HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {std::string("\0GET / HTTP/1.1\r\n\r\n", 19), "HTTP/1.1 400 Bad Request"},
  };
  WorkerHarness h;
  for (const Case& c : cases) {
    int fd = h.connect();
    sendAll(fd, c.opener);
    Received r = readUntilClosed(fd);
    EXPECT_EQ(statusLine(r.bytes), c.expected) << c.opener;
    EXPECT_TRUE(r.closed) << c.opener;
    close(fd);
  }
  // Leading empty lines before a later request on a kept-alive connection are skipped.
  int fd = h.connect();
  std::string pending;
  sendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  readResponse(fd, pending);
  sendAll(fd, "\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readResponse(fd, pending).find("GET /b"), std::string::npos);
  close(fd);
}

TEST(WorkerRequests, WithoutHttp2LeadingEmptyLinesAreHttp1) {
  WorkerHarness h([](ServerConfig& c) { c.http2Enabled = false; });
  int fd = h.connect();
  sendAll(fd, "\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readResponse(fd).find("GET /a"), std::string::npos);
  close(fd);
}

}  // namespace
}  // namespace at_test
