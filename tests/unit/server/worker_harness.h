#pragma once
// Runs a real Worker on a loopback listener in a thread of its own, with a
// small test application behind the dispatch hook, and gives tests raw
// client sockets. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "http/response_writer.h"
#include "platform/at_sys.h"
#include "server/config/server_config.h"
#include "server/worker/worker.h"

namespace at_test {

using namespace at;

// The test application: answers every request with a small text describing
// it, "/big" with bigResponseSize bytes, "/fail" with a 500 from failRequest;
// "/sleep" first blocks the worker thread for 300 ms, like a slow inline
// application.
inline constexpr int64_t bigResponseSize = 32 << 20;

inline void testDispatch(Worker& w, int32_t slot) {
  Connection& c = w.table[slot];
  std::string path(c.head.path.view(c.headBase()));
  std::string method(c.head.methodSlice.view(c.headBase()));
  if (path == "/sleep") usleep(300000);
  if (path == "/sleep-long") usleep(2500000);
  if (path == "/fail") {
    w.failRequest(slot, 500);
    return;
  }
  std::string body;
  if (path == "/big") {
    body.assign(size_t(bigResponseSize), 'x');
  } else if (path == "/parses") {
    body = std::to_string(w.headerParses);
  } else {
    body = method + " " + path + " " + std::to_string(c.body.readableBytes()) + " " +
           std::string(reinterpret_cast<const char*>(c.body.readPointer()), size_t(c.body.readableBytes()));
  }
  bool keep = c.flags.contains(ConnFlags::keepAlive);
  c.write.write("HTTP/1.1 200 OK\r\nContent-Length: ");
  c.write.writeDecimal(int64_t(body.size()));
  c.write.write(keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  if (!c.flags.contains(ConnFlags::suppressBody)) c.write.write(body);
  c.state = ConnState::writing;
  w.flush(slot);
}

class WorkerHarness {
 public:
  // `tune` adjusts the configuration before the worker is built.
  explicit WorkerHarness(std::function<void(ServerConfig&)> tune = nullptr, bool sharedListener = false) {
    config_.maxConnections = 64;
    config_.gracefulShutdownMs = 3000;
    if (tune) tune(config_);
    listenFD_ = at_listen_tcp("127.0.0.1", 0, 128, 0, 0);
    char host[64];
    at_local_addr(listenFD_, host, sizeof host, &port_);
    int fds[2];
    if (at_pipe(fds) == 0) {
      signalRead_ = fds[0];
      signalWrite_ = fds[1];
      at_set_nonblock(signalRead_);
    }
    shared_ = sharedListener;
    thread_ = std::thread([this] { runWorker(); });
    while (!started_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~WorkerHarness() {
    stop();
    if (signalWrite_ >= 0) close(signalWrite_);
    if (signalRead_ >= 0) close(signalRead_);
    if (shared_ && listenFD_ >= 0) close(listenFD_);
  }

  // Sends SIGTERM's number down the worker's signal pipe: draining begins.
  void signalTerm() {
    uint8_t b = SIGTERM;
    ssize_t ignored = write(signalWrite_, &b, 1);
    (void)ignored;
  }
  // Drains the worker and waits for its loop to end.
  void stop() {
    if (!thread_.joinable()) return;
    signalTerm();
    thread_.join();
  }
  bool finished() const { return finished_.load(); }
  // Waits (bounded) for the loop to end by itself.
  bool waitFinished(int ms) {
    for (int i = 0; i < ms / 10 && !finished_.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished_.load() && thread_.joinable()) thread_.join();
    return finished_.load();
  }

  int port() const { return port_; }
  // CPU time the worker thread used, in milliseconds, once it has finished.
  double cpuMs() const { return cpuMs_.load(); }

  int connect() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  void runWorker() {
    std::optional<Poller> poller = Poller::create();
    {
      Worker w(config_, listenFD_, std::move(*poller));
      w.ownsExitWatchdog = false;
      w.listenerShared = shared_;
      w.signalFD = signalRead_;
      w.app.dispatch = testDispatch;
      w.registerListener();
      started_ = true;
      runSynchronousLoop(w);
    }
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpuMs_ = double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
    finished_ = true;
  }

  ServerConfig config_;
  int listenFD_ = -1;
  int port_ = 0;
  int signalRead_ = -1;
  int signalWrite_ = -1;
  bool shared_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<double> cpuMs_{0};
  std::thread thread_;
};

inline void sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// What a client saw until the peer closed (or the wait ran out).
struct Received {
  std::string bytes;     // everything read
  bool closed = false;   // an orderly end of stream was seen
  bool reset = false;    // the connection was reset
};

inline Received readUntilClosed(int fd, int timeoutMs = 10000) {
  Received r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, size_t(n));
      continue;
    }
    if (n == 0) r.closed = true;
    else r.reset = true;
    break;
  }
  return r;
}

// Reads one response framed by Content-Length (bounded wait); bytes past it
// stay in `pending` for the next call. Empty on failure.
inline std::string readResponse(int fd, std::string& pending, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  for (;;) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t need = end + 4;
      size_t cl = pending.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) need += size_t(std::stoll(pending.substr(cl + 16)));
      if (pending.size() >= need) {
        std::string one = pending.substr(0, need);
        pending.erase(0, need);
        return one;
      }
    }
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return "";
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return "";
    pending.append(buf, size_t(n));
  }
}

inline std::string readResponse(int fd, int timeoutMs = 10000) {
  std::string pending;
  return readResponse(fd, pending, timeoutMs);
}

inline std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

}  // namespace at_test
