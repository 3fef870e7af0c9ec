#pragma once
// A WebSocket session on an HTTP/1.1 connection slot: the upgrade, the
// application's accept, frames in (assembled into bounded queued messages)
// and out, pings, and every way a session ends. The slot holds all of it:
// its `ws` record, its read buffer (raw frames), its body buffer (the message
// being assembled) and its write buffer.
#include <cstdint>
#include <optional>

#include "core/byte_span.h"
#include "http/request_head.h"
#include "http/utf8_validator.h"
#include "http/websocket_frame.h"
#include "platform/at_py.h"

namespace at {

class Worker;

struct WebSocketState {
  // Weight of a queued message beyond its payload.
  static constexpr int64_t messageOverhead = 64;

  bool accepted = false;             // the application accepted and the 101 went out
  bool closeSent = false;            // a close frame has been written
  bool closeReceived = false;        // the peer's close frame arrived, or the session failed
  bool connectDelivered = false;     // "websocket.connect" was handed to the application
  bool disconnectDelivered = false;  // "websocket.disconnect" was handed to the application
  WSOpcode messageOpcode = WSOpcode::text;  // opcode of the message being assembled
  bool assembling = false;           // a fragmented message is open
  UTF8Validator validator;           // UTF-8 check of the text message being assembled
  struct Queued {
    PyObject* message;  // the receive message (owned reference)
    int64_t weight;     // its payload length plus messageOverhead
  };
  Queued* queue = nullptr;           // received messages not yet taken, a ring
  int64_t queueCapacity = 0;         // slots of the ring
  int64_t queueHead = 0;             // ring position of the oldest message
  int64_t queueCount = 0;            // messages in the ring
  int64_t queuedBytes = 0;           // weight of the queue: payload + messageOverhead per message
  uint64_t pingSentAt = 0;           // monotonic ms the outstanding keep-alive ping went out; 0 for none
  uint16_t closeCode = WSCloseCode::abnormal;  // code reported in "websocket.disconnect"
  bool hasAcceptKey = false;         // acceptKey holds the handshake's answer
  char acceptKey[28] = {};           // the Sec-WebSocket-Accept value

  WebSocketState() = default;
  WebSocketState(const WebSocketState&) = delete;
  WebSocketState& operator=(const WebSocketState&) = delete;
  ~WebSocketState() { destroy(); }
  // Drops the queued messages and frees the ring.
  void destroy();
  // Back to a fresh session's state.
  void reset();

  // Appends a message (the reference is taken).
  void push(PyObject* message, int64_t weight);
  // Removes and returns the oldest message (the reference goes to the
  // caller), or null.
  PyObject* pop();
};

// ---- the handshake
// The Sec-WebSocket-Key of an upgrade request (GET, HTTP/1.1, Upgrade
// listing websocket, Connection listing upgrade, version 13), or nothing.
std::optional<ByteSpan> websocketKey(const HTTPRequestHead& head, const uint8_t* base, const HTTPHeaderRef* headers);
// The offered subprotocols as a new list of str, or null with an exception.
PyObject* websocketSubprotocols(const HTTPRequestHead& head, const uint8_t* base, const HTTPHeaderRef* headers);
// Prepares the slot for a session whose application is about to start:
// state reset, accept key computed, keep-alive off, reading stopped.
void beginWebSocket(Worker& worker, int32_t slot, ByteSpan key);
// A refused handshake: the canned answer with `status`, or a close when a
// response already started or the session was accepted.
void rejectWebSocket(Worker& worker, int32_t slot, int status);

// ---- driven by the application (false with a Python exception)
bool websocketSend(Worker& worker, int32_t slot, PyObject* type, PyObject* message);
// The next message for receive(), a new reference, or null when none is ready
// (an exception is pending only on failure).
PyObject* nextWebSocketMessage(Worker& worker, int32_t slot);
// The application's task ended (`raised`: with an exception).
void websocketTaskFinished(Worker& worker, int32_t slot, bool raised);

// ---- driven by the worker
// Parses buffered frames while the queue has room.
void pumpWebSocket(Worker& worker, int32_t slot);
// The session may read now: accepted, not closed and the queue has room.
bool websocketReadAllowed(const Worker& worker, const WebSocketState& ws);
// The write buffer drained: a session that has ended closes.
void websocketDrained(Worker& worker, int32_t slot);
// Once a second: keep-alive pings and their time-out.
void websocketSweep(Worker& worker, int32_t slot, uint64_t now);
// Draining: close 1001.
void websocketGoingAway(Worker& worker, int32_t slot);
// The session failed: close with `code` and tell the application.
void failWebSocket(Worker& worker, int32_t slot, uint16_t code);
// The disconnect message with the session's close code (a new reference).
PyObject* websocketDisconnectMessage(const WebSocketState& ws);

}  // namespace at
