#pragma once
// One worker: a single-threaded event loop over a readiness poller. It accepts
// connections, reads and parses HTTP/1.x requests, hands each complete request
// to the application layer through ApplicationHooks, writes responses with
// back-pressure, keeps connections alive, times them out and drains on
// shutdown. Everything here runs on the worker's own thread.
#include <cstdint>
#include <string>
#include <vector>

#include "core/app_protocol.h"
#include "core/buffer_pool.h"
#include "core/date_cache.h"
#include "core/poller.h"
#include "http/request_head.h"
#include "server/config/server_config.h"
#include "server/connection/connection_table.h"
#include "server/connection/idle_list.h"
#include "server/connection/poll_token.h"
#include "server/tls/tls_context.h"

namespace at {

class Worker;

// A metrics scrape being read, or lingering after its answer (what still
// arrives is read and dropped until the client closes).
struct PendingScrape {
  int32_t fd = -1;          // the accepted scrape connection, or -1 when the entry is free
  uint64_t deadlineMs = 0;  // monotonic ms after which it is answered anyway (lingering: closed); 0 when free
  ByteBuffer buf;           // request bytes received so far (none while lingering)
};

// Seconds the exit watchdog waits once draining begins: the grace period and
// ten seconds more, held within what alarm() takes so a huge grace period
// cannot wrap around to a short (or no) watchdog.
inline unsigned watchdogSeconds(uint64_t gracefulShutdownMs) {
  uint64_t seconds = gracefulShutdownMs / 1000 + 10;
  return seconds > UINT32_MAX ? UINT32_MAX : unsigned(seconds);
}

// Where fill() puts what it reads.
enum class FillTarget : uint8_t {
  read,  // into Connection.read (heads, chunked bodies)
  body,  // straight into Connection.body (bodies of declared length)
};

// What an application layer (WSGI, ASGI) plugs into a worker. Every member
// may be null; the layer fills them when the worker is made.
struct ApplicationHooks {
  // Serves the request on `slot`, which is in state dispatching with its head
  // parsed (for WSGI with its whole body in Connection.body). When it returns
  // the slot is either answered (the response was appended to `write`, the
  // state set to writing and flush() called, which continues with keep-alive
  // or closes), already closed, or still dispatching because the work goes on
  // elsewhere (that layer later calls flush/finishResponse or failRequest).
  // With no hook the worker answers 500.
  void (*dispatch)(Worker& worker, int32_t slot) = nullptr;
  // A connection was accepted into `slot`: record the peer's address text
  // ("unix" for Unix peers) and port (remoteAddrObj, remotePortObj).
  void (*connectionOpened)(Worker& worker, int32_t slot, const char* peer, int port) = nullptr;
  // Pending output of `slot` fell to writeLowWaterMark or below while a
  // sender waits for it to drain (drainWaiter set).
  void (*writerDrained)(Worker& worker, int32_t slot) = nullptr;
  // A live slot is being closed: release the layer's own per-connection
  // state (a pool job, a task to cancel). Runs first; the worker then drops
  // the slot's Python references and frees its buffers and socket.
  void (*connectionClosing)(Worker& worker, int32_t slot) = nullptr;
  // Work outstanding outside the table (pool jobs) that keeps a draining
  // worker from stopping.
  bool (*hasPendingWork)(Worker& worker) = nullptr;
  // Body bytes were read (or the peer stopped sending) while the request on
  // `slot` is with the application: hand them on and recompute the read
  // interest. Layers that stream bodies (bodyStreams) set it.
  void (*bodyProgress)(Worker& worker, int32_t slot) = nullptr;
  // Releases the layer's state when the worker is destroyed.
  void (*destroy)(Worker& worker) = nullptr;
  // The output of the multiplexed connection on `slot` is to be written once
  // the application's loop has finished its current turn, so the responses
  // of many streams leave in one write. Null: written at once.
  void (*scheduleFlush)(Worker& worker, int32_t slot) = nullptr;
  // The loop's turn for the response on `slot`, which a layer asked for
  // with scheduleContinuation or by setting outputWaiter (called once the
  // output has drained to writeLowWaterMark).
  void (*continueResponse)(Worker& worker, int32_t slot) = nullptr;
  // The layer's wake-up pipe (token pool) is readable.
  void (*wakeup)(Worker& worker) = nullptr;
  // The loop has ended: the layer's own threads are asked to stop within
  // `waitMs`. False when some are still running after that (the process
  // must then exit without tearing down the interpreter under them).
  bool (*stopThreads)(Worker& worker, uint64_t waitMs) = nullptr;
  // The application reads the body as it arrives: a request is dispatched as
  // soon as its head is in, and its body is never spooled.
  bool bodyStreams = false;
  void* context = nullptr;  // the layer's own state (its runtime record)
};

// Lets the loop sleep in the poller without holding the interpreter lock, so
// application threads can run meanwhile. Both null when no interpreter runs.
struct InterpreterLock {
  void* (*release)() = nullptr;          // drops the lock; returns what reacquire needs
  void (*reacquire)(void* saved) = nullptr;  // takes the lock back
};

class Worker {
 public:
  // Accepts handled per listener event, so one busy source cannot starve others.
  static constexpr int acceptBatch = 64;
  // Longest sleep of the synchronous loop.
  static constexpr int loopPollMs = 200;
  // Time-outs are checked at most this often.
  static constexpr uint64_t sweepPeriodMs = 1000;
  // Longest wait for a socket to accept more bytes during a blocking write.
  static constexpr int blockingWriteWaitMs = 30000;
  // After an error answer with request bytes still unread, incoming bytes are
  // discarded for at most this long and this many bytes before closing, so the
  // client reads the answer instead of a connection reset.
  static constexpr uint64_t lingerMs = 1000;
  static constexpr int64_t lingerMaxBytes = 262144;
  // While draining, a kept-alive connection that has been idle this long is
  // closed; until then a request already on its way is still served.
  static constexpr uint64_t drainIdleMs = 1000;
  // Request bodies longer than this go to an unnamed file instead of memory.
  static constexpr int64_t spoolThreshold = 1048576;
  // Body bytes gathered in memory before they are written to the spool file.
  static constexpr int64_t spoolStageSize = 65536;
  // Idle connections looked at to make room when the table is full, at most.
  static constexpr int maxReclaimProbes = 8;

  // Builds the worker on `listenFD` (which it owns unless listenerShared is
  // set later) and makes it the thread's current worker. metricsFD and
  // signalFD start at -1.
  Worker(const ServerConfig& config, int32_t listenFD, Poller poller);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { destroy(); }

  // The worker running on this thread, or null.
  static Worker* current() { return static_cast<Worker*>(at_worker_current()); }

  ServerConfig config;        // the worker's own copy
  Poller poller;              // epoll with 256 event entries
  ConnectionTable table;      // maxConnections slots
  BufferPool pool;            // read blocks of readBufferSize bytes
  DateCache dates;            // the cached Date value
  int32_t listenFD = -1;      // the listening socket, -1 once closed
  int32_t metricsFD = -1;     // the metrics listener, or -1
  PendingScrape scrapes[PollToken::metricsPendingCount];       // scrapes waiting for their request
  PendingScrape scrapeLingers[PollToken::metricsLingerCount];  // answered scrapes dropping what still arrives
  int64_t openConnections = 0;  // top-level connections in the table (stream slots are not connections)
  // Requests are timed (for the access log or the metrics) from the moment
  // their head is complete.
  bool timesRequests = false;
  int32_t signalFD = -1;      // read end of the signal pipe when this worker takes signals, else -1
  HTTPHeaderRef* headers = nullptr;  // maxHeaders entries, reused by every parse
  uint64_t headerParses = 0;  // parses that wrote into headers so far; names the one it holds
  AppProtocol appProtocol = AppProtocol::wsgi;  // what the application speaks
  ApplicationHooks app;       // the application layer's entry points
  InterpreterLock interpreter;  // released around the poll wait
  bool running = true;        // the loop goes on while true
  bool draining = false;      // shutdown has begun
  bool ownsExitWatchdog = true;  // draining arms the process watchdog
  uint64_t drainDeadline = 0; // monotonic ms by which draining must end, 0 for none
  uint64_t drainStartedMs = 0;  // monotonic ms at which draining began, 0 before
  uint64_t lastSweep = 0;     // monotonic ms of the last time-out sweep
  bool acceptSuspended = false;  // accepting paused because descriptors ran out
  // The listening socket is shared with other workers (the supervisor's,
  // inherited): draining only stops polling it. Otherwise the worker owns it and
  // closes it when draining, so the kernel stops queueing connections for it.
  bool listenerShared = false;
  bool listenerPolled = false;  // the listener is registered with the poller
  IdleList idle;              // kept-alive connections waiting for a request, longest idle first
  // Called once draining has begun and the listener's queue was taken in
  // (tells a supervisor it may stop the shared listener); may be null.
  void (*drainingStarted)() = nullptr;
  std::string spoolDir;       // where request bodies are spooled ($TMPDIR, else /tmp)
  std::optional<TLSContext> tls;  // the server context when the listener serves HTTPS

  // ---- set-up
  // Registers the listener (token listener) and, when signalFD >= 0, the
  // signal pipe (token signals). False with an error line on failure.
  bool registerListener();

  // ---- metrics and the access log
  // Opens the metrics listener on the configured port, binds this thread's
  // metrics slot and registers the listener. False after the error line.
  bool openMetricsListener(int32_t metricsSlot);
  // Accepts up to eight scrapes.
  void acceptMetricsScrapes();
  // Pending scrape `index` is readable.
  void handleScrapeReadable(int index);
  // Lingering scrape `index` has more to drop, or has ended.
  void handleLingerReadable(int index);
  // Answers or closes the scrapes whose deadline has passed.
  void sweepScrapes(uint64_t now);
  // Closes every pending scrape.
  void closeScrapes();
  // One response head or canned error for the request on `slot` is being
  // queued: counted in the metrics and written to the access log.
  void logAccess(int32_t slot, int status);
  // The request on `slot` is timed from now (when anything reads the time).
  void stampRequestStart(Connection& c) {
    if (timesRequests) c.requestStartUs = at_monotonic_us();
  }

  // ---- loop
  // Handles the first `count` entries of the poller's event array.
  void processEvents(int count);
  // One poll wait (interpreter released) followed by processEvents.
  void drain(int timeoutMillis);
  // No live slots and no application work outstanding.
  bool quiescent();
  // At least one live slot.
  bool hasWork() const { return table.liveCount() > 0; }

  // ---- connections
  void acceptConnections();
  void handleConnectionEvent(int32_t slot, PollMask mask);
  // Advances the TLS handshake of `slot`; true once it has finished (the
  // connection then reads at once: data may have come with the last flight).
  // A failed handshake closes the connection.
  bool driveHandshake(int32_t slot);
  // Reads from the socket into `read` (up to `limit` bytes buffered) or into
  // `body` (up to `limit` body bytes buffered). False when the connection was
  // closed (a read error); a peer's end of stream only sets peerClosed.
  bool fill(int32_t slot, FillTarget target, int64_t limit);
  // Advances the request state machine over the buffered input.
  void processInput(int32_t slot);
  // Prepares the slot for the head just parsed at `origin` in `read`. False
  // when the request was refused (and answered).
  bool beginRequest(int32_t slot, int64_t origin);
  // Hands a request to the application layer.
  void dispatch(int32_t slot);
  // The header list of the request on `slot`, which is being dispatched. The
  // shared header array holds the latest parse; when another connection's
  // parse has overwritten it since (a body that arrived in later reads), the
  // head is parsed again from the slot's own bytes.
  const HTTPHeaderRef* requestHeaders(int32_t slot);
  // Answers with a canned error and closes once it is written.
  void failRequest(int32_t slot, int status);

  // ---- output
  // Writes pending output; sets the interest by state and ends the exchange
  // (finishResponse) once a writing slot has drained. False when the
  // connection was closed.
  bool flush(int32_t slot);
  // Writes until at most `until` bytes are pending, waiting for the socket
  // (up to blockingWriteWaitMs per wait) on the calling thread. False when the
  // connection was closed (error or time-out). Does not end the exchange.
  bool flushWithBackpressure(int32_t slot, int64_t until);
  // Pending output is above writeHighWaterMark.
  bool writerShouldPause(int32_t slot) const;
  // Wakes a sender waiting for output to drain (ASGI); nothing for WSGI.
  void resumeWriterIfDrained(int32_t slot);
  // Asks for a continueResponse call for `slot` on the loop's next turn.
  void scheduleContinuation(int32_t slot);
  // Makes the continueResponse calls scheduled before this call.
  void runContinuations();
  bool hasContinuations() const { return !continuations_.empty(); }
  // Recomputes the poll interest of a request being served.
  void updateBodyReadInterest(int32_t slot);
  // Recomputes the read interest of a WebSocket session: reading while its
  // queue has room.
  void updateWebSocketInterest(int32_t slot);

  // ---- request bodies
  // Reads and drops a small unread body so the connection can be reused;
  // true when no body is outstanding afterwards.
  bool discardRequestRemainder(int32_t slot);
  // Decodes buffered chunked bytes into `body`; true when the body has just
  // been completed. Refuses (and answers) malformed or oversized bodies.
  bool advanceChunkedBody(int32_t slot);

  // ---- request bodies kept on disk
  // Moves the body bytes gathered in `body` to the spool file, opening it
  // first when needed. False when the body could not be stored (the request
  // was answered 500).
  bool spoolBody(int32_t slot);
  // Hands the complete spooled body's file (bodySpoolFD >= 0) to the caller,
  // positioned at its start, and forgets it; -1 (file closed) on failure.
  int32_t takeSpooledBody(int32_t slot);
  // Whether the body on `slot` goes to a spool file, and if so moves what is
  // gathered there once a run is staged or the body is `complete`. False
  // when storing failed (the request was answered).
  bool stageBody(int32_t slot, bool complete);

  // ---- ending
  // Ends an exchange: back to readingHead for the next request (buffered
  // pipelined bytes are processed at once) or close.
  void finishResponse(int32_t slot);
  // Releases everything a slot holds and frees it; nothing for a free slot.
  void closeConnection(int32_t slot);

  // ---- time-outs and draining
  // At most once per sweepPeriodMs: refreshes the date and closes connections
  // that stalled or idled too long; ends the loop at the drain deadline.
  void sweepTimeouts();
  // Starts the graceful shutdown; a second call does nothing.
  void beginDraining();

  // Releases the worker's own resources (live connections are not closed).
  void destroy();

 private:
  bool setInterest(int32_t slot, uint32_t mask);
  bool readAllowed(const Connection& c) const;
  uint32_t restingInterest(const Connection& c) const;
  // `wanted`, keeping a read interest that a request being served no longer
  // needs (it is dropped when a readable event comes).
  uint32_t lazyInterest(const Connection& c, uint32_t wanted) const;
  // Accepts up to `limit` queued connections; returns how many were taken.
  int acceptPending(int limit);
  void handleReadable(int32_t slot);
  void handleSignals();
  void stopListening();
  void resumeAccepting();
  void refuseHTTP2(int32_t slot);
  // Head input: parses once the head's end is buffered (or on the first look
  // and at the size limit); false while more input is needed or the request
  // was refused.
  bool parseHeadIfReady(int32_t slot);
  // Storage for the read and write buffers, taken from the pool on demand
  // and given back while the connection has nothing to hold.
  void takeReadBlock(Connection& c);
  void takeWriteBlock(Connection& c);
  void releaseRead(Connection& c);
  void releaseWrite(Connection& c);
  void releaseSpool(Connection& c);
  // The kept-alive connection on `slot` waits for its next request: its
  // buffers go back and it joins the idle list.
  void restIdle(int32_t slot);
  // Bytes are queued on the socket, not yet read (no more than a peek).
  bool inputWaiting(const Connection& c) const;
  // Closes the longest-idle kept-alive connection to make room; false when
  // none is idle.
  bool reclaimIdleSlot();
  // Before a connection is closed for a time-out, input that arrived while
  // the loop was busy is read and served; true when there was some.
  bool serveWaitingInput(int32_t slot);
  // At the drain deadline: requests that arrived but were never dispatched
  // are answered 503 instead of being cut.
  void refuseUndispatched();
  bool decodeChunked(int32_t slot);
  void closeOrLinger(int32_t slot);
  void beginLinger(int32_t slot);
  void lingerRead(int32_t slot);
  // A WebSocket whose connection ends while messages wait for its still
  // running application keeps its slot (without the socket) until they are
  // taken; true when that is the case.
  bool keepWebSocketMessages(int32_t slot);
  bool isLingering(const Connection& c) const { return c.state == ConnState::closing && c.parentSlot < 0; }
  // Scrapes: one attempt to read the request, then answer, park or drop.
  void beginScrape(int32_t fd);
  // Renders and writes the exposition, then lingers or closes.
  void serveScrape(int32_t fd);
  // Puts `fd` in a free entry, polled, until `waitMs` from now; false when
  // no entry is free or it cannot be polled.
  bool parkScrape(int32_t fd, uint64_t waitMs, bool lingering, ByteBuffer buf);
  // Frees the entry (the socket is the caller's).
  void clearScrape(PendingScrape& entry);
  // Reads and drops what a lingering scrape client still sends; true when
  // it is done (closed, failed, or over its budget).
  bool dropScrapeInput(int32_t fd);
  // Counts a connection that joined or left the table.
  void countConnectionOpened();
  void countConnectionClosed();

  std::vector<uint64_t> continuations_;  // poll tokens of the slots owed a continueResponse call
  std::vector<uint64_t> running_;        // the continuations being made (kept to reuse its storage)
  int32_t inputSlot_ = -1;  // the slot processInput is working on, or -1
  bool takingPending_ = false;  // updateBodyReadInterest is reading what a TLS session holds
  bool destroyed_ = false;  // destroy() ran
};

// The synchronous loop of a WSGI worker: poll, handle events, sweep, until
// the worker stops running.
void runSynchronousLoop(Worker& worker);

}  // namespace at
