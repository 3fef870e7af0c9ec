// Frames from the client: data frames assembled into queued messages under
// the size and UTF-8 rules, control frames answered, failures closed with
// their codes.
#include "core/log.h"
#include "python/interned.h"
#include "python/py_error.h"
#include "python/py_ref.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// The count limit always applies, but the byte limit only once something is queued, so an empty
// queue still takes one message larger than maxWebsocketQueueBytes.
bool queueHasRoom(const Worker& worker, const WebSocketState& ws) {
  if (ws.queueCount >= worker.config.maxWebsocketQueue) return false;
  return ws.queueCount == 0 || ws.queuedBytes < worker.config.maxWebsocketQueueBytes;
}

// A "websocket.receive" message for the assembled payload, or null.
PyObject* receiveMessage(bool text, const uint8_t* bytes, int64_t count) {
  // An empty payload reuses the interned empty string or bytes; text payloads were already
  // validated as UTF-8 while the message was assembled.
  PyRef payload = count == 0 ? PyRef::retaining(text ? Interned::emptyString : Interned::emptyBytes)
                             : PyRef::stealing(text ? at_str_utf8(bytes, count) : at_bytes(bytes, count));
  PyRef message = PyRef::stealing(at_dict_new_presized(3));
  // Null here leaves the failure to the caller, which logs the pending error.
  if (!payload || !message) return nullptr;
  // Exactly one of "text" and "bytes" carries the payload; the other is None.
  if (at_dict_set(message.borrowed(), Interned::get(PyKey::type), Interned::get(PyKey::vWebsocketReceive)) != 0 ||
      at_dict_set(message.borrowed(), Interned::get(PyKey::text), text ? payload.borrowed() : at_none()) != 0 ||
      at_dict_set(message.borrowed(), Interned::get(PyKey::bytesKey), text ? at_none() : payload.borrowed()) != 0)
    return nullptr;
  return message.take();
}

// Hands input on to a receive() that waits for it.
void tellApplication(Worker& worker, int32_t slot) {
  if (worker.app.bodyProgress) worker.app.bodyProgress(worker, slot);
}

void handleControlFrame(Worker& worker, int32_t slot, const WSFrameHeader& h, uint8_t* payload) {
  Connection& c = worker.table[slot];
  WebSocketState& ws = *c.ws;
  // Control frames are unmasked in place in the read buffer.
  WebSocketCodec::unmask(payload, payload, h.payloadLength, h.mask, 0);
  switch (h.opcode) {
    case WSOpcode::close: {
      // One byte cannot hold the two-byte status code.
      if (h.payloadLength == 1) return failWebSocket(worker, slot, WSCloseCode::protocolError);
      uint16_t code = WSCloseCode::noStatus;
      if (h.payloadLength >= 2) {
        // The code is big-endian: bytes 0x03 0xE8 give 1000.
        code = uint16_t(payload[0] << 8 | payload[1]);
        if (!WebSocketCodec::isSendableCloseCode(code)) return failWebSocket(worker, slot, WSCloseCode::protocolError);
        UTF8Validator reason;
        if (!reason.feed(payload + 2, h.payloadLength - 2) || !reason.isComplete())
          return failWebSocket(worker, slot, WSCloseCode::invalidPayload);
      }
      ws.closeReceived = true;
      ws.closeCode = code;
      // The close is echoed only once; a close without a status is answered with normal, since
      // noStatus is not sent on the wire.
      if (!ws.closeSent) {
        ws.closeSent = true;
        WebSocketCodec::writeClose(c.write, code == WSCloseCode::noStatus ? WSCloseCode::normal : code, nullptr, 0);
        // The flush and websocketDrained can end the connection and reuse the slot, so the
        // generation is checked after each.
        uint32_t generation = c.generation;
        if (!worker.flush(slot) || !worker.table.isCurrent(slot, generation)) return;
        websocketDrained(worker, slot);
        if (!worker.table.isCurrent(slot, generation)) return;
      }
      // Wakes a waiting receive() so it sees the close.
      tellApplication(worker, slot);
      return;
    }
    case WSOpcode::ping:
      // After our close nothing more is sent, so pings go unanswered.
      if (ws.closeSent) return;
      WebSocketCodec::writeFrame(c.write, WSOpcode::pong, true, payload, h.payloadLength);
      worker.flush(slot);
      return;
    case WSOpcode::pong:
      ws.pingSentAt = 0;
      return;
    default:
      return;
  }
}

// A data frame whose bytes are all buffered; false when the session failed.
bool decodeDataFrame(Worker& worker, int32_t slot, const WSFrameHeader& h, uint8_t* payload) {
  Connection& c = worker.table[slot];
  WebSocketState& ws = *c.ws;
  // A continuation is valid only while a message is being assembled, and a new text or binary
  // frame only when none is.
  bool continuation = h.opcode == WSOpcode::continuation;
  if (continuation != ws.assembling) {
    failWebSocket(worker, slot, WSCloseCode::protocolError);
    return false;
  }
  if (!continuation) {
    ws.assembling = true;
    ws.messageOpcode = h.opcode;
    ws.validator.init();
    c.body.clear();
  }
  // Checked before copying: with a limit of 1000, 900 bytes held and a 200-byte frame, the message
  // fails as too big.
  if (c.body.readableBytes() + h.payloadLength > worker.config.maxWebsocketMessageSize) {
    failWebSocket(worker, slot, WSCloseCode::messageTooBig);
    return false;
  }
  // Unmasked straight into the message being assembled.
  c.body.withWritableBytes(h.payloadLength, [&](uint8_t* out, int64_t) {
    WebSocketCodec::unmask(out, payload, h.payloadLength, h.mask, 0);
    return h.payloadLength;
  });
  bool text = ws.messageOpcode == WSOpcode::text;
  // Only this frame's bytes are fed, so a character split across frames is accepted here and
  // checked for completeness at the final frame.
  if (text && !ws.validator.feed(c.body.writePointer() - h.payloadLength, h.payloadLength)) {
    failWebSocket(worker, slot, WSCloseCode::invalidPayload);
    return false;
  }
  // The frame leaves the read buffer only after its bytes were copied; failures instead rely on
  // failWebSocket clearing it.
  c.read.consume(h.totalLength());
  if (!h.fin) return true;
  ws.assembling = false;
  if (text && !ws.validator.isComplete()) {
    failWebSocket(worker, slot, WSCloseCode::invalidPayload);
    return false;
  }
  int64_t length = c.body.readableBytes();
  PyObject* message = receiveMessage(text, c.body.readPointer(), length);
  if (message) {
    ws.push(message, length + WebSocketState::messageOverhead);
  } else {
    // The message is dropped but the session goes on.
    PyError::logPending("building a websocket message");
  }
  c.body.clear();
  return true;
}

}  // namespace

bool websocketReadAllowed(const Worker& worker, const WebSocketState& ws) {
  return ws.accepted && !ws.closeReceived && queueHasRoom(worker, ws);
}

void pumpWebSocket(Worker& worker, int32_t slot) {
  // The slot's generation detects a connection that was closed and replaced during the loop.
  uint32_t generation = worker.table[slot].generation;
  bool queued = false;
  for (;;) {
    if (!worker.table.isCurrent(slot, generation)) return;
    Connection& c = worker.table[slot];
    // Reading stops while the queue is full or a close was received, leaving further frames in the
    // read buffer.
    if (c.state != ConnState::websocket || !c.ws || !websocketReadAllowed(worker, *c.ws)) break;
    WSDecodeResult r = WebSocketCodec::parseHeader(c.read.readPointer(), c.read.readableBytes(),
                                                   worker.config.maxWebsocketMessageSize);
    if (r.kind == WSDecodeResult::Kind::needMore) break;
    if (r.kind == WSDecodeResult::Kind::failure) {
      failWebSocket(worker, slot, r.error == WSDecodeError::messageTooBig ? WSCloseCode::messageTooBig
                                                                            : WSCloseCode::protocolError);
      return;
    }
    const WSFrameHeader& h = r.header;
    // Every client frame must be masked.
    if (!h.masked) {
      failWebSocket(worker, slot, WSCloseCode::protocolError);
      return;
    }
    if (c.read.readableBytes() < h.totalLength()) break;
    uint8_t* payload = c.read.readPointer() + h.headerLength;
    if (isControl(h.opcode)) {
      handleControlFrame(worker, slot, h, payload);
      if (!worker.table.isCurrent(slot, generation)) return;
      Connection& after = worker.table[slot];
      // A failure or a close emptied or ended the input.
      if (after.state == ConnState::websocket && after.read.readableBytes() >= h.totalLength())
        after.read.consume(h.totalLength());
      continue;
    }
    int64_t before = c.ws->queueCount;
    if (!decodeDataFrame(worker, slot, h, payload)) return;
    // Records whether any message was queued, so the application is woken once after the loop.
    queued = queued || worker.table[slot].ws->queueCount > before;
  }
  if (!worker.table.isCurrent(slot, generation)) return;
  if (queued) tellApplication(worker, slot);
  if (worker.table.isCurrent(slot, generation)) worker.updateWebSocketInterest(slot);
}

void failWebSocket(Worker& worker, int32_t slot, uint16_t code) {
  Connection& c = worker.table[slot];
  WebSocketState& ws = *c.ws;
  uint32_t generation = c.generation;
  ws.closeCode = code;
  // A close frame goes out only on an accepted session that has not sent one.
  if (ws.accepted && !ws.closeSent) {
    ws.closeSent = true;
    WebSocketCodec::writeClose(c.write, code, nullptr, 0);
  }
  // Dropping the input and marking the close stop websocketReadAllowed from admitting more frames.
  c.read.clear();
  ws.closeReceived = true;
  c.flags.insert(ConnFlags::peerClosed);
  if (!worker.flush(slot) || !worker.table.isCurrent(slot, generation)) return;
  tellApplication(worker, slot);
  if (worker.table.isCurrent(slot, generation)) websocketDrained(worker, slot);
}

}  // namespace at
