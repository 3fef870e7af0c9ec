#pragma once
// The pieces of WSGI dispatch shared by its source files.
#include <cstdint>

#include "platform/at_py.h"
#include "python/py_error.h"
#include "python/py_ref.h"
#include "wsgi/wsgi_body_limit.h"
#include "wsgi/wsgi_response_builder.h"
#include "wsgi/wsgi_runtime.h"

namespace at {

class Worker;
class WSGIPool;

// The worker's WSGI state, kept in ApplicationHooks.context.
struct WSGIDispatchContext {
  WSGIRuntime runtime;       // prototype environ and header keys
  WSGIPool* pool = nullptr;  // the application threads (owned), or null when the application runs inline
};

// One request run on the worker thread; lives on its stack and is the
// context of the write() sink.
struct InlineWSGIState {
  Worker* worker = nullptr;     // the worker serving the request
  int32_t slot = -1;            // the connection slot
  uint32_t generation = 0;      // the slot's generation when the request began
  WSGIHeadPlan plan;            // the head that went out, once headersSent
  WSGIBodyLimit limit;          // body bytes the declared length still allows
  bool headersSent = false;     // the head has been written
  bool aborted = false;         // the connection failed or the head was refused

  // The connection is still the one the request arrived on.
  bool connectionLive() const;
};

// How far a response body got in one turn of the loop.
enum class BodyProgress : uint8_t {
  done,     // every item is written (or the body is not sent)
  failed,   // the connection was closed or the response abandoned (said where it happened)
  waiting,  // the output is above the low-water mark: resumes once it has drained
  yielded,  // the turn's share is used up: resumes on the loop's next turn
};

// A WSGI response whose body the loop writes item by item, so that a client
// reading slowly holds only its own connection. It lives on the stack while
// the application is called and moves to the heap, owned by its slot
// (Connection.wsgiProducer), when the body has to wait.
struct WSGIProducer {
  InlineWSGIState state;   // the request and its head; the write() sink points at it
  PyRef result;            // the application's iterable
  PyRef iterator;          // its iterator; none for a list or tuple
  int64_t nextIndex = 0;   // the next item of a list or tuple
  PyRef startResponse;     // the request's start_response
  PyRef context;           // the request's contextvars context; every step runs in it
};

// Runs `body` with the request's contextvars context entered, so that what
// the application sets there stays with its request.
template <class Body>
void inRequestContext(PyObject* context, Body&& body) {
  bool entered = context && at_context_enter(context) == 0;
  if (context && !entered) PyError::logPending("entering the request context");
  body();
  if (entered && at_context_exit(context) != 0) PyError::logPending("leaving the request context");
}

// Calls the application for the request in `producer` (state, startResponse
// and context set) inside the request's context, writes the head and as much
// of the body as the client takes, and leaves the rest to the loop.
void runInline(WSGIRuntime& runtime, PyObject* environ, WSGIProducer& producer);
// Writes what the client takes of the body, then ends the response or
// leaves the rest to the loop (the producer moves to the heap for that).
void runProducerTurn(WSGIProducer& producer);
// The first item with bytes in it (so that a generator may call
// start_response lazily before producing anything); none at the end, when an
// exception is pending, or once `stopped` is set by a failed write().
PyRef firstBodyItem(PyObject* iterator, const bool& stopped);
// close() of the application's iterable, when it has one.
void closeResult(PyObject* result);
// The loop's turn for the parked body on `slot` (ApplicationHooks.continueResponse).
void continueWSGIProducer(Worker& worker, int32_t slot);
// A connection with a parked body is closing: the body is abandoned and the
// iterable closed.
void abandonWSGIProducer(Worker& worker, int32_t slot);

// Writes the head (unless write() did) and the first body item.
// False when the response was refused or the connection lost (answered).
bool emitWSGIHead(InlineWSGIState& state, PyObject* startResponse, PyObject* result, PyObject* first);
// Writes body items while the client takes them, within one turn's share.
BodyProgress produceWSGIBody(WSGIProducer& producer);
// The end of a body written in full: the limit's verdict, the last chunk,
// and the hand-over to the worker's writing state.
void completeWSGIResponse(InlineWSGIState& state);
// Writes the head start_response was given (with `result` when known, for its
// length) into the connection's output and records it on the connection and
// in the state. When the head is refused, logs why and returns false with the
// output as it was.
bool writeWSGIHead(InlineWSGIState& state, PyObject* startResponse, PyObject* result);
// Pending output goes to the client now: an HTTP/1 connection is written
// synchronously (waiting for the socket while it is full), a stream hands
// its bytes to its connection. Only write() waits like this. False when the
// connection was closed.
bool pushWSGIOutput(InlineWSGIState& state);
// Logs the error line for a body item that is not bytes, naming its type.
void logRefusedItem(PyObject* item);
// What the head builder needs to know about the request on `slot`.
WSGIRequestSnapshot snapshotOf(Worker& worker, int32_t slot);

// The write() sink of inline requests, and what it does.
int inlineSink(void* context, PyObject* startResponse, PyObject* data);
int legacyWriteInline(InlineWSGIState& state, PyObject* startResponse, PyObject* data);

}  // namespace at
