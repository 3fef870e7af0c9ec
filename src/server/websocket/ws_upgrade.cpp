// The WebSocket handshake: recognising an upgrade, the accept key, the
// offered subprotocols, and refusals.
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/bytes.h"
#include "http/response_writer.h"
#include "platform/at_sys.h"
#include "python/py_ref.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"

namespace at {
namespace {

constexpr std::string_view acceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Key bytes that go into the accept value, at most.
constexpr int64_t maxKeyBytes = 200;

bool isSpace(uint8_t b) { return b == ' ' || b == '\t'; }

}  // namespace

// Releases each message left in the ring, walking from queueHead with wrap-around, then zeroes the
// counters so destroy can run again (reset, then the destructor) without releasing anything twice.
void WebSocketState::destroy() {
  for (int64_t i = 0; i < queueCount; i++) at_xdecref(queue[(queueHead + i) % queueCapacity].message);
  std::free(queue);
  queue = nullptr;
  queueCapacity = queueHead = queueCount = queuedBytes = 0;
}

// A full ring doubles, starting at 8 slots, and its messages are copied in age order so the oldest
// lands at index 0. For example, capacity 8 with head 5 and count 8 copies positions 5, 6, 7, 0
// through 4 into 0 through 7 of a 16-slot ring.
void WebSocketState::push(PyObject* message, int64_t weight) {
  if (queueCount == queueCapacity) {
    int64_t grown = queueCapacity == 0 ? 8 : queueCapacity * 2;
    auto* ring = static_cast<Queued*>(checkedMalloc(grown * int64_t(sizeof(Queued)), "the websocket queue"));
    for (int64_t i = 0; i < queueCount; i++) ring[i] = queue[(queueHead + i) % queueCapacity];
    std::free(queue);
    queue = ring;
    queueCapacity = grown;
    queueHead = 0;
  }
  queue[(queueHead + queueCount) % queueCapacity] = Queued{message, weight};
  queueCount++;
  queuedBytes += weight;
}

// Besides emptying the queue, returns every flag to a new session's values. closeCode starts as
// abnormal, so a session that ends without a close frame reports that.
void WebSocketState::reset() {
  destroy();
  accepted = closeSent = closeReceived = connectDelivered = disconnectDelivered = false;
  messageOpcode = WSOpcode::text;
  assembling = false;
  validator.init();
  pingSentAt = 0;
  closeCode = WSCloseCode::abnormal;
  hasAcceptKey = false;
}

// Takes from queueHead and advances it with wrap-around. queuedBytes is clamped so it never goes
// below zero.
PyObject* WebSocketState::pop() {
  if (queueCount == 0) return nullptr;
  Queued oldest = queue[queueHead];
  queueHead = (queueHead + 1) % queueCapacity;
  queueCount--;
  queuedBytes -= oldest.weight;
  if (queuedBytes < 0) queuedBytes = 0;
  return oldest.message;
}

// Every header is scanned. Upgrade and Connection match if any header of that name lists the
// token, but for version and key the last header wins, so a later empty key or a later version
// other than 13 refuses the upgrade.
std::optional<ByteSpan> websocketKey(const HTTPRequestHead& head, const uint8_t* base, const HTTPHeaderRef* headers) {
  if (head.method != HTTPMethod::get || head.httpMinor != 1 || head.httpMajor != 1 ||
      !head.flags.contains(HTTPRequestFlag::upgrade))
    return std::nullopt;
  bool upgrade = false, connection = false, version = false;
  std::optional<ByteSpan> key;
  for (int64_t i = 0; i < head.headerCount; i++) {
    ByteSpan name = headers[i].name.span(base), value = headers[i].value.span(base);
    if (equalsLowercased(name, "upgrade")) {
      upgrade = upgrade || containsTokenLowercased(value, "websocket");
    } else if (equalsLowercased(name, "connection")) {
      connection = connection || containsTokenLowercased(value, "upgrade");
    } else if (equalsLowercased(name, "sec-websocket-version")) {
      version = parseDecimal(value) == 13;
    } else if (equalsLowercased(name, "sec-websocket-key")) {
      key = value.count > 0 ? std::optional<ByteSpan>(value) : std::nullopt;
    }
  }
  if (!upgrade || !connection || !version || !key) return std::nullopt;
  return key;
}

// Each Sec-WebSocket-Protocol header is split at commas and each piece is trimmed of spaces and
// tabs; empty pieces are skipped. For example " chat , ,v2" gives ["chat", "v2"]. Header order and
// duplicates are kept.
PyObject* websocketSubprotocols(const HTTPRequestHead& head, const uint8_t* base, const HTTPHeaderRef* headers) {
  PyRef list = PyRef::stealing(at_list_new(0));
  if (!list) return nullptr;
  for (int64_t i = 0; i < head.headerCount; i++) {
    if (!equalsLowercased(headers[i].name.span(base), "sec-websocket-protocol")) continue;
    ByteSpan value = headers[i].value.span(base);
    int64_t start = 0;
    // Position value.count acts as a final comma, so the last piece is emitted.
    for (int64_t at = 0; at <= value.count; at++) {
      if (at < value.count && value.base[at] != ',') continue;
      int64_t a = start, b = at;
      while (a < b && isSpace(value.base[a])) a++;
      while (b > a && isSpace(value.base[b - 1])) b--;
      if (b > a) {
        PyRef piece = PyRef::stealing(at_str_utf8(value.base + a, b - a));
        if (!piece || at_list_append(list.borrowed(), piece.borrowed()) != 0) return nullptr;
      }
      start = at + 1;
    }
  }
  return list.take();
}

// The state record is created once per slot and reset for each session. Keys longer than
// maxKeyBytes are cut before hashing, so they fit the fixed buffer with 36 bytes of room for the
// appended GUID. Only the 28 base64 characters of the 20-byte digest are kept.
void beginWebSocket(Worker& worker, int32_t slot, ByteSpan key) {
  Connection& c = worker.table[slot];
  if (!c.ws) c.ws = new WebSocketState();
  WebSocketState& ws = *c.ws;
  ws.reset();
  // RFC 6455 section 4.2.2: base64(SHA-1(key + GUID)).
  uint8_t input[maxKeyBytes + 36];
  int64_t n = key.count < maxKeyBytes ? key.count : maxKeyBytes;
  std::memcpy(input, key.base, size_t(n));
  std::memcpy(input + n, acceptGUID.data(), acceptGUID.size());
  uint8_t digest[20];
  at_sha1(input, size_t(n) + acceptGUID.size(), digest);
  char encoded[32];
  at_base64(digest, sizeof digest, encoded);
  std::memcpy(ws.acceptKey, encoded, sizeof ws.acceptKey);
  ws.hasAcceptKey = true;
  c.flags.insert(ConnFlags::websocketMode);
  c.flags.remove(ConnFlags::keepAlive);
}

// Once a response started or the session was accepted, no HTTP answer can follow, so the
// connection just closes. Otherwise pending output is discarded and replaced by the canned error,
// marked complete and in state writing. With keep-alive off, flush then closes the connection once
// the error is sent.
void rejectWebSocket(Worker& worker, int32_t slot, int status) {
  Connection& c = worker.table[slot];
  bool accepted = c.ws && c.ws->accepted;
  if (c.flags.contains(ConnFlags::responseStarted) || accepted) {
    worker.closeConnection(slot);
    return;
  }
  c.flags.remove(ConnFlags::keepAlive);
  worker.dates.refresh();
  c.write.clear();
  HTTPResponseWriter::writeError(c.write, status, true, worker.dates);
  worker.logAccess(slot, status);
  c.flags.insert(ConnFlags::responseStarted);
  c.flags.insert(ConnFlags::responseComplete);
  c.state = ConnState::writing;
  worker.flush(slot);
}

}  // namespace at
