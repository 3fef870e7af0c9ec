// The worker's metrics listener: every connection gets the exposition of
// the counters of all workers, whatever it asks for, and is closed after
// it. Reading the request only waits politely for the client's head; its
// content is never looked at.
#include <string_view>

#include "core/log.h"
#include "core/metrics.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// At most 8 accepts per readiness event, so one burst is spread over several turns of the loop.
constexpr int maxScrapeAccepts = 8;
constexpr int64_t scrapeReadStep = 1024;
// Reading stops once 4096 bytes have arrived, and the request is treated as complete whatever they
// contain.
constexpr int64_t maxScrapeRequest = 4096;
constexpr uint64_t scrapeWaitMs = 5000;
constexpr int maxScrapeWrites = 16;
constexpr int metricsBacklog = 64;
constexpr std::string_view exposition = "text/plain; version=0.0.4; charset=utf-8";

enum class ScrapeRead : uint8_t { complete, incomplete, failed };

bool headEnded(const ByteBuffer& buf) {
  std::string_view text(reinterpret_cast<const char*>(buf.readPointer()), size_t(buf.readableBytes()));
  // A bare "\n\n" also counts as the end of the head.
  return text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos;
}

// Returns complete on the end of the head, at the size cap, or on EOF after some bytes. Returns
// failed on EOF with nothing read or on a hard error. Returns incomplete when the socket would
// block: for example, 300 bytes without a blank line followed by EAGAIN.
ScrapeRead readScrape(int32_t fd, ByteBuffer& buf) {
  if (buf.readableBytes() >= maxScrapeRequest) return ScrapeRead::complete;
  for (;;) {
    buf.reserve(scrapeReadStep);
    ssize_t n = at_read(fd, buf.writePointer(), size_t(scrapeReadStep));
    if (n > 0) {
      buf.advanceWriter(n);
      if (headEnded(buf) || buf.readableBytes() >= maxScrapeRequest) return ScrapeRead::complete;
      continue;
    }
    // A client that closes without sending anything gets no answer at all.
    if (n == 0) return buf.isEmpty() ? ScrapeRead::failed : ScrapeRead::complete;
    int e = at_errno();
    if (at_err_is_intr(e)) {
      if (buf.readableBytes() >= maxScrapeRequest) return ScrapeRead::complete;
      continue;
    }
    return at_err_is_again(e) ? ScrapeRead::incomplete : ScrapeRead::failed;
  }
}

// At most maxScrapeWrites attempts; a socket that would block loses the rest.
void writeAll(int32_t fd, const uint8_t* bytes, int64_t count) {
  for (int i = 0; i < maxScrapeWrites && count > 0; i++) {
    ssize_t n = at_send(fd, bytes, size_t(count));
    if (n > 0) {
      bytes += n;
      count -= n;
      continue;
    }
    // EINTR also uses one of the maxScrapeWrites attempts, because continue still advances i.
    if (n < 0 && at_err_is_intr(at_errno())) continue;
    return;
  }
}

}  // namespace

// Returns false when listening fails or the listener cannot be registered. The metrics host falls
// back to the main host.
bool Worker::openMetricsListener(int32_t metricsSlot) {
  Metrics::bind(metricsSlot);
  Metrics::set(Metrics::connectionSlots, uint64_t(config.maxConnections));
  const char* host = config.metricsHost ? config.metricsHost : config.host;
  metricsFD = at_listen_tcp(host, config.metricsPort, metricsBacklog, 1, config.ipv6Only ? 1 : 0);
  if (metricsFD < 0) {
    int e = at_errno();
    Log::error([&](LogLine& l) {
      l.str("cannot listen on the metrics port: ");
      l.cstr(at_strerror(e));
    });
    return false;
  }
  if (!poller.add(metricsFD, PollMask::read, PollToken::metrics)) {
    Log::error("failed to register the metrics listener");
    return false;
  }
  return true;
}

void Worker::acceptMetricsScrapes() {
  for (int i = 0; i < maxScrapeAccepts; i++) {
    char peer[64];
    int port = 0;
    int32_t fd = at_accept(metricsFD, peer, sizeof peer, &port);
    // The loop stops at the first failed accept, which also covers an accept that would block.
    if (fd < 0) return;
    beginScrape(fd);
  }
}

void Worker::beginScrape(int32_t fd) {
  ByteBuffer buf;
  ScrapeRead r = readScrape(fd, buf);
  if (r == ScrapeRead::failed) {
    at_close(fd);
    return;
  }
  if (r == ScrapeRead::complete) {
    serveScrape(fd);
    return;
  }
  // No room to wait: answered at once.
  if (!parkScrape(fd, scrapeWaitMs, false, std::move(buf))) serveScrape(fd);
}

// The first free entry (fd < 0) takes the socket along with its deadline and buffer. Returns false
// when every entry is busy or poll registration fails; the caller then still owns fd.
bool Worker::parkScrape(int32_t fd, uint64_t waitMs, bool lingering, ByteBuffer buf) {
  // Lingering answers have places of their own, so they never keep a new
  // scrape from waiting for its request.
  PendingScrape* entries = lingering ? scrapeLingers : scrapes;
  int count = lingering ? PollToken::metricsLingerCount : PollToken::metricsPendingCount;
  for (int i = 0; i < count; i++) {
    PendingScrape& entry = entries[i];
    if (entry.fd >= 0) continue;
    uint64_t token = lingering ? PollToken::metricsLinger(i) : PollToken::metricsPending(i);
    if (!poller.add(fd, PollMask::read, token)) return false;
    entry.fd = fd;
    entry.deadlineMs = at_monotonic_ms() + waitMs;
    entry.buf = std::move(buf);
    return true;
  }
  return false;
}

// Unregisters the socket, frees the buffer and marks the entry free without closing fd; each
// caller either serves the socket or closes it.
void Worker::clearScrape(PendingScrape& entry) {
  poller.remove(entry.fd, PollMask::read);
  entry.buf.destroy();
  entry.fd = -1;
  entry.deadlineMs = 0;
}

void Worker::handleScrapeReadable(int index) {
  if (index < 0 || index >= PollToken::metricsPendingCount) return;
  PendingScrape& entry = scrapes[index];
  int32_t fd = entry.fd;
  if (fd < 0) return;
  ScrapeRead r = readScrape(fd, entry.buf);
  if (r == ScrapeRead::incomplete) return;
  // The entry is freed before serving, because serveScrape may park the same fd again in a linger
  // entry.
  clearScrape(entry);
  if (r == ScrapeRead::complete) {
    serveScrape(fd);
  } else {
    at_close(fd);
  }
}

void Worker::handleLingerReadable(int index) {
  if (index < 0 || index >= PollToken::metricsLingerCount) return;
  PendingScrape& entry = scrapeLingers[index];
  int32_t fd = entry.fd;
  // The socket is closed only when dropScrapeInput reports that input ended, failed or hit the
  // cap; if it would block, the entry keeps waiting.
  if (fd < 0 || !dropScrapeInput(fd)) return;
  clearScrape(entry);
  at_close(fd);
}

void Worker::serveScrape(int32_t fd) {
  // The active-connections gauge is refreshed before rendering, so the answer shows this worker's
  // current count.
  Metrics::set(Metrics::connectionsActive, uint64_t(openConnections));
  ByteBuffer body;
  Metrics::render(body);
  ByteBuffer head(160);
  head.write("HTTP/1.1 200 OK\r\nContent-Type: ");
  head.write(exposition);
  head.write("\r\nConnection: close\r\nContent-Length: ");
  head.writeDecimal(body.readableBytes());
  head.write("\r\n\r\n");
  writeAll(fd, head.readPointer(), head.readableBytes());
  if (!body.isEmpty()) writeAll(fd, body.readPointer(), body.readableBytes());
  // A client whose request bytes are still unread would get a reset from
  // the close, which can destroy the answer before it is read: the sending
  // side is shut and what still arrives is dropped, briefly, first.
  if (at_shutdown_write(fd) != 0 || dropScrapeInput(fd) || !parkScrape(fd, lingerMs, true, ByteBuffer())) at_close(fd);
}

// Reads and discards up to lingerMaxBytes. Returns true on EOF, on a hard error or at the cap, and
// false only when the socket would block, which tells the caller to keep waiting.
bool Worker::dropScrapeInput(int32_t fd) {
  uint8_t sink[4096];
  for (int64_t dropped = 0; dropped < lingerMaxBytes;) {
    ssize_t n = at_read(fd, sink, sizeof sink);
    if (n > 0) {
      dropped += n;
      continue;
    }
    if (n < 0 && at_err_is_intr(at_errno())) continue;
    return !(n < 0 && at_err_is_again(at_errno()));
  }
  return true;
}

void Worker::sweepScrapes(uint64_t now) {
  for (PendingScrape& entry : scrapes) {
    // A pending scrape whose deadline has passed is answered anyway, whatever part of its request
    // arrived; a lingering socket past its deadline is simply closed.
    if (entry.fd < 0 || now < entry.deadlineMs) continue;
    int32_t fd = entry.fd;
    clearScrape(entry);
    serveScrape(fd);
  }
  for (PendingScrape& entry : scrapeLingers) {
    if (entry.fd < 0 || now < entry.deadlineMs) continue;
    int32_t fd = entry.fd;
    clearScrape(entry);
    at_close(fd);
  }
}

void Worker::closeScrapes() {
  // Closes every parked socket without answering, in both pending and linger entries.
  auto closeEntry = [&](PendingScrape& entry) {
    if (entry.fd < 0) return;
    int32_t fd = entry.fd;
    clearScrape(entry);
    at_close(fd);
  };
  for (PendingScrape& entry : scrapes) closeEntry(entry);
  for (PendingScrape& entry : scrapeLingers) closeEntry(entry);
}

}  // namespace at
