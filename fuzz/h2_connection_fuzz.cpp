// Feeds arbitrary bytes, after the client preface, into the HTTP/2 connection
// of a real Worker over a Unix socket, with a small application behind the
// dispatch hook, then closes everything. AddressSanitizer catches memory
// faults and leaks; the checks catch a table left inconsistent.
//
// The first input byte chooses the set-up:
//   bit 0  the application streams request bodies (ASGI style) instead of
//          being handed whole ones (WSGI style)
//   bit 1  small limits: 6 slots, 3 concurrent streams, 600-byte heads,
//          2000-byte bodies, 24 KiB of pending output
//   bit 2  the bytes arrive in pieces of (bits 3-7) + 1 bytes, the worker
//          running between pieces; otherwise in one write
// The rest is what the client sends after the preface. The application
// answers by the first byte of the path after "/": 'f' fails the request
// (500), 'w' never answers (the stream waits until the connection closes),
// 'n' answers 204 without a body, anything else 200 with 1000 bytes per
// byte of the path (beyond the initial window for a long path). A streaming
// application takes the body bytes as they come, returning their credit.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "http/h2_frame.h"
#include "http/hpack_encoder.h"
#include "platform/at_sys.h"
#include "server/config/server_config.h"
#include "server/http2/h2_connection.h"
#include "server/worker/worker.h"

using namespace at;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Turns of the worker's loop allowed per input, at most.
constexpr int maxTurns = 4096;

struct Listener {
  char dir[32] = "/tmp/at-h2-fuzz-XXXXXX";  // scratch directory holding the socket
  std::string path;                         // the listening socket's path
  int fd = -1;                              // the listening socket
};

Listener& listener() {
  static Listener l;
  if (l.fd < 0) {
    check(mkdtemp(l.dir) != nullptr);
    l.path = std::string(l.dir) + "/s";
    l.fd = at_listen_unix(l.path.c_str(), 16, 1);
    check(l.fd >= 0);
    atexit([] {
      Listener& done = listener();
      close(done.fd);
      unlink(done.path.c_str());
      rmdir(done.dir);
    });
  }
  return l;
}

void answer(Worker& w, int32_t slot, int status, int64_t bodySize) {
  Connection& s = w.table[slot];
  H2Connection* h2 = h2ParentOf(w, slot);
  check(h2 != nullptr);
  ByteBuffer& block = h2->scratch;
  block.clear();
  HPACKEncoder::encodeStatus(status, block);
  uint8_t digits[24];
  int n = snprintf(reinterpret_cast<char*>(digits), sizeof digits, "%lld", static_cast<long long>(bodySize));
  static constexpr std::string_view name = "content-length";
  HPACKEncoder::encode(reinterpret_cast<const uint8_t*>(name.data()), int64_t(name.size()), digits, n, block);
  bool bodyless = bodySize == 0;
  if (bodyless) s.flags.insert(ConnFlags::suppressBody);
  writeHeaderBlock(w, slot, ByteSpan(block.readPointer(), block.readableBytes()), bodyless);
  s.flags.insert(ConnFlags::responseStarted);
  s.responseRemaining = 0;
  for (int64_t i = 0; i < bodySize; i++) s.write.writeByte(uint8_t('a' + i % 26));
  s.flags.insert(ConnFlags::responseComplete);
  s.state = ConnState::writing;
  w.flush(slot);
}

void fuzzDispatch(Worker& w, int32_t slot) {
  Connection& s = w.table[slot];
  check(s.isStream());
  std::string_view path = s.head.path.view(s.headBase());
  char first = path.size() > 1 ? path[1] : '/';
  if (first == 'w') return;
  if (first == 'f') return w.failRequest(slot, 500);
  if (first == 'n') return answer(w, slot, 204, 0);
  answer(w, slot, 200, int64_t(path.size()) * 1000);
}

// A streaming application takes what arrived.
void fuzzBodyProgress(Worker& w, int32_t slot) {
  Connection& s = w.table[slot];
  int64_t count = s.body.readableBytes();
  if (count == 0) return;
  s.body.consume(count);
  h2BodyConsumed(w, slot, count);
}

// Runs the loop until nothing is ready, reading and dropping what the
// server sent so its writes never stall for long.
void settle(Worker& w, int client, int& turns) {
  char sink[65536];
  while (turns < maxTurns) {
    turns++;
    int ready = w.poller.wait(0);
    if (ready > 0) w.processEvents(ready);
    ssize_t got = recv(client, sink, sizeof sink, MSG_DONTWAIT);
    if (ready <= 0 && got <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Log::level = LogLevel::silent;
  Listener& l = listener();
  uint8_t setup = data[0];
  std::string input(HTTP2::preface);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);

  ServerConfig config;
  config.maxConnections = 64;
  config.gracefulShutdownMs = 0;
  if (setup & 2) {
    config.maxConnections = 6;
    config.h2MaxConcurrentStreams = 3;
    config.maxHeadSize = 600;
    config.maxBodySize = 2000;
    config.writeHighWaterMark = 24576;
  }
  std::optional<Poller> poller = Poller::create();
  check(poller.has_value());
  {
    Worker w(config, l.fd, std::move(*poller));
    w.listenerShared = true;
    w.ownsExitWatchdog = false;
    w.appProtocol = AppProtocol::asgi;  // answers are framed as they are, not staged WSGI heads
    w.app.dispatch = fuzzDispatch;
    if (setup & 1) {
      w.app.bodyStreams = true;
      w.app.bodyProgress = fuzzBodyProgress;
    }

    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(client >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
    check(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    w.acceptConnections();
    check(w.table.liveCount() == 1);

    size_t piece = setup & 4 ? size_t(setup >> 3) + 1 : input.size();
    size_t sent = 0;
    int turns = 0;
    while (sent < input.size() && turns < maxTurns) {
      size_t n = input.size() - sent < piece ? input.size() - sent : piece;
      ssize_t wrote = send(client, input.data() + sent, n, MSG_NOSIGNAL);
      if (wrote > 0) sent += size_t(wrote);
      if (wrote < 0 && errno != EAGAIN) break;  // the server closed
      settle(w, client, turns);
    }
    // The client goes away; whatever is left is closed the way a drain
    // deadline closes it.
    close(client);
    settle(w, -1, turns);
    for (int32_t slot = 0; slot < int32_t(w.table.capacity()); slot++) {
      if (w.table[slot].isLive() && !w.table[slot].isStream()) w.closeConnection(slot);
    }
    check(w.table.liveCount() == 0);
  }
  return 0;
}
