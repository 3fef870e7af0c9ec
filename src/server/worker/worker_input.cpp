// The request state machine: HTTP/2 sniffing, head parsing, body set-up and
// hand-over to the application layer.
#include "http/canned_responses.h"
#include "http/head_end.h"
#include "http/request_parser.h"
#include "server/http2/h2_connection.h"
#include "server/worker/preface_sniff.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// Body storage reserved up front for a declared length, at most.
constexpr int64_t maxBodyReservation = 1048576;

}  // namespace

void Worker::processInput(int32_t slot) {
  uint32_t generation = table[slot].generation;
  // finishResponse, reached from inside this loop, leaves pipelined input to
  // the loop instead of recursing.
  int32_t outer = inputSlot_;
  inputSlot_ = slot;
  while (table.isCurrent(slot, generation)) {
    Connection& c = table[slot];
    if (c.state == ConnState::readingHead) {
      if (c.read.isEmpty()) break;
      idle.remove(table, slot);
      // A head must be complete within the time-out of its first bytes.
      if (c.headStartedMs == 0) c.headStartedMs = at_monotonic_ms();
      bool h2Only = config.http2Only || c.flags.contains(ConnFlags::alpnH2);
      if (c.requestCount == 0 && (h2Only || config.http2Enabled)) {
        PrefaceVerdict verdict = sniffPreface(c.read.readableSpan(), h2Only);
        if (verdict == PrefaceVerdict::awaitMore) break;
        if (verdict == PrefaceVerdict::http2) {
          beginHTTP2(*this, slot);
          break;
        }
        if (verdict == PrefaceVerdict::reject) {
          refuseHTTP2(slot);
          break;
        }
      }
      if (!parseHeadIfReady(slot)) break;
      continue;
    }
    if (c.state == ConnState::readingBody) {
      if (app.bodyStreams) {
        c.state = ConnState::dispatching;
        continue;
      }
      if (c.bodyRemaining < 0) {
        bool finished = decodeChunked(slot);
        // A refused body was answered: nothing more to store.
        if (!table.isCurrent(slot, generation) || (!finished && table[slot].state != ConnState::readingBody)) break;
        if (!stageBody(slot, finished) || !finished) break;
        continue;
      }
      if (!stageBody(slot, c.bodyRemaining == 0) || c.bodyRemaining > 0) break;
      c.state = ConnState::dispatching;
      continue;
    }
    if (c.state == ConnState::dispatching) {
      dispatch(slot);
      if (!table.isCurrent(slot, generation) || table[slot].state == ConnState::dispatching) break;
      continue;
    }
    break;
  }
  inputSlot_ = outer;
  // A head or body that can never be completed once the peer stopped
  // sending: nothing left to wait for.
  if (table.isCurrent(slot, generation)) {
    Connection& c = table[slot];
    if ((c.state == ConnState::readingHead || c.state == ConnState::readingBody) &&
        c.flags.contains(ConnFlags::peerClosed) && c.write.isEmpty()) {
      closeConnection(slot);
    } else {
      restIdle(slot);
    }
  }
}

bool Worker::parseHeadIfReady(int32_t slot) {
  Connection& c = table[slot];
  const uint8_t* bytes = c.read.readPointer();
  int64_t count = c.read.readableBytes();
  // Each read only searches its own bytes for the end of the head, so a head
  // that trickles in costs linear time, not a parse per read. It is parsed
  // on the first look (refusing garbage at once), when its end is there, and
  // when it reached the size limit (for the right error).
  bool firstLook = c.headScanned == 0;
  bool atLimit = count >= config.maxHeadSize;
  if (!firstLook && !atLimit && findHeadEnd(bytes, count, c.headScanned - headEndOverlap) < 0) {
    c.headScanned = count;
    return false;
  }
  c.headScanned = count;
  c.headParse = ++headerParses;
  HTTPParseResult result =
      HTTPParser::parse(bytes, count, config.maxHeadSize, config.maxHeaders, headers, c.head);
  if (result.isIncomplete()) {
    if (atLimit) failRequest(slot, httpStatus(HTTPParser::oversizeError(bytes, count, config.maxHeadSize)));
    return false;
  }
  if (result.isFailure()) {
    failRequest(slot, httpStatus(result.error));
    return false;
  }
  return beginRequest(slot, c.read.readerOffset());
}

bool Worker::beginRequest(int32_t slot, int64_t origin) {
  Connection& c = table[slot];
  uint32_t generation = c.generation;
  c.headOrigin = origin;
  c.headInStore = false;
  c.headStartedMs = 0;
  c.headScanned = 0;
  c.requestCount += 1;
  stampRequestStart(c);
  c.flags.remove(ConnFlags::perRequest);
  c.body.clear();
  c.chunked.reset(config.maxHeadSize);
  c.responseRemaining = -1;

  bool http10 = c.head.httpMinor == 0;
  bool keep = c.head.isKeepAlive() &&
              (config.maxRequestsPerConnection == 0 || c.requestCount < config.maxRequestsPerConnection) &&
              !draining;
  // HTTP/1.0 knows no chunked coding: such a body is accepted, but where it
  // ends is not something to build the next request on.
  if (http10 && c.head.isChunked()) keep = false;
  c.flags.set(ConnFlags::keepAlive, keep);
  if (hasNoResponseBody(c.head.method)) c.flags.insert(ConnFlags::suppressBody);

  if (c.head.flags.contains(HTTPRequestFlag::hasContentLength) && c.head.contentLength > config.maxBodySize) {
    failRequest(slot, 413);
    return false;
  }
  int64_t headLength = c.head.headEnd;
  if (c.head.isChunked()) {
    // The body is decoded from the same buffer the head lives in.
    c.headStore.clear();
    c.headStore.write(c.read.readPointer(), headLength);
    c.headInStore = true;
  }
  c.read.consume(headLength);

  // HTTP/1.0 has no interim responses; its Expect header is ignored.
  if (!http10 && c.head.flags.contains(HTTPRequestFlag::expectContinue)) {
    takeWriteBlock(c);
    c.write.write(CannedResponse::continueInterim);
    if (!flush(slot) || !table.isCurrent(slot, generation)) return false;
  }

  if (c.head.isChunked()) {
    c.bodyRemaining = -1;
    c.state = ConnState::readingBody;
  } else if (c.head.contentLength <= 0) {
    c.bodyRemaining = 0;
    c.state = ConnState::dispatching;
  } else {
    int64_t length = c.head.contentLength;
    int64_t buffered = c.read.readableBytes() < length ? c.read.readableBytes() : length;
    // A body bound for the spool file only ever holds one staging run here,
    // and a streamed one no more than the read-ahead it is allowed.
    int64_t reservation = app.bodyStreams ? config.bodyHighWaterMark : length > spoolThreshold ? spoolStageSize : length;
    if (reservation > length) reservation = length;
    c.body.reserve(reservation < maxBodyReservation ? reservation : maxBodyReservation);
    c.body.write(c.read.readPointer(), buffered);
    c.read.consume(buffered);
    c.bodyRemaining = length - buffered;
    c.state = c.bodyRemaining == 0 ? ConnState::dispatching : ConnState::readingBody;
  }
  return true;
}

bool Worker::decodeChunked(int32_t slot) {
  Connection& c = table[slot];
  if (c.read.isEmpty()) return false;
  int64_t limit = config.maxBodySize;
  int64_t consumed = 0;
  ChunkedDecoder::Outcome outcome =
      c.chunked.decode(c.read.readPointer(), c.read.readableBytes(), consumed, [&](const uint8_t* p, int64_t n) {
        if (c.chunked.decodedBytes() + n > limit) return false;
        c.body.write(p, n);
        return true;
      });
  switch (outcome.kind) {
    case ChunkedDecoder::Outcome::Kind::refused:
      failRequest(slot, 413);
      return false;
    case ChunkedDecoder::Outcome::Kind::failure:
      failRequest(slot, httpStatus(outcome.error));
      return false;
    case ChunkedDecoder::Outcome::Kind::needMore:
      c.read.consume(consumed);
      return false;
    case ChunkedDecoder::Outcome::Kind::finished:
      c.read.consume(consumed);
      c.bodyRemaining = 0;
      c.state = ConnState::dispatching;
      return true;
  }
  return false;
}

bool Worker::advanceChunkedBody(int32_t slot) {
  Connection& c = table[slot];
  if (c.read.isEmpty()) {
    if (c.flags.contains(ConnFlags::peerClosed)) closeConnection(slot);
    return false;
  }
  ConnState before = c.state;
  bool finished = decodeChunked(slot);
  if (finished) return true;
  Connection& after = table[slot];
  // A body the peer can no longer complete.
  if (after.state == before && after.isLive() && after.read.isEmpty() && after.flags.contains(ConnFlags::peerClosed))
    closeConnection(slot);
  return false;
}

void Worker::refuseHTTP2(int32_t slot) {
  Connection& c = table[slot];
  c.flags.remove(ConnFlags::keepAlive);
  c.write.clear();
  c.write.write(http2ProtocolGoaway, sizeof http2ProtocolGoaway);
  c.state = ConnState::writing;
  flush(slot);
}

void Worker::dispatch(int32_t slot) {
  Connection& c = table[slot];
  takeWriteBlock(c);
  if (app.dispatch) {
    app.dispatch(*this, slot);
  } else {
    failRequest(slot, 500);
  }
}

const HTTPHeaderRef* Worker::requestHeaders(int32_t slot) {
  Connection& c = table[slot];
  if (c.headParse == headerParses) return headers;
  c.headParse = ++headerParses;
  HTTPRequestHead again;
  HTTPParser::parse(c.headBase(), c.head.headEnd, c.head.headEnd, config.maxHeaders, headers, again);
  return headers;
}

}  // namespace at
