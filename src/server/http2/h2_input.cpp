// Entering HTTP/2 and the frame loop: the connection-level frames are
// handled here; HEADERS and DATA have files of their own.
#include "core/log.h"
#include "server/http2/h2_internal.h"

namespace at {
namespace {

// Each entry is a 16-bit identifier followed by a 32-bit value.
constexpr int64_t settingsEntrySize = 6;

void handleSettings(Worker& worker, int32_t slot, const H2FrameHeader& h, const uint8_t* payload) {
  H2Connection& h2 = h2Of(worker, slot);
  if (h.streamID != 0) return h2ConnectionError(worker, slot, H2Error::protocolError);
  // An ACK only confirms the server's own SETTINGS and must be empty.
  if (h.flags.contains(H2Flags::ack)) {
    if (h.length != 0) h2ConnectionError(worker, slot, H2Error::frameSizeError);
    return;
  }
  // For example, length 18 holds three entries, while length 20 is a frame size error.
  if (h.length % settingsEntrySize != 0) return h2ConnectionError(worker, slot, H2Error::frameSizeError);
  bool windowChanged = false;
  for (uint32_t at = 0; at < h.length; at += settingsEntrySize) {
    uint16_t id = uint16_t(payload[at] << 8 | payload[at + 1]);
    uint32_t value = HTTP2::readUInt32(payload + at + 2);
    std::optional<H2Setting> setting = h2Setting(id);
    // Unknown identifiers are skipped.
    if (!setting) continue;
    switch (*setting) {
      case H2Setting::headerTableSize:
      case H2Setting::maxConcurrentStreams:
        break;  // the encoder keeps no table; the server never pushes
      case H2Setting::enablePush:
        if (value > 1) return h2ConnectionError(worker, slot, H2Error::protocolError);
        break;
      case H2Setting::initialWindowSize: {
        if (value > H2FrameHeader::maxWindowSize) return h2ConnectionError(worker, slot, H2Error::flowControlError);
        // Each value moves the open streams' windows in turn, so a frame
        // that sets it twice ends where its last value says.
        int64_t delta = int64_t(value) - h2.peerInitialWindowSize;
        // Example: moving from 65535 to 131070 gives a delta of 65535, so a stream with 1000 bytes
        // of window left now has 66535. A smaller value gives a negative delta and can push
        // windows below zero.
        h2.peerInitialWindowSize = value;
        for (int64_t i = 0; i < h2.streams.count(); i++) {
          Connection& s = worker.table[h2.streams.at(i).slot];
          s.sendWindow += delta;
          // The limit is checked per stream as each is moved; the first overflow ends the
          // connection.
          if (s.sendWindow > H2FrameHeader::maxWindowSize)
            return h2ConnectionError(worker, slot, H2Error::flowControlError);
        }
        windowChanged = true;
        break;
      }
      case H2Setting::maxFrameSize:
        if (value < 16384 || value > 16777215) return h2ConnectionError(worker, slot, H2Error::protocolError);
        h2.peerMaxFrameSize = value;
        break;
      case H2Setting::maxHeaderListSize:
        h2.peerMaxHeaderListSize = value;
        break;
      case H2Setting::enableConnectProtocol:
        if (value > 1) return h2ConnectionError(worker, slot, H2Error::protocolError);
        break;
    }
  }
  h2.settingsReceived = true;
  // The ACK is written only after every entry of the frame has been applied.
  HTTP2::writeSettingsAck(worker.table[slot].write);
  uint32_t generation = worker.table[slot].generation;
  // The flush may close the parent. Streams blocked on their send window may go on once windows
  // grew.
  if (!h2FlushParent(worker, slot) || !h2Alive(worker, slot, generation)) return;
  if (windowChanged) pumpAllStreams(worker, slot);
}

void handleWindowUpdate(Worker& worker, int32_t slot, const H2FrameHeader& h, const uint8_t* payload) {
  H2Connection& h2 = h2Of(worker, slot);
  if (h.length != 4) return h2ConnectionError(worker, slot, H2Error::frameSizeError);
  // The top bit is reserved and masked off.
  int64_t increment = HTTP2::readUInt32(payload) & 0x7fffffffu;
  if (h.streamID == 0) {
    // A zero increment is a connection error here, but only a stream error on a stream.
    if (increment == 0) return h2ConnectionError(worker, slot, H2Error::protocolError);
    h2.sendWindow += increment;
    if (h2.sendWindow > H2FrameHeader::maxWindowSize)
      return h2ConnectionError(worker, slot, H2Error::flowControlError);
    // More connection window can unblock any stream, so every one is pumped.
    pumpAllStreams(worker, slot);
    return;
  }
  int32_t stream = h2.streams.find(h.streamID);
  if (stream < 0) {
    // Updates for closed streams are ignored. An identifier above lastPeerStream was never opened,
    // which is fatal.
    if (h.streamID > h2.lastPeerStream) h2ConnectionError(worker, slot, H2Error::protocolError);
    return;
  }
  if (increment == 0) return h2StreamError(worker, slot, h.streamID, H2Error::protocolError);
  Connection& s = worker.table[stream];
  s.sendWindow += increment;
  if (s.sendWindow > H2FrameHeader::maxWindowSize)
    return h2StreamError(worker, slot, h.streamID, H2Error::flowControlError);
  // Only this stream's window grew, so only it is framed.
  flushStream(worker, stream);
}

void handleRstStream(Worker& worker, int32_t slot, const H2FrameHeader& h) {
  H2Connection& h2 = h2Of(worker, slot);
  if (h.streamID == 0) return h2ConnectionError(worker, slot, H2Error::protocolError);
  if (h.length != 4) return h2ConnectionError(worker, slot, H2Error::frameSizeError);
  int32_t stream = h2.streams.find(h.streamID);
  if (stream < 0) {
    if (h.streamID > h2.lastPeerStream) h2ConnectionError(worker, slot, H2Error::protocolError);
    return;
  }
  Connection& s = worker.table[stream];
  // The peer gave up on the stream, so it is marked before closing.
  s.flags.insert(ConnFlags::disconnected);
  if (!s.flags.contains(ConnFlags::endStreamSent)) {
    // Only cancelling a stream whose response had not ended spends budget. Running out ends the
    // whole connection.
    if (--h2.resetBudget <= 0) {
      Log::warn("h2 peer cancelled far more streams than it completed");
      return h2ConnectionError(worker, slot, H2Error::enhanceYourCalm);
    }
  }
  h2CloseStream(worker, stream, nullptr);
}

void handlePing(Worker& worker, int32_t slot, const H2FrameHeader& h, const uint8_t* payload) {
  if (h.streamID != 0) return h2ConnectionError(worker, slot, H2Error::protocolError);
  if (h.length != 8) return h2ConnectionError(worker, slot, H2Error::frameSizeError);
  // An ACK is the peer's answer to a ping and needs no reply.
  if (h.flags.contains(H2Flags::ack)) return;
  // Echoes the same 8 payload bytes with ACK set.
  HTTP2::writePing(payload, true, worker.table[slot].write);
  h2FlushParent(worker, slot);
}

// PRIORITY is only validated; nothing is stored.
void handlePriority(Worker& worker, int32_t slot, const H2FrameHeader& h, const uint8_t* payload) {
  if (h.streamID == 0) return h2ConnectionError(worker, slot, H2Error::protocolError);
  // A wrong length is a stream error here, unlike the connection-level checks elsewhere.
  if (h.length != 5) return h2StreamError(worker, slot, h.streamID, H2Error::frameSizeError);
  if ((HTTP2::readUInt32(payload) & 0x7fffffffu) == h.streamID)
    return h2StreamError(worker, slot, h.streamID, H2Error::protocolError);
}

// One complete frame; the parent may be closed when it returns.
void handleFrame(Worker& worker, int32_t slot, const H2FrameHeader& h, const uint8_t* payload) {
  H2Connection& h2 = h2Of(worker, slot);
  // While a header block is open, only CONTINUATION on the same stream may arrive.
  if (h2.expectingContinuation) {
    if (h.type != uint8_t(H2FrameType::continuation) || h.streamID != h2.headerStream)
      return h2ConnectionError(worker, slot, H2Error::protocolError);
    // Bounds the encoded block before decoding: with a header list limit of 16384, a block growing
    // past 32768 bytes ends the connection.
    if (h2.headerBlock.readableBytes() + h.length > 2 * h2.maxHeaderListSize)
      return h2ConnectionError(worker, slot, H2Error::enhanceYourCalm);
    h2.headerBlock.write(payload, h.length);
    if (h.flags.contains(H2Flags::endHeaders)) {
      h2.expectingContinuation = false;
      h2CompleteHeaderBlock(worker, slot);
    }
    return;
  }
  std::optional<H2FrameType> type = h2FrameType(h.type);
  if (!type) return;  // extension frames are skipped
  switch (*type) {
    case H2FrameType::data:
      return h2HandleData(worker, slot, h, payload);
    case H2FrameType::headers:
      return h2HandleHeaders(worker, slot, h, payload);
    case H2FrameType::rstStream:
      return handleRstStream(worker, slot, h);
    case H2FrameType::settings:
      return handleSettings(worker, slot, h, payload);
    case H2FrameType::windowUpdate:
      return handleWindowUpdate(worker, slot, h, payload);
    case H2FrameType::priority:
      return handlePriority(worker, slot, h, payload);
    case H2FrameType::pushPromise:
      // Clients may not push.
      return h2ConnectionError(worker, slot, H2Error::protocolError);
    case H2FrameType::ping:
      return handlePing(worker, slot, h, payload);
    case H2FrameType::goaway:
      if (h.streamID != 0) return h2ConnectionError(worker, slot, H2Error::protocolError);
      // GOAWAY carries at least a last stream identifier and an error code. Setting peerGoneAway
      // makes h2CompleteHeaderBlock refuse new streams.
      if (h.length < 8) return h2ConnectionError(worker, slot, H2Error::frameSizeError);
      h2.peerGoneAway = true;
      return;
    case H2FrameType::continuation:
      // CONTINUATION is accepted only through the open-block check above.
      return h2ConnectionError(worker, slot, H2Error::protocolError);
  }
}

}  // namespace

void beginHTTP2(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  uint32_t generation = c.generation;
  // Callers guarantee the whole preface is buffered.
  c.read.consume(int64_t(HTTP2::preface.size()));
  c.h2 = new H2Connection(worker.config);
  c.state = ConnState::http2;
  c.flags.remove(ConnFlags::keepAlive);
  c.headStartedMs = 0;
  c.headScanned = 0;
  H2Connection& h2 = *c.h2;
  ByteBuffer& out = c.write;
  // Room for two frame headers, the 30-byte SETTINGS payload and the 4-byte WINDOW_UPDATE payload,
  // written in one reserve.
  out.reserve(H2FrameHeader::size * 2 + 30 + 4);
  // 30 bytes are the five entries below, 6 bytes each.
  H2FrameHeader(30, H2FrameType::settings, 0, 0).write(out);
  HTTP2::writeSettingsEntry(H2Setting::maxConcurrentStreams, uint32_t(h2.maxConcurrentStreams), out);
  HTTP2::writeSettingsEntry(H2Setting::initialWindowSize, uint32_t(h2.initialWindowSize), out);
  HTTP2::writeSettingsEntry(H2Setting::maxFrameSize, uint32_t(h2.maxFrameSize), out);
  HTTP2::writeSettingsEntry(H2Setting::maxHeaderListSize, uint32_t(h2.maxHeaderListSize), out);
  HTTP2::writeSettingsEntry(H2Setting::enablePush, 0, out);
  // SETTINGS does not change the connection window, so only WINDOW_UPDATE can raise it. An own
  // window of 1048576 over the protocol default of 65535 sends an increment of 983041.
  if (h2.initialWindowSize > H2FrameHeader::defaultInitialWindowSize)
    HTTP2::writeWindowUpdate(0, uint32_t(h2.initialWindowSize - H2FrameHeader::defaultInitialWindowSize), out);
  // The flush may close the slot; frames that arrived with the preface are processed only if it is
  // still alive.
  if (!worker.flush(slot) || !h2Alive(worker, slot, generation)) return;
  pumpHTTP2(worker, slot);
}

void pumpHTTP2(Worker& worker, int32_t slot) {
  uint32_t generation = worker.table[slot].generation;
  // Everything the frames below produce leaves in one write at the end.
  worker.table[slot].h2->flushDeferred = true;
  while (h2Alive(worker, slot, generation)) {
    Connection& c = worker.table[slot];
    // Waits for the whole fixed-size frame header.
    if (c.read.readableBytes() < H2FrameHeader::size) break;
    H2FrameHeader h = H2FrameHeader::parse(c.read.readPointer());
    // The length is checked before waiting for the payload, so an oversized frame is refused
    // without buffering it.
    if (int64_t(h.length) > c.h2->maxFrameSize) return h2ConnectionError(worker, slot, H2Error::frameSizeError);
    int64_t total = H2FrameHeader::size + int64_t(h.length);
    if (c.read.readableBytes() < total) break;
    handleFrame(worker, slot, h, c.read.readPointer() + H2FrameHeader::size);
    // The payload points into the read buffer, so bytes are consumed only after handling, and only
    // if the parent still exists.
    if (!h2Alive(worker, slot, generation)) return;
    worker.table[slot].read.consume(total);
  }
  if (!h2Alive(worker, slot, generation)) return;
  Connection& c = worker.table[slot];
  c.h2->flushDeferred = false;
  // The peer half-closed, nothing is left to parse and no stream is open: nothing more can happen
  // on this connection.
  if (c.flags.contains(ConnFlags::peerClosed) && c.read.isEmpty() && c.h2->streams.count() == 0) {
    worker.closeConnection(slot);
    return;
  }
  worker.flush(slot);
}

void readHTTP2(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  // Room for a whole frame of the largest size this side accepts.
  int64_t limit = c.h2->maxFrameSize + H2FrameHeader::size + worker.config.readBufferSize;
  // If the fill fails, nothing is processed.
  if (!worker.fill(slot, FillTarget::read, limit)) return;
  pumpHTTP2(worker, slot);
}

}  // namespace at
