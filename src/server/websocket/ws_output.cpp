// What the application drives (accept, send, close, receive, its task's end)
// and what the worker drives (drained output, pings, draining).
#include <cstring>

#include "core/log.h"
#include "http/http_chars.h"
#include "http/response_writer.h"
#include "python/interned.h"
#include "python/py_error.h"
#include "python/py_ref.h"
#include "server/asgi/asgi_headers.h"
#include "server/asgi/asgi_internal.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// Forwards to asgiRaise, so a caller can set the Python exception and return that result in one
// statement.
bool raise(PyObject* type, const char* text) { return asgiRaise(type, text); }

// The bytes of a str (as UTF-8) or a bytes-like object; `owner` keeps them
// alive until released. Nothing (no exception) for anything else.
struct Payload {
  const uint8_t* base = nullptr;  // first byte
  int64_t count = 0;              // bytes
  PyObject* owner = nullptr;      // released with at_release_bytes
  bool text = false;              // it came from a str
};

// A str is read through its UTF-8 view and leaves `owner` null. Only the bytes-like path fills
// `owner`. On any failure the Python error is cleared, so each caller raises its own message
// instead.
std::optional<Payload> payloadOf(PyObject* o) {
  Payload p;
  if (at_is_str(o)) {
    const char* utf8 = at_str_utf8_data(o, &p.count);
    if (!utf8) {
      at_err_clear();
      return std::nullopt;
    }
    p.base = reinterpret_cast<const uint8_t*>(utf8);
    p.text = true;
    return p;
  }
  if (!at_is_bytes_like(o) || at_as_bytes(o, &p.base, &p.count, &p.owner) != 0) {
    at_err_clear();
    return std::nullopt;
  }
  return p;
}

// A missing key and an explicit None both read as absent, so a message with code None takes the
// default like one with no code at all.
PyObject* field(PyObject* message, PyKey key) {
  PyObject* v = at_dict_get(message, Interned::get(key));
  return v && !at_is(v, at_none()) ? v : nullptr;
}

// An empty payload is no token. Every byte must pass isTokenChar, so a space or comma anywhere
// refuses the subprotocol.
bool isToken(const Payload& p) {
  if (p.count == 0) return false;
  for (int64_t i = 0; i < p.count; i++) {
    if (!isTokenChar(p.base[i])) return false;
  }
  return true;
}

// Closes a session whose close went out once its output drained and its task ended.
void closeIfDone(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  // All four conditions are needed: closing before the write buffer empties would drop the queued
  // close frame, and closing while the application's task still exists would end the slot under
  // it.
  if (c.ws && c.ws->closeSent && c.write.isEmpty() && c.task == nullptr) worker.closeConnection(slot);
}

// At most one close frame goes out per session: closeSent is set before writing, so a later caller
// returns at once. Keep-alive is removed because the connection cannot return to HTTP after a
// close.
void sendCloseFrame(Worker& worker, int32_t slot, uint16_t code, const uint8_t* reason, int64_t reasonLength) {
  Connection& c = worker.table[slot];
  if (c.ws->closeSent) return;
  c.ws->closeSent = true;
  WebSocketCodec::writeClose(c.write, code, reason, reasonLength);
  c.flags.remove(ConnFlags::keepAlive);
  // Read before flush because flush may close the connection and the slot may then hold another
  // one; closeIfDone runs only when flush kept the connection and the slot still holds this
  // session.
  uint32_t generation = c.generation;
  if (worker.flush(slot) && worker.table.isCurrent(slot, generation)) closeIfDone(worker, slot);
}

// Builds the 101 head in the write buffer and flushes it. `before` records the readable length at
// entry, so a refusal (bad subprotocol, bad header) rolls back only the partial head with
// keepReadable and leaves earlier output in place.
bool acceptWebSocket(Worker& worker, int32_t slot, PyObject* message) {
  Connection& c = worker.table[slot];
  WebSocketState& ws = *c.ws;
  if (!ws.hasAcceptKey) return raise(at_exc_runtime(), "websocket handshake state was lost");
  ByteBuffer& out = c.write;
  int64_t before = out.readableBytes();
  out.reserve(256);
  out.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ");
  // acceptKey holds 28 characters with no terminator, so its size, not a string length, bounds the
  // write.
  out.write(ws.acceptKey, sizeof ws.acceptKey);
  out.writeCRLF();
  if (PyObject* sub = field(message, PyKey::subprotocol)) {
    std::optional<Payload> p = payloadOf(sub);
    if (p) {
      // Written into the head: it must be a token, like every header name
      // and value is checked.
      bool ok = isToken(*p);
      if (ok) {
        out.write("Sec-WebSocket-Protocol: ");
        out.write(p->base, p->count);
        out.writeCRLF();
      }
      at_release_bytes(p->owner);
      if (!ok) {
        out.keepReadable(before);
        return raise(at_exc_value(), "websocket subprotocol is not a token");
      }
    }
  }
  if (PyObject* headers = field(message, PyKey::headers)) {
    bool ok = asgiEachHeader(headers, [&](ByteSpan name, ByteSpan value) {
      // The handshake's own headers are the server's.
      if (!HTTPResponseWriter::classify(name).isEmpty()) return true;
      if (!HTTPResponseWriter::writeHeader(out, name, value))
        return raise(at_exc_value(), "header contains a control character");
      return true;
    });
    if (!ok) {
      out.keepReadable(before);
      return false;
    }
  }
  worker.dates.refresh();
  HTTPResponseWriter::writeDate(out, worker.dates);
  out.write("Server: ambertail\r\n\r\n");
  worker.logAccess(slot, 101);
  // The session state changes only once the whole head is written. From here websocket.send is
  // allowed, and pingSentAt 0 means no ping is outstanding, so the keep-alive clock counts from
  // the lastActivity set below.
  ws.accepted = true;
  ws.pingSentAt = 0;
  c.state = ConnState::websocket;
  c.flags.insert(ConnFlags::responseStarted);
  c.lastActivity = at_monotonic_ms();
  uint32_t generation = c.generation;
  // A flush that closed the connection, or a slot reused meanwhile, still returns true: the accept
  // itself succeeded and there is nothing left to pump.
  if (!worker.flush(slot) || !worker.table.isCurrent(slot, generation)) return true;
  // Frames the client sent right after its request.
  pumpWebSocket(worker, slot);
  return true;
}

// Text wins when both keys are present, and bytes is looked up only without text. A text field
// must really be a str, while the bytes field accepts a str too and sends its UTF-8 as a binary
// frame.
bool sendPayload(Worker& worker, int32_t slot, PyObject* message) {
  Connection& c = worker.table[slot];
  PyObject* text = field(message, PyKey::text);
  PyObject* bytes = text ? nullptr : field(message, PyKey::bytesKey);
  if (!text && !bytes) return raise(at_exc_value(), "websocket.send needs bytes or text");
  std::optional<Payload> p = payloadOf(text ? text : bytes);
  if (!p || (text && !p->text)) {
    if (p) at_release_bytes(p->owner);
    return raise(at_exc_value(), "websocket.send payload is not bytes or str");
  }
  // Each send becomes one final frame; output is never fragmented.
  WebSocketCodec::writeFrame(c.write, text ? WSOpcode::text : WSOpcode::binary, true, p->base, p->count);
  at_release_bytes(p->owner);
  // Messages sent during one turn of the application's loop leave in one write.
  if (worker.app.scheduleFlush) {
    worker.app.scheduleFlush(worker, slot);
  } else {
    worker.flush(slot);
  }
  return true;
}

// A close before accept refuses the handshake with 403 instead of sending a close frame. Otherwise
// the code defaults to 1000, and a non-integer or negative code also leaves 1000 once the Python
// error is cleared.
bool closeFromApplication(Worker& worker, int32_t slot, PyObject* message) {
  Connection& c = worker.table[slot];
  if (!c.ws->accepted) {
    rejectWebSocket(worker, slot, 403);
    return true;
  }
  int64_t code = 1000;
  if (PyObject* given = field(message, PyKey::code)) {
    int64_t v = at_int_as_long(given);
    if (v == -1 && at_err_check()) at_err_clear();
    if (v >= 0) code = v;
  }
  // Codes that stand for no close frame, or that no peer may be sent, go out as a normal close.
  bool kept = (code >= 1000 && code <= 1014) || (code >= 3000 && code <= 4999);
  if (!kept || code == 1005 || code == 1006 || code == 1015) code = 1000;
  std::optional<Payload> reason;
  // A reason that is neither str nor bytes-like is dropped, and the close frame goes out without
  // one.
  if (PyObject* r = field(message, PyKey::reason)) reason = payloadOf(r);
  sendCloseFrame(worker, slot, uint16_t(code), reason ? reason->base : nullptr, reason ? reason->count : 0);
  if (reason) at_release_bytes(reason->owner);
  return true;
}

}  // namespace

// Before accept the code is always abnormal, whatever closeCode holds; after accept it is
// closeCode as the session recorded it. Returns null, with the Python error set, when building the
// dict fails.
PyObject* websocketDisconnectMessage(const WebSocketState& ws) {
  PyRef message = PyRef::stealing(at_dict_new_presized(2));
  PyRef code = PyRef::stealing(at_int(ws.accepted ? ws.closeCode : WSCloseCode::abnormal));
  if (!message || !code ||
      at_dict_set(message.borrowed(), Interned::get(PyKey::type), Interned::get(PyKey::vWebsocketDisconnect)) != 0 ||
      at_dict_set(message.borrowed(), Interned::get(PyKey::code), code.borrowed()) != 0)
    return nullptr;
  return message.take();
}

// Accept is allowed only once. Send is allowed only after accept, and is dropped without error
// once a close frame went out. Close is allowed in any state. Any other type raises.
bool websocketSend(Worker& worker, int32_t slot, PyObject* type, PyObject* message) {
  Connection& c = worker.table[slot];
  WebSocketState& ws = *c.ws;
  if (asgiTypeIs(type, PyKey::vWebsocketAccept, "websocket.accept")) {
    if (ws.accepted) return raise(at_exc_runtime(), "websocket.accept sent twice");
    return acceptWebSocket(worker, slot, message);
  }
  if (asgiTypeIs(type, PyKey::vWebsocketSend, "websocket.send")) {
    if (!ws.accepted) return raise(at_exc_runtime(), "websocket.send before websocket.accept");
    if (ws.closeSent) return true;
    return sendPayload(worker, slot, message);
  }
  if (asgiTypeIs(type, PyKey::vWebsocketClose, "websocket.close")) return closeFromApplication(worker, slot, message);
  return raise(at_exc_value(), "unsupported websocket message type");
}

// Delivery order: the connect message exactly once, then queued messages in arrival order, then a
// single disconnect once the queue is empty and the session has ended. Null after the disconnect,
// or while nothing is ready.
PyObject* nextWebSocketMessage(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  WebSocketState& ws = *c.ws;
  if (!ws.connectDelivered) {
    ws.connectDelivered = true;
    PyRef message = PyRef::stealing(at_dict_new_presized(1));
    if (!message ||
        at_dict_set(message.borrowed(), Interned::get(PyKey::type), Interned::get(PyKey::vWebsocketConnect)) != 0)
      return nullptr;
    return message.take();
  }
  if (ws.disconnectDelivered) return nullptr;
  if (PyObject* message = ws.pop()) {
    // Room was made: frames waiting in the read buffer may go on.
    uint32_t generation = c.generation;
    pumpWebSocket(worker, slot);
    if (worker.table.isCurrent(slot, generation)) worker.updateWebSocketInterest(slot);
    return message;
  }
  bool peerGone = c.flags.contains(ConnFlags::peerClosed);
  // Before accept only the peer's departure ends the session; after accept a received close does
  // too. Queued messages always come first because pop is tried before this.
  if ((ws.accepted && (ws.closeReceived || peerGone)) || (!ws.accepted && peerGone)) {
    ws.disconnectDelivered = true;
    return websocketDisconnectMessage(ws);
  }
  return nullptr;
}

// An accepted session without a close frame gets one now: internalError after an exception, normal
// otherwise. An unaccepted session whose response never started is refused with 500 after an
// exception or 403 otherwise. A started response without accept moves to writing and closes at
// once only when nothing is left to write.
void websocketTaskFinished(Worker& worker, int32_t slot, bool raised) {
  Connection& c = worker.table[slot];
  WebSocketState& ws = *c.ws;
  if (ws.accepted) {
    if (!ws.closeSent) {
      sendCloseFrame(worker, slot, raised ? WSCloseCode::internalError : WSCloseCode::normal, nullptr, 0);
      return;
    }
    closeIfDone(worker, slot);
    return;
  }
  if (!c.flags.contains(ConnFlags::responseStarted)) {
    rejectWebSocket(worker, slot, raised ? 500 : 403);
    return;
  }
  if (c.state != ConnState::writing) c.state = ConnState::writing;
  if (c.write.isEmpty()) worker.closeConnection(slot);
}

// When the close frame was still queued, its drain is the condition closeIfDone was waiting for.
void websocketDrained(Worker& worker, int32_t slot) { closeIfDone(worker, slot); }

// With no ping outstanding, a ping goes out once the connection has been quiet for
// websocketPingIntervalMs. With one outstanding, more than websocketPingTimeoutMs ends the session
// as abnormal. For example, with interval 30000 and timeout 10000 and quiet since 0, the ping goes
// out at 30000 and the session ends at the first sweep after 40000 unless pingSentAt went back to
// 0. An interval of 0 turns this off.
void websocketSweep(Worker& worker, int32_t slot, uint64_t now) {
  Connection& c = worker.table[slot];
  WebSocketState& ws = *c.ws;
  const ServerConfig& config = worker.config;
  if (ws.closeSent || config.websocketPingIntervalMs == 0) return;
  if (!websocketReadAllowed(worker, ws) && !ws.closeReceived) {
    // Reading is paused for a slow application: the client's pong waits
    // unread, so its time-out starts again once reading resumes.
    if (ws.pingSentAt != 0) ws.pingSentAt = now;
    return;
  }
  if (ws.pingSentAt == 0) {
    if (now - c.lastActivity >= config.websocketPingIntervalMs) {
      ws.pingSentAt = now;
      WebSocketCodec::writeFrame(c.write, WSOpcode::ping, true, nullptr, 0);
      worker.flush(slot);
    }
    return;
  }
  if (now - ws.pingSentAt > config.websocketPingTimeoutMs) {
    ws.closeCode = WSCloseCode::abnormal;
    // peerClosed lets receive() hand over the abnormal disconnect. bodyProgress runs before the
    // close, and the close is skipped if that hook already closed or reused the slot.
    c.flags.insert(ConnFlags::peerClosed);
    uint32_t generation = c.generation;
    if (worker.app.bodyProgress) worker.app.bodyProgress(worker, slot);
    if (worker.table.isCurrent(slot, generation)) worker.closeConnection(slot);
  }
}

void websocketGoingAway(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  // Only an accepted session still without a close frame gets goingAway; the others end by their
  // own path.
  if (!c.ws || !c.ws->accepted || c.ws->closeSent) return;
  sendCloseFrame(worker, slot, WSCloseCode::goingAway, nullptr, 0);
}

}  // namespace at
