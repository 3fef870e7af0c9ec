// The response side of a stream: header blocks, DATA within both windows,
// the end of the stream, canned error answers and the end of an exchange.
#include "http/hpack_encoder.h"
#include "http/response_writer.h"
#include "server/http2/h2_internal.h"

namespace at {
namespace {

// Clamps a window that has gone below zero to 0, so the minimum taken in flushStream yields a zero
// chunk and stops instead of producing a negative length.
int64_t positive(int64_t v) { return v > 0 ? v : 0; }

// Hands the stream's budget unit back: it ended on the server's terms.
void creditResetBudget(H2Connection& h2) {
  // The budget never climbs above resetBudgetCap, so many streams that end normally cannot pile up
  // credit beyond the cap.
  if (h2.resetBudget < h2.resetBudgetCap) h2.resetBudget++;
}

}  // namespace

// Splits an encoded header block into one HEADERS frame followed by as many CONTINUATION frames as
// peerMaxFrameSize needs, and appends them to the parent's output without flushing. For example, a
// 40000-byte block with a 16384-byte piece gives (40000 + 16383) / 16384 = 3 frames: HEADERS
// 16384, CONTINUATION 16384, and CONTINUATION 7232 carrying END_HEADERS.
void writeHeaderBlock(Worker& worker, int32_t slot, ByteSpan block, bool endStream) {
  Connection& s = worker.table[slot];
  Connection& p = worker.table[s.parentSlot];
  H2Connection& h2 = *p.h2;
  // A piece of at least 1 keeps the frame-count division below from dividing by zero.
  int64_t piece = h2.peerMaxFrameSize > 1 ? h2.peerMaxFrameSize : 1;
  // An empty block still needs a single HEADERS frame carrying END_HEADERS, hence one frame when
  // count is 0.
  int64_t frames = block.count == 0 ? 1 : (block.count + piece - 1) / piece;
  // Reserving the room for every payload byte and frame header once means the buffer does not grow
  // inside the loop.
  p.write.reserve(block.count + frames * H2FrameHeader::size);
  int64_t offset = 0;
  for (int64_t i = 0; i < frames; i++) {
    int64_t n = block.count - offset < piece ? block.count - offset : piece;
    uint8_t flags = 0;
    // END_HEADERS goes only on the last frame. END_STREAM goes only on the first frame, because it
    // is the only HEADERS frame.
    if (i == frames - 1) flags |= H2Flags::endHeaders;
    if (i == 0 && endStream) flags |= H2Flags::endStream;
    H2FrameType type = i == 0 ? H2FrameType::headers : H2FrameType::continuation;
    H2FrameHeader(uint32_t(n), type, flags, s.streamID).write(p.write);
    p.write.write(block.base + offset, n);
    offset += n;
  }
  // Headers that end the stream finish it on the server's side, so the stream's reset-budget unit
  // is handed back here, just as in flushStream.
  if (endStream) {
    s.flags.insert(ConnFlags::endStreamSent);
    creditResetBudget(h2);
  }
}

// Moves the stream's queued body into DATA frames on the parent. Each frame is bounded by
// peerMaxFrameSize, the stream window, the connection window and the parent's high-water mark.
// Once the response is complete and drained, the end of the stream follows. Returns false when the
// stream slot was closed or reused, or the parent died, along the way; returns true when the
// stream is still open and usable.
bool flushStream(Worker& worker, int32_t slot) {
  Connection& s = worker.table[slot];
  // Generations are taken before any call that can close and reuse a slot, so the later isCurrent
  // and h2Alive checks notice when the slot no longer belongs to this stream.
  uint32_t generation = s.generation;
  int32_t parent = s.parentSlot;
  H2Connection* h2 = h2ParentOf(worker, slot);
  if (!h2) {
    worker.closeConnection(slot);
    return false;
  }
  uint32_t parentGeneration = worker.table[parent].generation;
  // For WSGI the staged head must become a header block before any DATA frame. While that head is
  // still incomplete, the function returns true having sent nothing.
  if (worker.appProtocol == AppProtocol::wsgi && !s.flags.contains(ConnFlags::responseStarted)) {
    if (!startMultiplexedWSGI(worker, slot)) return false;
    if (!worker.table.isCurrent(slot, generation)) return false;
    if (!worker.table[slot].flags.contains(ConnFlags::responseStarted)) return true;
  }
  Connection& p = worker.table[parent];
  int64_t highWater = worker.config.writeHighWaterMark;
  // Example: frame size 16384, 5000 bytes queued, stream window 3000, connection window 65535. The
  // first round sends a 3000-byte chunk and leaves the stream window at 0; the next round computes
  // chunk 0 and breaks.
  while (!s.write.isEmpty() && p.write.readableBytes() <= highWater) {
    int64_t chunk = h2->peerMaxFrameSize;
    if (s.write.readableBytes() < chunk) chunk = s.write.readableBytes();
    if (positive(s.sendWindow) < chunk) chunk = positive(s.sendWindow);
    if (positive(h2->sendWindow) < chunk) chunk = positive(h2->sendWindow);
    if (chunk == 0) break;  // waits for WINDOW_UPDATE or SETTINGS
    p.write.reserve(H2FrameHeader::size + chunk);
    H2FrameHeader(uint32_t(chunk), H2FrameType::data, 0, s.streamID).write(p.write);
    p.write.write(s.write.readPointer(), chunk);
    s.write.consume(chunk);
    s.sendWindow -= chunk;
    h2->sendWindow -= chunk;
    s.lastActivity = at_monotonic_ms();
  }
  // Recording that a stream was held back only by the high-water mark lets h2ParentDrained pump
  // all streams again once the parent's output drains.
  if (!s.write.isEmpty() && p.write.readableBytes() > highWater) h2->streamsBlocked = true;
  if (s.flags.contains(ConnFlags::responseComplete) && s.write.isEmpty() &&
      !s.flags.contains(ConnFlags::endStreamSent)) {
    s.flags.insert(ConnFlags::endStreamSent);
    creditResetBudget(*h2);
    // When a declared length was not fully sent, responseRemaining stays above 0, and RST_STREAM
    // INTERNAL_ERROR takes the place of the empty END_STREAM DATA frame. Suppressed bodies skip
    // this check.
    if (!s.flags.contains(ConnFlags::suppressBody) && s.responseRemaining > 0) {
      // The application sent less than it declared.
      h2WriteReset(worker, parent, s.streamID, H2Error::internalError);
    } else {
      H2FrameHeader(0, H2FrameType::data, H2Flags::endStream, s.streamID).write(p.write);
    }
  }
  // Flushing the parent can close either this stream or the parent, so both are checked before
  // going on.
  if (!h2FlushParent(worker, parent) || !worker.table.isCurrent(slot, generation)) return false;
  if (!h2Alive(worker, parent, parentGeneration)) return false;
  // resumeWriterIfDrained may call into the application, which can release the slot; the next line
  // checks for that.
  worker.resumeWriterIfDrained(slot);
  if (!worker.table.isCurrent(slot, generation)) return false;
  Connection& now = worker.table[slot];
  // When everything has been sent and no task is still running, the exchange ends here. The slot
  // is closed, so false is returned.
  if (now.flags.contains(ConnFlags::endStreamSent) && now.write.isEmpty() && now.state == ConnState::writing &&
      now.task == nullptr) {
    h2FinishResponse(worker, slot);
    return false;
  }
  return true;
}

// Flushes every stream that has output or still owes an end. A nested call made while a pump is
// running only sets pumpAgain, so the running loop makes another pass instead of re-entering.
// There are at most 64 passes, and no new pass starts once the parent is above the high-water
// mark.
void pumpAllStreams(Worker& worker, int32_t parent) {
  Connection& p = worker.table[parent];
  H2Connection* h2 = p.h2;
  if (!h2) return;
  if (h2->pumping) {
    h2->pumpAgain = true;
    return;
  }
  uint32_t generation = p.generation;
  h2->pumping = true;
  int passes = 0;
  do {
    h2->pumpAgain = false;
    h2->streamsBlocked = false;
    // Walks from the end and rechecks the count on each step, because flushStream can erase
    // streams while the loop runs.
    for (int64_t i = h2->streams.count() - 1; i >= 0; i--) {
      if (i >= h2->streams.count()) continue;
      int32_t stream = h2->streams.at(i).slot;
      Connection& s = worker.table[stream];
      // Only streams with something to send, or an end still owed.
      bool owesEnd = s.flags.contains(ConnFlags::responseComplete) && !s.flags.contains(ConnFlags::endStreamSent);
      if (s.write.isEmpty() && !owesEnd) continue;
      flushStream(worker, stream);
      // Once the parent is gone its H2Connection may have been deleted by h2ParentClosing, so
      // nothing on h2, not even pumping, is touched after this.
      if (!h2Alive(worker, parent, generation)) return;
    }
  } while (h2->pumpAgain && ++passes < 64 &&
           worker.table[parent].write.readableBytes() <= worker.config.writeHighWaterMark);
  h2->pumping = false;
}

void h2ParentDrained(Worker& worker, int32_t parent) {
  H2Connection* h2 = worker.table[parent].h2;
  // Pumps only when some stream was held back by the high-water mark during an earlier flush.
  if (!h2 || !h2->streamsBlocked) return;
  pumpAllStreams(worker, parent);
}

// Answers with a canned status and the headers content-length 0, date and server, in a single
// HEADERS frame that ends the stream. Once a response has started, its headers can no longer be
// replaced, so the stream is reset with INTERNAL_ERROR instead.
void h2FailRequest(Worker& worker, int32_t slot, int status) {
  H2Connection* h2 = h2ParentOf(worker, slot);
  if (!h2) {
    worker.closeConnection(slot);
    return;
  }
  Connection& s = worker.table[slot];
  if (s.flags.contains(ConnFlags::responseStarted)) {
    s.flags.insert(ConnFlags::endStreamSent);
    H2Error code = H2Error::internalError;
    h2CloseStream(worker, slot, &code);
    return;
  }
  worker.dates.refresh();
  // Output queued by the application is dropped, so only the canned answer reaches the peer.
  s.write.clear();
  // The connection's scratch buffer is shared by every header block built on it, so it is cleared
  // before each use.
  ByteBuffer& block = h2->scratch;
  block.clear();
  HPACKEncoder::encodeStatus(status, block);
  static constexpr std::string_view zero = "0";
  auto field = [&](std::string_view name, const uint8_t* value, int64_t count) {
    HPACKEncoder::encode(reinterpret_cast<const uint8_t*>(name.data()), int64_t(name.size()), value, count, block);
  };
  field("content-length", reinterpret_cast<const uint8_t*>(zero.data()), 1);
  field("date", worker.dates.bytes(), DateCache::count);
  field("server", reinterpret_cast<const uint8_t*>(HTTPResponseWriter::serverName.data()),
        int64_t(HTTPResponseWriter::serverName.size()));
  writeHeaderBlock(worker, slot, ByteSpan(block.readPointer(), block.readableBytes()), true);
  worker.logAccess(slot, status);
  s.flags.insert(ConnFlags::responseStarted);
  s.flags.insert(ConnFlags::responseComplete);
  // suppressBody keeps the declared-length check in flushStream and h2FinishResponse from ever
  // resetting this already-ended stream.
  s.flags.insert(ConnFlags::suppressBody);
  s.state = ConnState::writing;
  uint32_t generation = s.generation;
  h2FlushParent(worker, s.parentSlot);
  // h2FlushParent can release the stream slot, so only a slot that is still current is finished.
  if (worker.table.isCurrent(slot, generation)) h2FinishResponse(worker, slot);
}

// Ends an exchange whose response has been written. If END_STREAM is still owed, it flushes first.
// Otherwise it closes the stream, or, when the request body is still arriving, either resets the
// stream or keeps the slot in the closing state to drain the rest.
void h2FinishResponse(Worker& worker, int32_t slot) {
  H2Connection* h2 = h2ParentOf(worker, slot);
  if (!h2) {
    worker.closeConnection(slot);
    return;
  }
  Connection& s = worker.table[slot];
  if (!s.flags.contains(ConnFlags::endStreamSent)) {
    // Output still queued: the flush that sends it ends the exchange.
    flushStream(worker, slot);
    return;
  }
  if (s.flags.contains(ConnFlags::responseComplete) && !s.flags.contains(ConnFlags::suppressBody) &&
      s.responseRemaining > 0) {
    h2CloseStream(worker, slot, nullptr);  // its reset went out with the end
    return;
  }
  // A bodyRemaining of 0 means the whole request body has arrived, so nothing more will come from
  // the peer on this stream.
  if (s.bodyRemaining == 0) {
    h2CloseStream(worker, slot, nullptr);
    return;
  }
  // The response is over while the request body still arrives. A small rest
  // is read and dropped so the client can finish sending; a large one is
  // stopped.
  bool hasLength = s.head.flags.contains(HTTPRequestFlag::hasContentLength);
  // Example: content-length 1000000 with 200000 received and bodyHighWaterMark 65536 gives owed =
  // 800000, which is over the mark, so RST_STREAM NO_ERROR stops the upload. Without a
  // content-length, owed is 0 and the rest is always drained.
  int64_t owed = hasLength ? s.head.contentLength - s.bodyReceived : 0;
  if (hasLength && owed > worker.config.bodyHighWaterMark) {
    H2Error code = H2Error::noError;
    h2CloseStream(worker, slot, &code);
    return;
  }
  // In the closing state, h2Sweep releases the slot once it has been idle longer than
  // requestHeadTimeoutMs.
  s.state = ConnState::closing;
  s.lastActivity = at_monotonic_ms();
  // The count of discarded bytes still goes to h2BodyConsumed below, as if the application had
  // read them.
  int64_t unread = s.body.readableBytes();
  s.body.clear();
  // The writerDrained callback may release the slot, hence the isLive check before the bytes are
  // handed on.
  if (s.drainWaiter && worker.app.writerDrained) worker.app.writerDrained(worker, slot);
  if (worker.table[slot].isLive()) h2BodyConsumed(worker, slot, unread);
}

}  // namespace at
