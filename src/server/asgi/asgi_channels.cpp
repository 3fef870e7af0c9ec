// One HTTP request carried into an application task and back: the scope,
// the receive and send callables, body hand-over under back-pressure, and
// the task's end. Every callable names its connection by token and request
// serial, so one kept past its request is dead: it can never read from or
// write into another request on the same connection.
#include <string_view>

#include "asgi/asgi_message.h"
#include "core/log.h"
#include "python/interned.h"
#include "python/py_error.h"
#include "python/types/immediate.h"
#include "python/types/trampoline.h"
#include "server/asgi/asgi_internal.h"
#include "server/dispatch/request_facts.h"
#include "server/http2/h2_connection.h"
#include "server/websocket/ws_session.h"
#include "server/worker/worker.h"

namespace at {
namespace {

PyObject* immediate(PyObject* value) { return PyImmediate::make(value); }

// A new reference to a message dict, or null with an exception.
PyObject* disconnectMessage() { return ASGIMessage::httpDisconnect(); }

// The next message receive() may return now, or null (no exception) when
// nothing can be said yet.
PyObject* nextReceiveMessage(Connection& c, int64_t& delivered) {
  bool bodyDone = c.bodyRemaining == 0;
  if (c.flags.contains(ConnFlags::responseComplete) || c.flags.contains(ConnFlags::disconnected) ||
      (c.flags.contains(ConnFlags::peerClosed) && c.flags.contains(ConnFlags::bodyDelivered))) {
    c.flags.insert(ConnFlags::disconnectSent);
    return disconnectMessage();
  }
  if (!c.body.isEmpty()) {
    PyRef bytes = PyRef::stealing(at_bytes(c.body.readPointer(), c.body.readableBytes()));
    if (!bytes) return nullptr;
    delivered = c.body.readableBytes();
    c.body.clear();
    if (bodyDone) c.flags.insert(ConnFlags::bodyDelivered);
    return ASGIMessage::httpRequest(bytes.borrowed(), !bodyDone);
  }
  if (bodyDone && !c.flags.contains(ConnFlags::bodyDelivered)) {
    c.flags.insert(ConnFlags::bodyDelivered);
    return ASGIMessage::httpRequest(Interned::emptyBytes, false);
  }
  return nullptr;
}

void resolveFuture(PyObject* future, PyObject* value, const char* context) {
  ASGIGlue* glue = asgiGlue();
  PyRef r = glue ? PyRef::stealing(at_call2(glue->resolve.borrowed(), future, value)) : PyRef();
  if (!r) PyError::logPending(context);
}

// Cancels a task on the loop's next turn: a receive() or send() resolved just
// before still reaches it first, so it sees the disconnect, and whatever it
// awaits next is cancelled (its clean-up runs either way).
void cancelSoon(Worker& worker, PyObject* task) {
  ASGIContext* context = asgiContextOf(worker);
  PyRef cancel = PyRef::stealing(at_getattr(task, "cancel"));
  PyRef callSoon = context && context->loop ? PyRef::stealing(at_getattr(context->loop.borrowed(), "call_soon")) : PyRef();
  PyRef handle = cancel && callSoon ? PyRef::stealing(at_call1(callSoon.borrowed(), cancel.borrowed())) : PyRef();
  if (!handle) {
    PyError::discardPending();
    if (cancel) PyRef::stealing(at_call0(cancel.borrowed()));
    PyError::discardPending();
  }
}

// Drops a slot's reference and hands it to the caller.
PyRef takeField(PyObject*& field) {
  PyObject* o = field;
  field = nullptr;
  return PyRef::stealing(o);
}

// Logs a failure before the response started and answers 500.
void refuse(Worker& worker, int32_t slot, const char* context) {
  PyError::logPending(context);
  if (!worker.table.contains(slot) || !worker.table[slot].isLive()) return;
  Connection& c = worker.table[slot];
  // Nothing has run yet: the task (if any was made) is not the request's.
  PyRef task = takeField(c.task);
  takeField(c.sendCallable);
  takeField(c.receiveCallable);
  if (task) cancelSoon(worker, task.borrowed());
  worker.failRequest(slot, 500);
}

// The client as the application sees it: the peer, or what a trusted proxy
// says it forwarded for. A new reference, or null when unknown. Made per
// request rather than kept on the connection: a kept-alive connection that
// waits for its next request holds no more than its slot needs.
PyRef clientOf(Connection& c, const ForwardedInfo& forwarded) {
  if (forwarded.client) {
    PyRef text = PyRef::stealing(at_str_utf8(forwarded.client->base, forwarded.client->count));
    PyRef port = PyRef::stealing(at_int(0));
    if (text && port) return PyRef::stealing(at_tuple2(text.borrowed(), port.borrowed()));
    PyError::discardPending();
  }
  if (!c.remoteAddrObj || !c.remotePortObj) return PyRef();
  PyRef client = PyRef::stealing(at_tuple2(c.remoteAddrObj, c.remotePortObj));
  if (!client) PyError::discardPending();
  return client;
}

// Ends the exchange once the task has ended: keep-alive, close, or a 500.
void taskFinished(Worker& worker, int32_t slot, bool raised) {
  Connection& c = worker.table[slot];
  takeField(c.task);
  takeField(c.sendCallable);
  takeField(c.receiveCallable);
  takeField(c.pendingReceive);
  takeField(c.drainWaiter);
  if (c.ws && c.flags.contains(ConnFlags::websocketMode)) {
    websocketTaskFinished(worker, slot, raised);
    return;
  }
  if (c.flags.contains(ConnFlags::responseComplete)) {
    if (c.state == ConnState::writing && c.write.isEmpty()) worker.finishResponse(slot);
    // Otherwise the flush that drains the output finishes it.
    return;
  }
  if (c.flags.contains(ConnFlags::responseStarted)) {
    Log::warn("application finished without completing the response");
    worker.closeConnection(slot);
    return;
  }
  worker.failRequest(slot, 500);
}

}  // namespace

bool asgiTypeIs(PyObject* type, PyKey key, std::string_view text) {
  if (at_is(type, Interned::get(key))) return true;
  return asgiText(type) == text;
}

int32_t asgiLiveSlot(Worker* worker, int64_t token, int64_t serial) {
  if (!worker || token < 0) return -1;
  int32_t slot = worker->table.resolve(uint64_t(token));
  if (slot < 0 || int64_t(worker->table[slot].requestCount) != serial) return -1;
  return slot;
}

bool asgiStartTask(Worker& worker, int32_t slot, PyObject* scope, bool websocket) {
  ASGIContext* context = asgiContextOf(worker);
  Connection& c = worker.table[slot];
  int64_t token = int64_t(worker.table.tokenOf(slot));
  int64_t serial = int64_t(c.requestCount);
  PyRef receive =
      PyRef::stealing(PyTrampoline::makeTagged(websocket ? &asgiWebSocketReceive : &asgiReceive, token, serial));
  PyRef send = PyRef::stealing(PyTrampoline::makeTagged(&asgiSend, token, serial));
  if (!receive || !send) {
    refuse(worker, slot, "creating the ASGI channels");
    return false;
  }
  PyRef coroutine = PyRef::stealing(at_call3(context->app.borrowed(), scope, receive.borrowed(), send.borrowed()));
  if (!coroutine) {
    refuse(worker, slot, "calling the application");
    return false;
  }
  PyRef done = PyRef::stealing(PyTrampoline::makeTagged(&asgiTaskDone, token, serial));
  if (!done) {
    refuse(worker, slot, "creating the completion callback");
    return false;
  }
  // The task is made and watched straight from here: what the support
  // module's spawn() does, without a Python frame per request.
  PyRef task = PyRef::stealing(at_call1(context->createTask.borrowed(), coroutine.borrowed()));
  PyRef watched = task ? PyRef::stealing(at_call_method1(task.borrowed(), context->addDoneCallbackName.borrowed(),
                                                          done.borrowed()))
                       : PyRef();
  if (!watched) {
    if (task) cancelSoon(worker, task.borrowed());
    refuse(worker, slot, "scheduling the application task");
    return false;
  }
  Connection& live = worker.table[slot];
  live.task = task.take();
  live.receiveCallable = receive.take();
  live.sendCallable = send.take();
  return true;
}

void dispatchASGI(Worker& worker, int32_t slot) {
  ASGIContext* context = asgiContextOf(worker);
  ASGIGlue* glue = asgiGlue();
  if (!context || !context->scope || !glue) {
    worker.failRequest(slot, 500);
    return;
  }
  Connection& c = worker.table[slot];
  const uint8_t* base = c.headBase();
  const HTTPHeaderRef* headers = worker.requestHeaders(slot);
  if (isWebSocketUpgrade(c, base, headers)) {
    if (std::optional<ByteSpan> key = websocketKey(c.head, base, headers)) {
      if (!worker.config.websocketsEnabled) {
        worker.failRequest(slot, 501);
        return;
      }
      dispatchWebSocket(worker, slot, *key);
      return;
    }
  }
  ForwardedInfo forwarded = forwardedFor(worker, c, base, headers);
  PyRef client = clientOf(c, forwarded);
  PyObject* scheme = nullptr;
  if (forwarded.https) scheme = Interned::get(*forwarded.https ? PyKey::vHTTPS : PyKey::vHTTP);
  PyRef scope = PyRef::stealing(
      context->scope->build(base, c.head, headers, client.borrowed(), scheme, false, false, nullptr));
  if (!scope) return refuse(worker, slot, "building the ASGI scope");
  if (!asgiStartTask(worker, slot, scope.borrowed(), false)) return;
  Connection& live = worker.table[slot];
  // Chunked bytes that came with the head are decoded for the first receive().
  if (live.bodyRemaining < 0 && !live.read.isEmpty()) {
    uint32_t generation = live.generation;
    worker.advanceChunkedBody(slot);
    if (!worker.table.isCurrent(slot, generation)) return;
  }
  worker.updateBodyReadInterest(slot);
}

void dispatchWebSocket(Worker& worker, int32_t slot, ByteSpan key) {
  ASGIContext* context = asgiContextOf(worker);
  Connection& c = worker.table[slot];
  const uint8_t* base = c.headBase();
  const HTTPHeaderRef* headers = worker.requestHeaders(slot);
  beginWebSocket(worker, slot, key);
  ForwardedInfo forwarded = forwardedFor(worker, c, base, headers);
  PyRef client = clientOf(c, forwarded);
  bool secure = forwarded.https ? *forwarded.https : std::string_view(worker.config.scheme) == "https";
  PyObject* scheme = Interned::get(secure ? PyKey::vWSS : PyKey::vWS);
  PyRef subprotocols = PyRef::stealing(websocketSubprotocols(c.head, base, headers));
  if (!subprotocols) {
    PyError::logPending("reading the offered subprotocols");
    rejectWebSocket(worker, slot, 500);
    return;
  }
  PyRef scope = PyRef::stealing(context->scope->build(base, c.head, headers, client.borrowed(), scheme, true, false,
                                                      subprotocols.borrowed()));
  if (!scope) {
    PyError::logPending("building the websocket scope");
    rejectWebSocket(worker, slot, 500);
    return;
  }
  if (!asgiStartTask(worker, slot, scope.borrowed(), true)) return;
  // Nothing is read until the application accepts.
  worker.updateWebSocketInterest(slot);
}

PyObject* asgiWebSocketReceive(int64_t token, int64_t serial, PyObject* args, PyObject* kwargs) {
  Worker* worker = Worker::current();
  if (asgiLiveSlot(worker, token, serial) < 0) {
    // The connection is gone and so is its record: a lost connection.
    WebSocketState gone;
    PyRef message = PyRef::stealing(websocketDisconnectMessage(gone));
    return message ? immediate(message.borrowed()) : nullptr;
  }
  return asgiReceive(token, serial, args, kwargs);
}

PyObject* asgiReceive(int64_t token, int64_t serial, PyObject*, PyObject*) {
  Worker* worker = Worker::current();
  int32_t slot = asgiLiveSlot(worker, token, serial);
  if (slot < 0) {
    PyRef message = PyRef::stealing(disconnectMessage());
    return message ? immediate(message.borrowed()) : nullptr;
  }
  Connection& c = worker->table[slot];
  int64_t delivered = 0;
  PyRef message = PyRef::stealing(c.ws && c.flags.contains(ConnFlags::websocketMode)
                                      ? nextWebSocketMessage(*worker, slot)
                                      : nextReceiveMessage(c, delivered));
  if (message) {
    // A stream's peer may send as much again.
    h2BodyConsumed(*worker, slot, delivered);
    worker->updateBodyReadInterest(slot);
    return immediate(message.borrowed());
  }
  if (at_err_check()) return nullptr;
  if (!c.pendingReceive) {
    ASGIContext* context = asgiContextOf(*worker);
    c.pendingReceive = context ? at_call0(context->createFuture.borrowed()) : nullptr;
    if (!c.pendingReceive) {
      PyError::logPending("creating a receive future");
      return nullptr;
    }
  }
  at_incref(c.pendingReceive);
  return c.pendingReceive;
}

PyObject* asgiSend(int64_t token, int64_t serial, PyObject* args, PyObject*) {
  if (at_tuple_size(args) != 1) {
    at_err_set_str(at_exc_type(), "send() takes exactly one message");
    return nullptr;
  }
  PyObject* message = at_tuple_get(args, 0);
  if (!at_is_dict(message)) {
    at_err_set_str(at_exc_type(), "an ASGI message must be a dict");
    return nullptr;
  }
  Worker* worker = Worker::current();
  int32_t slot = asgiLiveSlot(worker, token, serial);
  if (slot < 0) return immediate(nullptr);
  PyObject* type = at_dict_get(message, Interned::get(PyKey::type));
  if (!type || !at_is_str(type)) {
    at_err_set_str(at_exc_value(), "an ASGI message needs a type");
    return nullptr;
  }
  bool ok;
  Connection& target = worker->table[slot];
  if (target.ws && target.flags.contains(ConnFlags::websocketMode)) {
    ok = websocketSend(*worker, slot, type, message);
  } else if (asgiTypeIs(type, PyKey::vHTTPResponseStart, "http.response.start")) {
    ok = asgiResponseStart(*worker, slot, message);
  } else if (asgiTypeIs(type, PyKey::vHTTPResponseBody, "http.response.body")) {
    ok = asgiResponseBody(*worker, slot, message);
  } else {
    at_err_set_str(at_exc_value(), "unsupported ASGI message type");
    return nullptr;
  }
  if (!ok) return nullptr;
  slot = asgiLiveSlot(worker, token, serial);
  if (slot < 0 || !worker->writerShouldPause(slot)) return immediate(nullptr);
  // Too much output is pending: the sender waits until it drains.
  Connection& c = worker->table[slot];
  if (!c.drainWaiter) {
    ASGIContext* context = asgiContextOf(*worker);
    c.drainWaiter = context ? at_call0(context->createFuture.borrowed()) : nullptr;
    if (!c.drainWaiter) {
      PyError::logPending("creating a drain future");
      return immediate(nullptr);
    }
    worker->updateBodyReadInterest(slot);
  }
  at_incref(c.drainWaiter);
  return c.drainWaiter;
}

namespace {

// Whether a finished task raised: asked of the task itself, and only then
// is the traceback formatted (by the support module).
bool taskRaised(Worker* worker, PyObject* task) {
  ASGIContext* context = worker ? asgiContextOf(*worker) : nullptr;
  if (!context) return false;
  PyRef cancelled = PyRef::stealing(at_call_method0(task, context->cancelledName.borrowed()));
  if (!cancelled || at_is(cancelled.borrowed(), at_true())) {
    PyError::discardPending();
    return false;
  }
  PyRef error = PyRef::stealing(at_call_method0(task, context->exceptionName.borrowed()));
  if (!error || at_is(error.borrowed(), at_none())) {
    PyError::discardPending();
    return false;
  }
  return true;
}

}  // namespace

PyObject* asgiTaskDone(int64_t token, int64_t serial, PyObject* args, PyObject*) {
  ASGIGlue* glue = asgiGlue();
  Worker* worker = Worker::current();
  bool raised = glue && at_tuple_size(args) >= 1 && taskRaised(worker, at_tuple_get(args, 0));
  if (raised) {
    PyRef error = PyRef::stealing(at_call1(glue->taskError.borrowed(), at_tuple_get(args, 0)));
    std::string_view text = asgiText(error.borrowed());
    PyError::discardPending();
    Log::error("application task failed");
    if (!text.empty()) Log::raw(text.data(), int64_t(text.size()));
  }
  int32_t slot = asgiLiveSlot(worker, token, serial);
  if (slot >= 0) taskFinished(*worker, slot, raised);
  return nullptr;
}

void asgiDeliverPendingReceive(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  if (!c.pendingReceive) return;
  int64_t delivered = 0;
  PyRef message = PyRef::stealing(c.ws && c.flags.contains(ConnFlags::websocketMode)
                                      ? nextWebSocketMessage(worker, slot)
                                      : nextReceiveMessage(c, delivered));
  if (!worker.table[slot].isLive()) return;
  if (!message) {
    if (at_err_check()) PyError::logPending("resolving receive()");
    return;
  }
  PyRef future = takeField(c.pendingReceive);
  resolveFuture(future.borrowed(), message.borrowed(), "resolving receive()");
  if (worker.table[slot].isLive()) h2BodyConsumed(worker, slot, delivered);
}

void asgiBodyProgress(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  uint32_t generation = c.generation;
  if (c.ws && c.flags.contains(ConnFlags::websocketMode)) {
    asgiDeliverPendingReceive(worker, slot);
    return;
  }
  if (c.state == ConnState::dispatching && c.bodyRemaining < 0 && !c.read.isEmpty()) {
    worker.advanceChunkedBody(slot);
    if (!worker.table.isCurrent(slot, generation)) return;
  }
  Connection& now = worker.table[slot];
  // A body the peer stopped sending can never be completed.
  if (now.flags.contains(ConnFlags::peerClosed) && now.bodyRemaining != 0) now.flags.insert(ConnFlags::disconnected);
  asgiDeliverPendingReceive(worker, slot);
  if (worker.table.isCurrent(slot, generation)) worker.updateBodyReadInterest(slot);
}

void asgiWriterDrained(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  if (!c.drainWaiter) return;
  PyRef future = takeField(c.drainWaiter);
  resolveFuture(future.borrowed(), at_none(), "resolving a drain future");
}

void asgiScheduleFlush(Worker& worker, int32_t slot) {
  ASGIContext* context = asgiContextOf(worker);
  if (!context || !context->flushCallback || !context->callSoon) {
    worker.flush(slot);
    return;
  }
  uint64_t token = worker.table.tokenOf(slot);
  for (uint64_t t : context->flushTokens) {
    if (t == token) return;
  }
  if (!context->flushScheduled) {
    PyRef handle = PyRef::stealing(at_call1(context->callSoon.borrowed(), context->flushCallback.borrowed()));
    if (!handle) {
      PyError::discardPending();
      worker.flush(slot);
      return;
    }
    context->flushScheduled = true;
  }
  context->flushTokens.push_back(token);
}

void asgiConnectionClosing(Worker& worker, int32_t slot) {
  Connection& c = worker.table[slot];
  // Whatever waits learns that the connection is gone; the task itself is
  // cancelled, so its clean-up runs.
  if (c.pendingReceive) {
    PyRef future = takeField(c.pendingReceive);
    bool websocket = c.ws && c.flags.contains(ConnFlags::websocketMode);
    PyRef message = PyRef::stealing(websocket ? websocketDisconnectMessage(*c.ws) : disconnectMessage());
    if (message) resolveFuture(future.borrowed(), message.borrowed(), "resolving receive()");
    PyError::discardPending();
  }
  if (c.drainWaiter) {
    PyRef future = takeField(c.drainWaiter);
    resolveFuture(future.borrowed(), at_none(), "resolving a drain future");
    PyError::discardPending();
  }
  if (c.task) {
    PyRef task = takeField(c.task);
    cancelSoon(worker, task.borrowed());
  }
}

}  // namespace at
